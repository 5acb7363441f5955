// run_lock - one run at a time over one tempDir.
//
// dvLockRun is a helper of our own, without trace lines; it returns, and main
// ends the run through dvBadExit when it fails.
#pragma once

#include "gateway/status.h"

// dvLockRun - take an exclusive lock on RUNLOCK in tempDir for the rest of the
// process; dvOK, or dvFAILURE after an error line when another run holds it.
dvStatus dvLockRun();
