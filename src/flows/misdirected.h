// misdirected - answer mail sent to the Dorvan-user directly.
#pragma once

#include "gateway/status.h"

// dvProcessBadMsg - warn the sender, report to the administrator, delete the
// message; 0, 101 or a utility's status.
dvStatus dvProcessBadMsg();

// dvProcessBadMsg - the same; *deleted tells whether the delete export came back
// empty (the message left the mailbox) or with content (it may still be there).
dvStatus dvProcessBadMsg(bool* deleted);
