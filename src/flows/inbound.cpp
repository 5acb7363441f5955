// inbound - not built yet.
#include "flows/inbound.h"
dvStatus dvInboundMessages() { return dvOK; }
