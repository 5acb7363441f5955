// utility - EXPORT in its five modes, and IMPORT.
#pragma once

#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "gateway/status.h"

enum dvExtractMode : int {
  dvEXTRACT_HEADINGS = 1,
  dvEXTRACT_ARCHIVE = 2,
  dvEXTRACT_MAILBOX = 3,
  dvEXTRACT_DELETE = 4,
  dvEXTRACT_READ = 5,
};

// Longest switch ("DELETE/n", "READ/n") and longest file argument ("@" + path).
constexpr std::size_t dvMAX_SWITCH = 15;
constexpr std::size_t dvMAX_FILE_ARG = 127;

// dvExtractMessage - run EXPORT into file in mode; 0 the file holds something,
// 2 it came back empty (deleted), 101 it is missing, else EXPORT's status.
dvStatus dvExtractMessage(const std::string& file, TATentry* entry, int mode);

// dvImportMessages - run IMPORT on file; IMPORT's status (2: some undeliverable).
dvStatus dvImportMessages(const std::string& file);

// dvTakesMessageNumber - whether number (a msg# as EXPORT wrote it) can go
// into the DELETE/n and READ/n switches: letters and digits that fit the slot.
bool dvTakesMessageNumber(const std::string& number);

// dvCheckWords - whether every argument after element 0 is one word (no blank
// or tab) that the command line cannot split; returns the first bad index, or 0.
std::size_t dvCheckWords(const std::vector<std::string>& arguments);
