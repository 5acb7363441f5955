// run_lock - one run at a time over one tempDir.
#pragma once

#include "gateway/status.h"

// dvLockRun - take an exclusive lock on RUNLOCK in tempDir for the rest of the
// process; dvOK, or dvFAILURE after an error line when another run holds it.
dvStatus dvLockRun();
