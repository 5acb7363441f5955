// temp_file - not built yet.
#include "interchange/temp_file.h"
dvStatus dvCreateTempFile(std::string*, const char*) { return dvFAILURE; }
