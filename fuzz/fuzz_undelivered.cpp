// fuzz_undelivered - the scan of an undeliverable file over any bytes. What it
// reports must agree with itself, and the stream must stop right after the
// original_from line when there is one.
#include <string>

#include "config/symbol_table.h"
#include "flows/undelivered.h"
#include "fuzz_common.h"
#include "interchange/tagged_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzResetConfig();
  std::FILE* stream = fuzzOpen(data, size);
  if (stream == nullptr) return 0;
  UndeliverableScan scan;
  dvStatus status = dvScanUndeliverable(stream, &scan);
  FUZZ_CHECK(status == dvOK || status == dvFAILURE);
  if (status == dvOK) {
    FUZZ_CHECK(scan.fileItemSeen || scan.fileItem.empty());
    FUZZ_CHECK(scan.fromSeen || scan.from.empty());
    FUZZ_CHECK(scan.origFromSeen || scan.origFrom.empty());
    FUZZ_CHECK(scan.dateSeen || scan.date.empty());
    FUZZ_CHECK(scan.prioritySeen || scan.priority.empty());
    if (!scan.origFromSeen) {
      // Without an original_from line the scan reads to the end of the file.
      std::int16_t id;
      std::string value;
      FUZZ_CHECK(dvGetLine(stream, &id, &value) == dvEOF);
    }
  }
  std::fclose(stream);
  return 0;
}
