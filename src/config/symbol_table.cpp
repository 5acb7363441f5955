// symbol_table - dvSymbolTable, dvGetNumericId, dvGetStringId.
#include "config/symbol_table.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "gateway/log.h"
#include "gateway/status.h"

// Maps the keywords of the configuration and interchange lines to numeric ids and back. Both
// lookups read the one table through an index that each builds on its first call and then keeps,
// so the rows must stay constant. Keyword to id goes by length and ignores ASCII case; id to text
// goes by direct position. The last row must hold dvID_END, since the scans stop there and not at
// the array's size.
const SymbolEntry dvSymbolTable[39] = {
    {"name", 1},
    {"addr", 2},
    {"cmts", 4},
    {"locn", 5},
    {"to", 6},
    {"cc", 7},
    {"bcc", 8},
    {"*to", 9},
    {"*cc", 10},
    {"*bcc", 11},
    {"subject", 12},
    {"file item", 13},
    {"text item", 14},
    {"date", 15},
    {"contents", 16},
    {"message", 17},
    {"from", 18},
    {"Priority", 19},
    {"msg#", 20},
    {"status", 21},
    {"original_from", 22},
    {"> ** Original message headings", 23},
    {"Cannot send msg to Dorvan-user directly", 24},
    {"Original message is attached in File Item", 25},
    {"Above user has been sending mail to Dorvan-user", 26},
    {"tempDir", 31},
    {"pmdataDir", 32},
    {"locPOname", 33},
    {"dorvanUserName", 35},
    {"exportPgmLoc", 37},
    {"importPgmLoc", 38},
    {"adminAddr", 46},
    {"fromAddr", 39},
    {"subjectString", 40},
    {"processOutbound", 41},
    {"processInbound", 42},
    {"logFileName", 44},
    {"logLevel", 45},
    {"", dvID_END},
};

namespace {

// Plain range tests keep the fold independent of the locale, which std::tolower would not.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The length test comes first, so that b[i] stays in range.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The text must not be null, because its length is taken at once.
std::int16_t dvGetNumericId(const char* text) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetNumericId()");
  // Every line read looks its keyword up: the rows are sorted by their
  // length once, in table order, and only the rows of the keyword's length
  // are compared.
  static const auto rowsByLength = [] {
    std::vector<std::vector<const SymbolEntry*>> rows;
    for (const SymbolEntry* row = dvSymbolTable; row->id != dvID_END; ++row) {
      const std::size_t length = std::strlen(row->text);
      // Makes index length valid: "name" gives 5 buckets, "subject" later grows them to 8.
      if (rows.size() <= length) rows.resize(length + 1);
      rows[length].push_back(row);
    }
    return rows;
  }();
  const std::string_view key(text);
  // A key longer than every row has no bucket. An empty key finds bucket 0 empty, as the
  // terminator was not added, and ends as unknown.
  if (key.size() < rowsByLength.size()) {
    for (const SymbolEntry* row : rowsByLength[key.size()]) {
      // Most keywords are written as the table spells them: that is looked
      // at first, the comparison without case only when it differs.
      const std::string_view text(row->text, key.size());
      // For "priority" the bucket of length 8 offers "contents" first, then "Priority", which
      // matches without case and gives 19.
      if (key == text || sameIgnoringCase(key, text)) {
        dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetNumericId()");
        return row->id;
      }
    }
  }
  dvLogError("dvGetNumericId-> Unknown symbol [%s]", text);
  return dvID_END;
}

const char* dvGetStringId(std::int16_t id) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetStringId()");
  // The first row of each small id, found once: every line written asks.
  static const auto textOfId = [] {
    std::array<const char*, 64> texts{};
    for (const SymbolEntry* row = dvSymbolTable;; ++row) {
      if (row->id >= 0 && static_cast<std::size_t>(row->id) < texts.size() &&
          texts[static_cast<std::size_t>(row->id)] == nullptr)
        texts[static_cast<std::size_t>(row->id)] = row->text;
      if (row->id == dvID_END) break;
    }
    return texts;
  }();
  if (id >= 0 && static_cast<std::size_t>(id) < textOfId.size()) {
    const char* text = textOfId[static_cast<std::size_t>(id)];
    // An id in range without a row, such as 3, ends here.
    if (text == nullptr) return nullptr;
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetStringId()");
    return text;
  }
  // Only ids outside 0 to 63 get here. The match is tested before the end, so 99 gives the
  // terminator's empty text while 70 gives nullptr.
  for (const SymbolEntry* row = dvSymbolTable;; ++row) {
    if (row->id == id) {
      dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetStringId()");
      return row->text;
    }
    if (row->id == dvID_END) return nullptr;
  }
}
