// fuzz_message - the message parse and the file-item reader over any bytes,
// as the inbound flow runs them (parse with inboundParsing set, then read on
// to the file item) and as the recoveries run them (file item alone).
// A file item name that the reader accepts is used as a file name, so it must
// be one word; it is empty when the wrapper has no file item (callers refuse it).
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
  std::fclose(stream);
  return 0;
}
