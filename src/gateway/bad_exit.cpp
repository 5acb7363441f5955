// bad_exit - the failure exit of a run.
//
// dvBadExit is the only way a failed run ends: console block, error lines,
// log closed, process exit with the status's low 8 bits (never 0 for a failure).
#include "gateway/bad_exit.h"

#include <cstdio>
#include <cstdlib>

#include "config/gateway_config.h"
#include "gateway/log.h"

namespace {

// The console block and error lines of dvBadExit for one status.
void writeExitMessages(dvStatus status) {
  const char* fatal = nullptr;  // the text of codes 1 to 5
  switch (status) {
    case dvEXIT_INCOMPLETE: fatal = "Program did not complete successfully"; break;
    case dvEXIT_UNDELIVERABLE: fatal = "Undeliverable messages or updates, or Esc typed"; break;
    case dvEXIT_BAD_MAILBOX: fatal = "Mailbox name is not present or is not correct"; break;
    case dvEXIT_BAD_PASSWORD: fatal = "Password is not present or is not correct"; break;
    case dvEXIT_BAD_PATH: fatal = "Post office path parameter is not correct"; break;
    default: break;
  }
  if (fatal != nullptr) {
    std::printf("**** Fatal Error: %s\n", fatal);
    std::printf("**** Exit program with error code: %i\n", status);
    std::fflush(stdout);
    dvLogError("%s", fatal);
    dvLogError("Exit program with error code: %i", status);
  } else if (status == dvEXIT_NAME_NOT_FOUND) {
    std::fputs("**** Fatal error: Name specified in the MAILBOX/name \n", stdout);
    std::fputs("**** parameter is not present in the directory\n", stdout);
    std::printf("**** Exit program with error code: %i\n", status);
    std::fflush(stdout);
    dvLogError("Name specified in the MAILBOX/name ");
    dvLogError("parameter is not present in the directory");
    dvLogError("Exit program with error code: %i", status);
  } else if (status < 0) {
    std::fputs("\n**** Error: Please try to check EXPORT/IMPORT program", stdout);
    std::fputs(" location parameter\n", stdout);
    std::fflush(stdout);
    dvLogError("Please check EXPORT/IMPORT program location\tparameter");
  } else {
    std::fputs("\n**** Fatal Error: Please check error condition in", stdout);
    std::fputs(" log file\n", stdout);
    std::printf("**** Exit program with error code: %i\n", status);
    std::fflush(stdout);
    dvLogError("Exit program with error code: %i", status);
  }
}

}  // namespace

void dvBadExit(dvStatus status) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvBadExit()");
  writeExitMessages(status);
  dvLogLine(dvLOG_TRACE, ">>>> Exit <-    dvBadExit()");
  if (dvFlagSet(logCloseAtExit)) dvCloseLog();
  std::fflush(nullptr);
  std::exit(dvExitCode(status));
}

int dvExitCode(dvStatus status) {
  int code = status & 0xff;
  // A status of 256, 512... (a utility ended by a signal) must not read as success.
  if (status != dvOK && code == 0) return 1;
  return code;
}
