// misdirected - not built yet.
#include "flows/misdirected.h"
dvStatus dvProcessBadMsg() { return dvOK; }
