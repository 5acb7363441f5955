// run - the argument check, the failure exit, statistics and clean-up of a run.
#pragma once

#include "gateway/status.h"

// dvCheckArgs - three arguments and an existing configuration file; dvOK or dvFAILURE.
dvStatus dvCheckArgs(int argc, char** argv);

// dvBadExit - write the console and log lines for status and end the process with it.
[[noreturn]] void dvBadExit(dvStatus status);

// dvLogStatistics - end-of-run statistics hook; always dvOK.
dvStatus dvLogStatistics();

// dvCleanup - delete TATDATA, free the address table, close the log; dvOK or dvFAILURE.
dvStatus dvCleanup();

// dvExitCode - the process exit code for a status: its low 8 bits, never 0 for a failure.
int dvExitCode(dvStatus status);
