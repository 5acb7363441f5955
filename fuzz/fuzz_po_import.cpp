// fuzz_po_import - IMPORT as a whole, in process, over any interchange file.
// Each input is delivered into a scratch post office (made afresh every few
// hundred inputs).
//
// An input could name any file on the machine in a "file item" line and have
// it attached; inputs holding '/' are refused, so a file item can only name
// the seed attachment beside the interchange file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "po_base.h"
#include "po_import.h"
#include "po_store.h"
#include "po_store_probe.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string root, store, work, input;
  int uses = 0;
};

Scratch& scratch() {
  static Scratch s = [] {
    Scratch made;
    char dir[] = "/tmp/pmd-fuzz-import-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    made.root = dir;
    made.store = made.root + "/po";
    made.work = made.root + "/work";
    made.input = made.work + "/in";
    static std::string remove = made.root;
    std::atexit([] { fs::remove_all(remove); });
    return made;
  }();
  return s;
}

// A post office FUZZ with a user bob and a remote post office FAR.
void freshStore(Scratch& s) {
  fs::remove_all(s.store);
  if (poCreateStore(s.store, "FUZZ", "fuzz-pw") != poOK) std::abort();
  poStore store;
  if (poOpenStore(s.store, &store) != poOK) std::abort();
  if (poAddUser(&store, "bob", "bob-pw") != poOK) std::abort();
  if (poAddRemote(&store, "FAR", "DORVAN: far@far.example", "", "") != poOK) std::abort();
  s.uses = 0;
}

// Everything but the seed attachment leaves the work folder after an input.
void clearWork(Scratch& s) {
  fs::create_directories(s.work);
  for (const auto& entry : fs::directory_iterator(s.work)) {
    if (entry.path().filename() != "att.bin") fs::remove_all(entry.path());
  }
  if (!fs::exists(s.work + "/att.bin")) {
    std::FILE* f = std::fopen((s.work + "/att.bin").c_str(), "wb");
    std::fwrite("a\0b\r\n\xff", 1, 6, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::memchr(data, '/', size) != nullptr) return -1;
  Scratch& s = scratch();
  if (s.uses == 0 || s.uses >= 300) freshStore(s);
  ++s.uses;
  clearWork(s);
  std::FILE* f = std::fopen(s.input.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);

  std::string file = "@" + s.input;
  char program[] = "IMPORT", name[] = "FUZZ", password[] = "fuzz-pw", one[] = "NAME/1";
  char* argv[] = {program, name, password, s.store.data(), file.data(), one, nullptr};
  int rc = poImportMain(6, argv);
  FUZZ_CHECK(rc == poOK || rc == poFAILED || rc == poUNDELIVERABLE);
  // Exit code 2 always leaves the undeliverable file beside the input.
  if (rc == poUNDELIVERABLE) FUZZ_CHECK(fs::exists(s.work + "/PELMAR.UND"));
  // Every stored item is as long as its chunks or its file: an archive
  // export writes the size first and then the bytes, so a wrong size makes a
  // malformed archive.
  poStore store;
  FUZZ_CHECK(poOpenStore(s.store, &store) == poOK);
  std::vector<poProbeRow> wrong;
  FUZZ_CHECK(poProbe(&store,
                     "SELECT count(*) FROM item WHERE file IS NULL AND size != "
                     "(SELECT coalesce(sum(length(data)), 0) FROM chunk WHERE item_id = item.id)",
                     &wrong) == poOK);
  FUZZ_CHECK(wrong.size() == 1 && wrong[0][0] == "0");
  std::vector<poProbeRow> files;
  FUZZ_CHECK(poProbe(&store, "SELECT file, size FROM item WHERE file IS NOT NULL", &files) == poOK);
  for (const poProbeRow& f : files) {
    std::error_code ec;
    auto got = fs::file_size(s.store + "/" + poITEMS_DIR + "/" + f[0], ec);
    FUZZ_CHECK(!ec && std::to_string(got) == f[1]);
  }
  return 0;
}
