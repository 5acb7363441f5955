// recovery - complete what an interrupted run left in IMPFILE and EXPFILE.
//
// Both can end the process through dvBadExit (which skips the destructors of
// every caller's objects): when the message they import again is partly
// undeliverable and the notice that returns it fails. Both read a left work
// file with dvGetFileItem, which leaves its last from in fromAddr.
#pragma once

#include "gateway/status.h"

// dvOutboundRecovery - import a left IMPFILE again; 0, 101 or IMPORT's status.
dvStatus dvOutboundRecovery();

// dvInboundRecovery - import the attachment a left EXPFILE names; 0, 101 or a status.
dvStatus dvInboundRecovery();
