// bad_exit - the failure exit of a run, which the flows and the run call.
//
// dvBadExit ends the process through std::exit: the destructors of the
// objects on the stack of every caller do not run (an open FileStream is not
// closed by its guard, a FileRemover removes nothing), while stdio streams
// are flushed and closed. A caller that must leave a file in a known state
// does so before it calls dvBadExit. dvExitCode is a helper of our own,
// without trace lines.
#pragma once

#include "gateway/status.h"

// dvBadExit - write the console and log lines for status and end the process with it.
[[noreturn]] void dvBadExit(dvStatus status);

// dvExitCode - the process exit code for a status: its low 8 bits, never 0 for a failure.
int dvExitCode(dvStatus status);
