// run - the argument check, statistics and clean-up of a run.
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
  dvCloseLog();
  return dvOK;
}
