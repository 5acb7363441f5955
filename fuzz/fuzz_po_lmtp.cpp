// fuzz_po_lmtp - podeliver's LMTP server, in process, over any client's
// bytes: one connection an input, answers to /dev/null. Its map sends
// bob@x.example into a scratch post office (made afresh every few hundred
// inputs) and lost@x.example to one that is not there. Small limits, so
// that inputs reach them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_common.h"
#include "po_base.h"
#include "po_lmtp.h"
#include "po_mime.h"
#include "po_store.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string root, store, map;
  int uses = 0;
  int devnull = -1;
};

Scratch& scratch() {
  static Scratch s = [] {
    Scratch made;
    char dir[] = "/tmp/pmd-fuzz-lmtp-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    made.root = dir;
    made.store = made.root + "/po";
    made.map = made.root + "/map";
    std::FILE* f = std::fopen(made.map.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f, "bob@x.example %s bob any\nlost@x.example %s/none bob any\n",
                 made.store.c_str(), made.root.c_str());
    std::fclose(f);
    made.devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (made.devnull < 0) std::abort();
    poMimeInit();
    static std::string remove = made.root;
    std::atexit([] { fs::remove_all(remove); });
    return made;
  }();
  return s;
}

void freshStore(Scratch& s) {
  fs::remove_all(s.store);
  if (poCreateStore(s.store, "FUZZ", "fuzz-pw") != poOK) std::abort();
  poStore store;
  if (poOpenStore(s.store, &store) != poOK) std::abort();
  if (poAddUser(&store, "bob", "bob-pw") != poOK) std::abort();
  s.uses = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = scratch();
  if (s.uses == 0 || s.uses >= 300) freshStore(s);
  ++s.uses;
  int in = ::memfd_create("lmtp", MFD_CLOEXEC);
  FUZZ_CHECK(in >= 0);
  FUZZ_CHECK(::write(in, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(in, 0, SEEK_SET) == 0);
  poLmtpLimits limits;
  limits.lineMax = 128;
  limits.dataLineMax = 256;
  limits.rcptMax = 4;
  limits.sizeMax = 4096;
  limits.deadline = 0;
  limits.idle = 0;
  int rc = poLmtpServe(in, s.devnull, s.map, limits);
  FUZZ_CHECK(rc == 0 || rc == 1);
  ::close(in);
  return 0;
}
