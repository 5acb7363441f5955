// inbound - unpack every wrapper in the Dorvan-user's mailbox.
//
// dvInboundMessages can end the process through dvBadExit (which skips the
// destructors of every caller's objects): when an unpacked message is partly
// undeliverable and the notice that returns it fails, and where
// dvProcessBadMsg or dvReportToAdmin end it.
#pragma once

#include "gateway/status.h"

// dvInboundMessages - empty the Dorvan-user's mailbox; 0, 101 or a utility's
// status. Leaves msgNumber, msgFrom and fromAddr as the last message set them.
dvStatus dvInboundMessages();
