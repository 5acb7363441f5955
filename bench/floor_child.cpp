// floor_child - the work that one EXPORT or IMPORT call cannot do without, and
// nothing more: one password check against the stored hash, the syncs that
// protect mail, one durable commit. ./scripts/bench starts it (through
// bench_probe floor) as often as the gateway starts its children for the same
// mail, so that the gateway and the post office are charged with all the rest.
//
//   floor_child init DIR PASSWORD         a stored hash and a commit file in DIR
//   floor_child read DIR PASSWORD         the check only (a headings export)
//   floor_child archive DIR PASSWORD N    the check, N bytes into a new file:
//                                         synced, renamed, directory synced; a commit
//   floor_child detach DIR PASSWORD N     the check, an attachment of N bytes and
//                                         a small export file naming it: both
//                                         synced, renamed, one directory sync
//   floor_child commit DIR PASSWORD N     the check, a durable commit of N bytes
//   floor_child headings DIR PASSWORD N   the check, N bytes into DIR/headings
//                                         (renamed into place, not synced: a
//                                         headings export syncs nothing)
//   floor_child delete DIR PASSWORD N     a commit of N bytes, then an empty
//                                         DIR/EXPFILE (a delete export)
//   floor_child empty DIR PASSWORD        the check, an empty DIR/EXPFILE
// The last three serve the floor that takes the files (bench_probe floor).
// A commit is N bytes (at least one page) written over the start of a file
// that is already that long, then fdatasync: the cheapest durable write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "po_hash.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kCommitFileSize = 8 << 20;

int fail(const std::string& what) {
  std::fprintf(stderr, "floor_child: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string readSmall(const std::string& path) {
  char buf[512];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A new file of n bytes under a temporary name, synced (unless told not to),
// then renamed.
bool putFile(const std::string& dir, const std::string& name, std::size_t n, bool sync = true) {
  std::string tmp = dir + "/.floor-" + name, path = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string data(n, 'x');
  bool ok = writeAll(fd, data.data(), data.size()) && (!sync || ::fsync(fd) == 0);
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool commit(const std::string& dir, std::size_t n) {
  std::size_t len = (n / kPage + 1) * kPage;
  if (len > kCommitFileSize) len = kCommitFileSize;
  int fd = ::open((dir + "/commit").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data(len, 'c');
  bool ok = ::pwrite(fd, data.data(), len, 0) == static_cast<ssize_t>(len) && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

int init(const std::string& dir, const std::string& pw) {
  std::string hash = poHashPassword(pw);
  int fd = ::open((dir + "/hash").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (hash.empty() || fd < 0 || !writeAll(fd, hash.data(), hash.size())) return fail("hash");
  ::close(fd);
  fd = ::open((dir + "/commit").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string data(kCommitFileSize, 'c');
  if (fd < 0 || !writeAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) return fail("commit");
  ::close(fd);
  return syncDir(dir) ? 0 : fail("sync " + dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: floor_child init|read|archive|detach|commit|headings|delete|empty DIR "
                 "PASSWORD [N]\n");
    return 2;
  }
  std::string mode = argv[1], dir = argv[2], pw = argv[3];
  std::size_t n = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  if (mode == "init") return init(dir, pw);
  if (!poCheckPasswordHash(pw, readSmall(dir + "/hash"))) {
    std::fprintf(stderr, "floor_child: wrong password\n");
    return 4;
  }
  if (mode == "read") return 0;
  if (mode == "archive") {
    if (!putFile(dir, "archive", n) || !syncDir(dir)) return fail("archive");
    return commit(dir, kPage) ? 0 : fail("commit");
  }
  if (mode == "detach") {
    if (!putFile(dir, "attachment", n) || !putFile(dir, "EXPFILE", 400) || !syncDir(dir)) {
      return fail("detach");
    }
    return 0;
  }
  if (mode == "commit") return commit(dir, n) ? 0 : fail("commit");
  if (mode == "headings") return putFile(dir, "headings", n, false) ? 0 : fail("headings");
  if (mode == "delete") {
    return commit(dir, n) && putFile(dir, "EXPFILE", 0, false) ? 0 : fail("delete");
  }
  if (mode == "empty") return putFile(dir, "EXPFILE", 0, false) ? 0 : fail("empty");
  std::fprintf(stderr, "floor_child: unknown mode %s\n", mode.c_str());
  return 2;
}
