// temp_file - fresh names for the one-step interchange files.
#pragma once

#include <string>

#include "gateway/status.h"

// dvCreateTempFile - a name (directory, prefix, digits; base name within 8
// characters) of no existing file; dvOK with *buffer set, or dvFAILURE.
dvStatus dvCreateTempFile(std::string* buffer, const char* prefix);
