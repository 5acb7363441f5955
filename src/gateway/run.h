// run - the argument check, the failure exit, statistics and clean-up of a run.
//
// dvBadExit ends the process through std::exit: the destructors of the
// objects on the stack of every caller do not run (an open FileStream is not
// closed by its guard, a FileRemover removes nothing), while stdio streams
// are flushed and closed. A caller that must leave a file in a known state
// does so before it calls dvBadExit. The others here return. dvExitCode is a
// helper of our own, without trace lines.
#pragma once

#include "gateway/status.h"

// dvCheckArgs - three arguments and an existing configuration file; dvOK or
// dvFAILURE. program is the name the usage lines give (the one that runs).
dvStatus dvCheckArgs(int argc, char** argv, const char* program = "PMDORVAN");

// dvBadExit - write the console and log lines for status and end the process with it.
[[noreturn]] void dvBadExit(dvStatus status);

// dvLogStatistics - end-of-run statistics hook; always dvOK.
dvStatus dvLogStatistics();

// dvCleanup - delete TATDATA, free the address table, close the log; dvOK or dvFAILURE.
dvStatus dvCleanup();

// dvExitCode - the process exit code for a status: its low 8 bits, never 0 for a failure.
int dvExitCode(dvStatus status);
