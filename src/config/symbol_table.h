// symbol_table - the keyword table: every line keyword of every file and its id.
//
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/bad_exit.h).
#pragma once

#include <cstdint>
#include <string_view>

constexpr std::int16_t dvID_END = 99;  // no row holds the text; also the terminator

// Ids of the rows that the code names.
enum dvSymbolId : std::int16_t {
  dvID_NAME = 1,
  dvID_ADDR = 2,
  dvID_CMTS = 4,
  dvID_LOCN = 5,
  dvID_TO = 6,
  dvID_CC = 7,
  dvID_BCC = 8,
  dvID_STAR_TO = 9,
  dvID_STAR_CC = 10,
  dvID_STAR_BCC = 11,
  dvID_SUBJECT = 12,
  dvID_FILE_ITEM = 13,
  dvID_TEXT_ITEM = 14,
  dvID_DATE = 15,
  dvID_CONTENTS = 16,
  dvID_MESSAGE = 17,
  dvID_FROM = 18,
  dvID_PRIORITY = 19,
  dvID_MSGNUM = 20,
  dvID_STATUS = 21,
  dvID_ORIGINAL_FROM = 22,
  dvID_ORIG_HEADINGS = 23,  // "> ** Original message headings"
  dvID_CANNOT_SEND = 24,    // "Cannot send msg to Dorvan-user directly"
  dvID_ORIG_ATTACHED = 25,  // "Original message is attached in File Item"
  dvID_ABOVE_USER = 26,     // "Above user has been sending mail to Dorvan-user"
  dvID_TEMPDIR = 31,
  dvID_PMDATADIR = 32,
  dvID_LOCPONAME = 33,
  dvID_DORVANUSERNAME = 35,
  dvID_EXPORTPGMLOC = 37,
  dvID_IMPORTPGMLOC = 38,
  dvID_FROMADDR = 39,
  dvID_SUBJECTSTRING = 40,
  dvID_PROCESSOUTBOUND = 41,
  dvID_PROCESSINBOUND = 42,
  dvID_LOGFILENAME = 44,
  dvID_LOGLEVEL = 45,
  dvID_ADMINADDR = 46,
};

struct SymbolEntry {
  char text[256];
  std::int16_t id;
};

// 38 rows and a terminator row with the empty text and id 99.
extern const SymbolEntry dvSymbolTable[39];

// dvGetNumericId - the id of a keyword (ASCII letters in any case), or 99.
std::int16_t dvGetNumericId(const char* text);

// dvGetStringId - the text of the row that holds id, or nullptr.
const char* dvGetStringId(std::int16_t id);

// sameIgnoringCase - whether a and b are the same text once A to Z fold to a
// to z; every other byte compares unchanged. The one case fold of the gateway
// (keywords, yes values, post office names); a helper of our own, without
// trace lines.
bool sameIgnoringCase(std::string_view a, std::string_view b);
