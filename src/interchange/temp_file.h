// temp_file - fresh names for the one-step interchange files.
//
// dvCreateTempFile returns; it never ends the process.
#pragma once

#include <string>

#include "gateway/status.h"

// Longest base name (prefix and digits), and longest full name: it must fit a
// file argument "@" + name of 127 characters.
constexpr std::size_t dvTEMP_BASE_MAX = 8;
constexpr std::size_t dvTEMP_NAME_MAX = 126;

// dvCreateTempFile - a name (directory, prefix, digits; base name within 8
// characters) of no existing file; dvOK with *buffer set, or dvFAILURE.
dvStatus dvCreateTempFile(std::string* buffer, const char* prefix);
