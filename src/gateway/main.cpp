// main - the gateway's fixed run sequence.
//
// Every step returns a status; the first non-zero one ends the run through
// dvBadExit. PMD_PROGRAM_NAME is the deliverable's name (PMDORVAN or PMDORVN2).
// PMD_TEST_SEAM is defined only for the test build of this file (never for the
// shipped programs): it lets a process test replace the status of one step.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/address_table.h"
#include "config/gateway_config.h"
#include "config/initialize.h"
#include "flows/inbound.h"
#include "flows/outbound.h"
#include "flows/recovery.h"
#include "flows/run_lock.h"
#include "gateway/bad_exit.h"
#include "gateway/run.h"
#include "gateway/status.h"

#ifdef PMD_TEST_SEAM
#include <csignal>
#endif

#ifndef PMD_PROGRAM_NAME
#define PMD_PROGRAM_NAME "PMDORVAN"
#endif

namespace {

#ifdef PMD_TEST_SEAM
// PMD_SEAM_STEP="<step>:<status>" replaces the status of that step (2 to 10)
// after it ran; PMD_SEAM_STOP=1 stops the process after step 3, so that a test
// can look at its command line while it holds the passwords.
dvStatus seam(int number, dvStatus status) {
  if (number == 3 && std::getenv("PMD_SEAM_STOP") != nullptr) std::raise(SIGSTOP);
  const char* forced = std::getenv("PMD_SEAM_STEP");
  if (forced == nullptr) return status;
  char* rest = nullptr;
  long step = std::strtol(forced, &rest, 10);
  if (step != number || rest == nullptr || *rest != ':') return status;
  return static_cast<dvStatus>(std::strtol(rest + 1, nullptr, 10));
}
#else
dvStatus seam(int, dvStatus status) { return status; }
#endif

// PMDORVAN --help and --version: usage or version on standard output, exit 0.
// Any other argument list goes to the argument check.
void answerQuestion(int argc, char** argv) {
  if (argc != 2) return;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs(PMD_PROGRAM_NAME " V1.00\n", stdout);
  } else if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: " PMD_PROGRAM_NAME
               " localPostOfficePassword DorvanUserPassword configFileName\n"
               "       " PMD_PROGRAM_NAME
               " --help | --version\n"
               "One batch run of the mail gateway over the post office that configFileName\n"
               "names: remote post offices' mail out, peers' mail in, misdirected and\n"
               "undeliverable mail returned. Exit code 0 when the run moved all it found;\n"
               "any other code is explained on the console and in the log.\n",
               stdout);
  } else {
    return;
  }
  std::fflush(stdout);
  std::exit(std::ferror(stdout) ? 1 : 0);
}

// One step of the run: any non-zero status ends the process.
void step(int number, dvStatus status) {
  status = seam(number, status);
  if (status != dvOK) dvBadExit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Work files hold mail, and so do the files the utilities write for the
  // run: none of them is for other accounts.
  ::umask(077);
  answerQuestion(argc, argv);
  // The banner is two writes: name and version, then the rest of the line.
  std::fputs(PMD_PROGRAM_NAME " V1.00 ", stdout);
  std::fputs("- batch mail gateway\n", stdout);
  std::fflush(stdout);

  step(2, dvCheckArgs(argc, argv, PMD_PROGRAM_NAME));
  dvStatus configured = dvInitialize(argv);
  // A configuration without tempDir cannot serve: the work files, copies of
  // mail among them, would land in "/". Refused before anything is written.
  if (configured == dvOK) configured = checkTempDir(argv[3]);
  step(3, configured);
  // One run at a time over tempDir: taken before any work file is touched.
  if (dvStatus locked = dvLockRun(); locked != dvOK) dvBadExit(locked);
  step(4, dvLoadTAT());
  step(5, dvOutboundRecovery());
  step(6, dvInboundRecovery());
  if (dvFlagSet(outboundEnabled)) step(7, dvOutboundMessages());
  if (dvFlagSet(inboundEnabled)) step(8, dvInboundMessages());
  step(9, dvLogStatistics());
  step(10, dvCleanup());
  std::exit(0);
}
