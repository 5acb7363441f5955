// recovery - not built yet.
#include "flows/recovery.h"
dvStatus dvOutboundRecovery() { return dvOK; }
dvStatus dvInboundRecovery() { return dvOK; }
