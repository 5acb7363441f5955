// inbound - unpack every wrapper in the Dorvan-user's mailbox.
#pragma once

#include "gateway/status.h"

// dvInboundMessages - empty the Dorvan-user's mailbox; 0, 101 or a utility's status.
dvStatus dvInboundMessages();
