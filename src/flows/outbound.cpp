// outbound - not built yet.
#include "flows/outbound.h"
dvStatus dvOutboundMessages() { return dvOK; }
