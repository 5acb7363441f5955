// fuzz_message - the message parse and the file-item reader over any bytes,
// as the inbound flow runs them (parse with inboundParsing set, then read on
// to the file item) and as the recoveries run them (file item alone).
// A file item name that the reader accepts is used as a file name, so it must
// be one word; it is empty when the wrapper has no file item (callers refuse it).
// Then the same bytes through the quoted copy: each line whole behind "> ",
// ending in LF, and nothing else changed.
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "interchange/message_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzResetConfig();
  if (size == 0) return 0;
  const bool inbound = (data[0] & 1) != 0;  // the first byte picks the caller
  std::FILE* stream = fuzzOpen(data + 1, size - 1);
  if (stream == nullptr) return 0;

  if (inbound) {
    dvConfig.flags |= inboundParsing;
    dvStatus parsed = dvParseOneMessage(stream);
    dvConfig.flags &= static_cast<std::uint8_t>(~inboundParsing);
    FUZZ_CHECK(parsed == dvOK || parsed == dvEOF || parsed == dvFAILURE);
  }
  std::string name;
  dvStatus status = dvGetFileItem(stream, &name);
  FUZZ_CHECK(status == dvOK || status == dvFAILURE);
  if (status == dvOK) {
    FUZZ_CHECK(name.find_first_of(" \r\n") == std::string::npos);
    FUZZ_CHECK(dvFlagSet(origFromSeen));
  }

  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  FUZZ_CHECK(out != nullptr);
  FUZZ_CHECK(dvCopyFile(stream, out) == dvOK);
  std::fclose(out);
  // Unquote the copy and compare it with the input, whose CR LF ends read as
  // LF and whose last line gains its LF.
  const std::string copy(buffer, length);
  std::free(buffer);
  std::string expected(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t at = 0; (at = expected.find("\r\n", at)) != std::string::npos;)
    expected.erase(at, 1);
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  std::string unquoted;
  for (std::size_t at = 0; at < copy.size();) {
    FUZZ_CHECK(copy.compare(at, 2, "> ") == 0);
    std::size_t end = copy.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    unquoted.append(copy, at + 2, end + 1 - at - 2);
    at = end + 1;
  }
  FUZZ_CHECK(unquoted == expected);
  std::fclose(stream);
  return 0;
}
