// run - the argument check, statistics and clean-up of a run (each returns;
// the failure exit is gateway/bad_exit).
#pragma once

#include "gateway/status.h"

// dvCheckArgs - three arguments and an existing configuration file; dvOK or
// dvFAILURE. program is the name the usage lines give (the one that runs).
dvStatus dvCheckArgs(int argc, char** argv, const char* program = "PMDORVAN");

// dvLogStatistics - end-of-run statistics hook; always dvOK.
dvStatus dvLogStatistics();

// dvCleanup - delete TATDATA, free the address table, close the log; dvOK or dvFAILURE.
dvStatus dvCleanup();
