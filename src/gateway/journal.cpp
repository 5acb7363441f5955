// journal - the run journal in RUNLOCK: records appended one write() each,
// read whole once when the run takes the lock.
#include "gateway/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

namespace {

// Past this size a compaction starts the file over rather than appending:
// a kill right then loses the claims on the files that are still there (they
// stay as leftovers, never taken for another's).
constexpr off_t kRestartSize = 1 << 20;

struct LastExport {
  bool begun = false;  // a whole "export" block was read
  bool ended = false;  // its "exported" line too
  std::set<std::string> had;
  std::vector<std::string> detached;  // paths in tempDir
};

struct Journal {
  int fd = -1;
  std::string tempDir;
  std::map<std::string, bool> own;  // normalised path: whether it is ours now
  std::map<std::string, std::set<std::string>> with;
  LastExport last;
  // The "export" block being read: its "had" lines until "begun".
  bool inBlock = false;
  std::set<std::string> blockHad;
  // "gone" records applied but not written yet: they go out with the next
  // record, and before any child starts (dvJournalFlush).
  std::string unwritten;
};
Journal journal;

// Whether lexical normalisation leaves path as it is: no "//" and no "." or
// ".." component (a gateway's own paths are all of this kind), so that the
// records of a run cost no path parsing.
bool alreadyNormal(const std::string& path) {
  if (path.empty() || path.find("//") != std::string::npos) return false;
  // Only a dot can begin a "." or ".." part: the dots are found, not every
  // character looked at.
  const std::size_t n = path.size();
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
    if (dot > 0 && path[dot - 1] != '/') continue;
    const std::size_t after = dot + 1 < n && path[dot + 1] == '.' ? dot + 2 : dot + 1;
    if (after == n || path[after] == '/') return false;  // "." or ".."
  }
  return true;
}

std::string normal(const std::string& path) {
  if (alreadyNormal(path)) return path;
  return std::filesystem::path(path).lexically_normal().string();
}

std::string inTempDir(const std::string& name) { return normal(journal.tempDir + "/" + name); }

// A file of that name in tempDir came from a mailbox export: whatever the
// gateway named so before, the file there now is not its own.
void detachedHere(const std::string& path) {
  journal.own.erase(path);
  journal.with.erase(path);
}

void apply(const std::string& line) {
  const std::size_t blank = line.find(' ');
  const std::string word = line.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (word == "own") {
    journal.own[normal(rest)] = true;
  } else if (word == "gone") {
    journal.own.erase(normal(rest));
    journal.with.erase(normal(rest));
  } else if (word == "with") {
    const std::size_t tab = rest.find('\t');
    if (tab != std::string::npos)
      journal.with[normal(rest.substr(0, tab))].insert(rest.substr(tab + 1));
  } else if (word == "export") {
    journal.inBlock = true;
    journal.blockHad.clear();
  } else if (word == "had") {
    if (journal.inBlock) journal.blockHad.insert(rest);
  } else if (word == "begun") {
    if (!journal.inBlock) return;
    journal.inBlock = false;
    journal.last = LastExport{true, false, journal.blockHad, {}};
  } else if (word == "detached") {
    const std::string path = inTempDir(rest);
    detachedHere(path);
    journal.last.detached.push_back(path);
  } else if (word == "exported") {
    journal.last.ended = true;
  } else if (word == "reset") {
    const int fd = journal.fd;
    const std::string tempDir = journal.tempDir;
    journal = Journal{};
    journal.fd = fd;
    journal.tempDir = tempDir;
  }
}

// Appends the unwritten records and text (whole lines) in one write and,
// unless the caller applies them itself, applies text; false with errno set.
// The records are put together in the buffer of the unwritten ones, which
// the run keeps.
bool append(const std::string& text, bool applyText = true) {
  if (journal.fd < 0) return true;  // no journal: nothing is ever taken for ours
  std::string& all = journal.unwritten;
  const std::size_t waiting = all.size();
  all += text;
  std::size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = ::write(journal.fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      all.resize(waiting);  // the unwritten records wait as before
      errno = err;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  all.clear();
  if (!applyText) return true;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    apply(text.substr(from, end - from));
  return true;
}

// The last part of a path in tempDir: its name there.
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that fits on one record line.
bool oneLine(const std::string& text) { return text.find('\n') == std::string::npos; }

bool isFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool dvJournalOpen(const std::string& path, const std::string& tempDir) {
  if (journal.fd >= 0) ::close(journal.fd);  // a run opens it once; a test again
  journal.fd = -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  journal = Journal{};
  journal.tempDir = tempDir;
  std::string text, line;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // A torn last line (a power loss) is no record.
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    apply(text.substr(from, end - from));
  journal.inBlock = false;
  // A torn tail is cut off: completed by the next record, it would read as one.
  if (from < text.size() && ::ftruncate(fd, static_cast<off_t>(from)) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  journal.fd = fd;
  return true;
}

bool dvJournalOwn(const std::string& path) {
  // A name that no record line can carry is simply never taken for ours.
  if (journal.fd < 0 || !oneLine(path)) return true;
  std::string key = normal(path);
  auto it = journal.own.find(key);
  if (it != journal.own.end() && it->second) return true;
  if (!append("own " + path + "\n", false)) return false;
  journal.own[std::move(key)] = true;  // what applying the record does
  return true;
}

void dvJournalGone(const std::string& path) {
  if (journal.fd < 0) return;
  const std::string key = normal(path);
  auto it = journal.own.find(key);
  if (it == journal.own.end()) return;
  // Written with the next record: until a child starts, nothing but the
  // gateway makes a file of that name, and every name it makes is recorded
  // first. A record lost with the run names a file that is not there.
  journal.own.erase(it);
  journal.with.erase(key);
  journal.unwritten += "gone ";
  journal.unwritten += path;
  journal.unwritten += '\n';
}

void dvJournalFlush() {
  if (!journal.unwritten.empty()) append("");
}

bool dvJournalWith(const std::string& notice, const std::string& item) {
  if (!oneLine(notice) || !oneLine(item) || notice.find('\t') != std::string::npos) return true;
  return append("with " + notice + "\t" + item + "\n");
}

// The two export blocks are applied here as reading them back would apply
// them, without parsing them again.
bool dvJournalExportBegin(const std::set<std::string>& before) {
  if (journal.fd < 0) return true;
  std::string block = "export\n";
  std::set<std::string> had;
  for (const std::string& name : before) {
    if (!oneLine(name)) continue;
    block += "had ";
    block += name;
    block += '\n';
    had.insert(had.end(), name);
  }
  block += "begun\n";
  if (!append(block, false)) return false;
  journal.inBlock = false;
  journal.last = LastExport{true, false, std::move(had), {}};
  return true;
}

bool dvJournalExportEnd(const std::vector<std::string>& detachedPaths) {
  if (journal.fd < 0) return true;
  std::string block;
  std::vector<std::string> names;
  for (const std::string& path : detachedPaths) {
    std::string name = baseName(path);
    if (!oneLine(name)) continue;
    block += "detached ";
    block += name;
    block += '\n';
    names.push_back(std::move(name));
  }
  block += "exported\n";
  if (!append(block, false)) return false;
  for (const std::string& name : names) {
    const std::string path = inTempDir(name);
    detachedHere(path);
    journal.last.detached.push_back(path);
  }
  journal.last.ended = true;
  return true;
}

bool dvJournalIsOwn(const std::string& path) {
  auto it = journal.own.find(normal(path));
  return it != journal.own.end() && it->second;
}

std::vector<std::string> dvJournalOwnFiles() {
  std::vector<std::string> paths;
  for (const auto& [path, ours] : journal.own)
    if (ours) paths.push_back(path);
  return paths;
}

std::set<std::string> dvJournalNoticeItems(const std::string& notice) {
  auto it = journal.with.find(normal(notice));
  return it == journal.with.end() ? std::set<std::string>{} : it->second;
}

bool dvJournalKilledExport(std::set<std::string>* had) {
  if (!journal.last.begun || journal.last.ended) return false;
  *had = journal.last.had;
  return true;
}

std::vector<std::string> dvJournalDetached() {
  return journal.last.begun && journal.last.ended ? journal.last.detached
                                                  : std::vector<std::string>{};
}

void dvJournalCompact() {
  if (journal.fd < 0) return;
  journal.unwritten.clear();  // what it says is in the compacted records
  std::string live;
  for (const auto& [path, ours] : journal.own) {
    if (!ours || !isFile(path) || !oneLine(path)) continue;
    live += "own " + path + "\n";
    auto with = journal.with.find(path);
    if (with == journal.with.end()) continue;
    for (const std::string& item : with->second) live += "with " + path + "\t" + item + "\n";
  }
  // Attachments of the last export that a waiting notice still names stay
  // known as detached, so that they go once the notice is done.
  std::string kept;
  for (const std::string& path : journal.last.detached) {
    const std::string name = baseName(path);
    if (journal.last.ended && isFile(path) && oneLine(name)) kept += "detached " + name + "\n";
  }
  if (!kept.empty()) live += "export\nbegun\n" + kept + "exported\n";
  struct stat st {};
  const bool restart = live.empty() || (::fstat(journal.fd, &st) == 0 && st.st_size > kRestartSize);
  if (restart) {
    if (::ftruncate(journal.fd, 0) != 0) return;
    apply("reset");
    if (!live.empty()) append(live);
    return;
  }
  append("reset\n" + live);
}
