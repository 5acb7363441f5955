// recovery - complete what an interrupted run left in IMPFILE and EXPFILE.
#pragma once

#include "gateway/status.h"

// dvOutboundRecovery - import a left IMPFILE again; 0, 101 or IMPORT's status.
dvStatus dvOutboundRecovery();

// dvInboundRecovery - import the attachment a left EXPFILE names; 0, 101 or a status.
dvStatus dvInboundRecovery();
