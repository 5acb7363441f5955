// outbound - wrap every message queued for a remote post office and import it.
#pragma once

#include "gateway/status.h"

// dvOutboundMessages - empty every entry's queue; 0, 101 or a utility's status.
dvStatus dvOutboundMessages();
