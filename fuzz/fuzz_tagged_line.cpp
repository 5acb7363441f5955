// fuzz_tagged_line - dvGetLine over any bytes: every line it gives must be
// whole and sane, and each one that dvPutLine can write reads back the same.
#include <cstring>
#include <string>

#include "config/symbol_table.h"
#include "fuzz_common.h"
#include "interchange/tagged_line.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Writes id and value with dvPutLine and reads them back with dvGetLine.
void checkRoundTrip(std::int16_t id, const std::string& value) {
  const char* keyword = dvGetStringId(id);
  if (keyword == nullptr || id == dvID_END) return;
  // Values that the line syntax cannot carry back unchanged.
  if (!value.empty() && (isBlank(value.front()) || value.back() == '\r')) return;
  if (value.find('\0') != std::string::npos) return;

  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  FUZZ_CHECK(out != nullptr);
  // Every line is written whole, whatever its length.
  FUZZ_CHECK(dvPutLine(out, id, value.c_str()) == dvOK);
  std::fclose(out);
  FUZZ_CHECK(length == std::strlen(keyword) + 2 + value.size() + 1);
  std::FILE* in = fmemopen(buffer, length, "r");
  FUZZ_CHECK(in != nullptr);
  std::int16_t backId = -1;
  std::string backValue;
  FUZZ_CHECK(dvGetLine(in, &backId, &backValue) == dvOK);
  FUZZ_CHECK(backId == id);
  FUZZ_CHECK(backValue == value);
  std::fclose(in);
  std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzResetConfig();
  std::FILE* stream = fuzzOpen(data, size);
  if (stream == nullptr) return 0;
  std::size_t lines = 0;
  for (;;) {
    std::int16_t id = -1;
    std::string value = "untouched";
    dvStatus status = dvGetLine(stream, &id, &value);
    if (status != dvOK) {
      FUZZ_CHECK(status == dvEOF || status == dvFAILURE);
      FUZZ_CHECK(id == -1 && value == "untouched");
      if (status == dvFAILURE) {
        // Only a NUL byte makes a memory stream unreadable.
        FUZZ_CHECK(std::memchr(data, 0, size) != nullptr);
      }
      break;
    }
    ++lines;
    FUZZ_CHECK(lines <= size);         // every line read consumes input
    FUZZ_CHECK(value.size() <= size);  // read whole: never more than the input holds
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\0') == std::string::npos);
    FUZZ_CHECK(dvGetStringId(id) != nullptr);
    checkRoundTrip(id, value);
  }
  std::fclose(stream);
  return 0;
}
