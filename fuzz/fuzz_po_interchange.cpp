// fuzz_po_interchange - the post office's readers of interchange files over
// any bytes: its tagged-line layer (every line split must agree with the raw
// line), then the archive reader, which stores what it reads into a scratch
// post office inside a transaction that is rolled back after every input.
// IMPORT's reader of the tagged-line message form lives inside IMPORT's own
// source file, not reachable from here; the archive reader is the one that
// takes a peer's bytes whole.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_common.h"
#include "po_archive.h"
#include "po_base.h"
#include "po_lines.h"
#include "po_store.h"

namespace {

// A scratch post office for the whole fuzzing process.
poStore* scratchStore() {
  static poStore* store = [] {
    char dir[] = "/tmp/pmd-fuzz-po-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    static std::string made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    if (poCreateStore(dir, "FUZZ", "fuzz-pw") != poOK) std::abort();
    auto* s = new poStore;
    if (poOpenStore(dir, s) != poOK) std::abort();
    return s;
  }();
  return store;
}

void checkLines(const std::uint8_t* data, std::size_t size) {
  std::FILE* in = fuzzOpen(data, size);
  if (in == nullptr) return;
  std::string raw;
  std::size_t lines = 0;
  while (poReadLine(in, &raw)) {
    FUZZ_CHECK(++lines <= size);
    FUZZ_CHECK(raw.find('\n') == std::string::npos);
    poLine l = poSplitLine(raw);
    FUZZ_CHECK(l.raw == raw);
    std::size_t colon = raw.find(':');
    FUZZ_CHECK(l.tagged == (colon != std::string::npos));
    if (l.tagged) {
      // the keyword is the text before the first colon, the value the text
      // after it, each without the blanks that border the colon
      std::string before = raw.substr(0, colon);
      std::size_t first = before.find_first_not_of(" \t");
      std::size_t last = before.find_last_not_of(" \t");
      FUZZ_CHECK(l.keyword ==
                 (first == std::string::npos ? "" : before.substr(first, last - first + 1)));
      std::size_t v = raw.find_first_not_of(" \t", colon + 1);
      FUZZ_CHECK(l.value == (v == std::string::npos ? "" : raw.substr(v)));
    }
  }
  std::fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkLines(data, size);

  std::FILE* in = fuzzOpen(data, size);
  if (in == nullptr) return 0;
  poStore* store = scratchStore();
  {
    poTxn txn(store);
    FUZZ_CHECK(txn.begin() == poOK);
    int messages = 0;
    int rc = poReadArchive(store, in, "fuzz-input", [&messages](const poArchived& m) {
      FUZZ_CHECK(m.bodyId > 0);
      ++messages;
      return poOK;
    });
    FUZZ_CHECK(rc == poOK || rc == poFAILED);
  }  // rolled back
  std::fclose(in);
  return 0;
}
