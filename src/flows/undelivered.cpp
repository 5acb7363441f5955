// undelivered - not built yet.
#include "flows/undelivered.h"
dvStatus dvUndeliveredMessages() { return dvOK; }
