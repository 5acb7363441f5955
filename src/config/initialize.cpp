// initialize - not built yet.
#include "config/initialize.h"
dvStatus dvInitialize(char**) { return dvOK; }
