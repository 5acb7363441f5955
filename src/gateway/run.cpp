// run - the argument check, the failure exit, statistics and clean-up of a run.
//
// dvBadExit is the only way a failed run ends: console block, error lines,
// log closed, process exit with the status's low 8 bits (never 0 for a failure).
#include "gateway/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/address_table.h"
#include "config/gateway_config.h"
#include "gateway/journal.h"
#include "gateway/log.h"

namespace {

// Closes the log stream. Standard error is flushed, never closed: the process
// (and a sanitizer's report at exit) still writes to descriptor 2.
void closeLog() {
  if (dvConfig.logStream == nullptr) return;
  if (dvConfig.logStream == stderr) {
    std::fflush(stderr);
  } else {
    std::fclose(dvConfig.logStream);
  }
  dvConfig.logStream = nullptr;
}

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

dvStatus dvCheckArgs(int argc, char** argv, const char* program) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvCheckArgs()");
  if (argc != 4) {
    std::printf("Usage: %s localPostOfficePassword DorvanUserPassword configFileName.\n", program);
    std::fflush(stdout);
    return dvFAILURE;
  }
  struct stat info;
  if (stat(argv[3], &info) != 0) {
    std::printf("\n**** Config file [%s] does not exist.\n", argv[3]);
    std::printf("Usage: %s localPostOfficePassword DorvanUserPassword configFileName\n", program);
    std::fflush(stdout);
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvCheckArgs()");
  return dvOK;
}

void dvBadExit(dvStatus status) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvBadExit()");
  writeExitMessages(status);
  dvLogLine(dvLOG_TRACE, ">>>> Exit <-    dvBadExit()");
  if (dvFlagSet(logCloseAtExit)) closeLog();
  std::fflush(nullptr);
  std::exit(dvExitCode(status));
}

dvStatus dvLogStatistics() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvLogStatistics()");
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvLogStatistics()");
  return dvOK;
}

dvStatus dvCleanup() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvCleanup()");
  std::string path = dvWorkPath("TATDATA");
  if (unlink(path.c_str()) != 0) {
    // The text names dvCreateTATF, as operators know it.
    dvLogError("dvCreateTATF -> Failed to unlink %s file in tmp dir: %s.\n", path.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  dvFreeTAT();
  dvJournalCompact();  // what this run made is gone, but for what waits for the next
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvCleanup()");
  closeLog();
  return dvOK;
}

int dvExitCode(dvStatus status) {
  int code = status & 0xff;
  // A status of 256, 512... (a utility ended by a signal) must not read as success.
  if (status != dvOK && code == 0) return 1;
  return code;
}
