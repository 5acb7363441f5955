// address_table - not built yet.
#include "bridge/address_table.h"
dvStatus dvCreateTATF(const std::string&) { return dvOK; }
dvStatus dvLoadTAT() { return dvOK; }
dvStatus dvGetTATentry(const char*, TATentry** e) { *e = nullptr; return dvFAILURE; }
dvStatus dvGetPOname(const std::string&, std::string*) { return dvFAILURE; }
void dvFreeTAT() {}
