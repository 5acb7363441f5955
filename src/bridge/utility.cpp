// utility - not built yet.
#include "bridge/utility.h"
dvStatus dvExtractMessage(const std::string&, TATentry*, int) { return dvFAILURE; }
dvStatus dvImportMessages(const std::string&) { return dvFAILURE; }
