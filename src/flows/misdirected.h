// misdirected - answer mail sent to the Dorvan-user directly.
#pragma once

#include "gateway/status.h"

// dvProcessBadMsg - warn the sender, report to the administrator, delete the
// message; 0, 101 or a utility's status.
dvStatus dvProcessBadMsg();
