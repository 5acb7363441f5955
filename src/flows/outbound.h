// outbound - wrap every message queued for a remote post office and import it.
//
// dvOutboundMessages never ends the process: a failed notice for
// undeliverable mail fails the step (101), and main ends the run.
#pragma once

#include "gateway/status.h"

// dvOutboundMessages - empty every entry's queue; 0, 101 or a utility's status.
dvStatus dvOutboundMessages();
