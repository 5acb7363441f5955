// po_files - durable output files and plain file names.
#include "po_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "po_base.h"

poOutFile::~poOutFile() {
  if (f_) std::fclose(f_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  unlock();
}

void poOutFile::unlock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

namespace {

constexpr const char* kTmpPrefix = ".po-";

bool isTmpName(const char* name) {
  if (std::strncmp(name, kTmpPrefix, 4) != 0 || std::strlen(name) != 10) return false;
  for (const char* p = name + 4; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Removes the unfinished outputs that killed programs left in dir. A
// program holds a lock on its unfinished output for as long as it lives, so
// a temporary file that can be locked has no owner any more.
void sweep(const std::string& dir) {
  static std::set<std::string> swept;
  if (!swept.insert(dir).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!isTmpName(e->d_name)) continue;
    std::string path = dir + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
}

// A locked file without a name, then named: no other program ever sees it
// unlocked. Returns -1 where the file system cannot (errno set).
int openLockedAnonymous(const std::string& dir, std::string* name) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  static const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
    std::string candidate = dir + "/" + kTmpPrefix;
    for (unsigned char c : r) candidate.push_back(chars[c % 62]);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int poOutFile::open(const std::string& dir) {
  dir_ = dir;
  sweep(dir);
  std::string name;
  int fd = openLockedAnonymous(dir, &name);
  if (fd < 0) {
    // Without anonymous files: a named one, locked at once.
    name = dir + "/" + kTmpPrefix + "XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) return poFailErrno(poFAILED, "cannot create a file in " + dir, errno);
    ::flock(fd, LOCK_EX);
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  tmp_ = name;
  // The lock lives on a second descriptor until the file has its final
  // name, after the stream is closed.
  lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    return poFailErrno(poFAILED, "cannot open " + tmp_, errno);
  }
  return poOK;
}

// Flush and (when sync) sync the data, then close: after this the bytes are
// in the file, and with sync on disk.
int poOutFile::finish(bool sync) {
  if (!f_) return poFail(poFAILED, "output file not open");
  bool ok = std::fflush(f_) == 0 && !std::ferror(f_) && (!sync || ::fsync(::fileno(f_)) == 0);
  int err = errno;
  bool closed = std::fclose(f_) == 0;
  f_ = nullptr;
  if (!ok || !closed) return poFailErrno(poFAILED, "cannot write " + tmp_, err);
  return poOK;
}

// The store's durability rule 7 (po_store.h).
int poOutFile::commitReplace(const std::string& path) {
  if (int rc = finish(true)) return rc;
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    return poFailErrno(poFAILED, "cannot rename " + tmp_ + " to " + path, errno);
  }
  tmp_.clear();
  unlock();
  return poSyncDir(poDirOf(path));
}

int poOutFile::commitCopy(const std::string& path) {
  if (int rc = finish(false)) return rc;
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    return poFailErrno(poFAILED, "cannot rename " + tmp_ + " to " + path, errno);
  }
  tmp_.clear();
  unlock();
  return poOK;
}

int poOutFile::commitFresh(const std::string& dir, const std::string& wanted, std::string* name,
                           bool syncDir) {
  if (int rc = finish(true)) return rc;
  std::string stem = wanted, ext;
  std::size_t dot = wanted.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = wanted.substr(0, dot);
    ext = wanted.substr(dot);
  }
  for (int i = 0; i < 100000; ++i) {
    std::string candidate = i == 0 ? wanted : stem + "-" + std::to_string(i) + ext;
    std::string target = dir + "/" + candidate;
    // link() fails with EEXIST instead of replacing: no existing file is
    // overwritten. Where a file system has no hard links, a rename that
    // refuses to replace does the same.
    bool linked = ::link(tmp_.c_str(), target.c_str()) == 0;
    if (linked) {
      ::unlink(tmp_.c_str());
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
      linked = ::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (linked) {
      tmp_.clear();
      unlock();
      *name = candidate;
      return syncDir ? poSyncDir(dir) : poOK;
    }
    if (errno != EEXIST) {
      return poFailErrno(poFAILED, "cannot create " + target, errno);
    }
  }
  return poFail(poFAILED, "no free file name for " + wanted + " in " + dir);
}

std::string poPlainName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    bool ok = c > 0x20 && c < 0x7f && c != '/' && c != '\\';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  for (std::size_t p; (p = out.find("..")) != std::string::npos;) out[p + 1] = '_';
  if (!out.empty() && out[0] == '.') out[0] = '_';
  if (out.size() > 100) out = out.substr(out.size() - 100);
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out.empty() ? "attachment" : out;
}

std::string poDirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string poBaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string poAbsolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

int poSyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return poFailErrno(poFAILED, "cannot open directory " + dir, errno);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return poFailErrno(poFAILED, "cannot sync directory " + dir, errno);
  return poOK;
}

int poOpenFileItem(const std::string& path, int* fd, std::int64_t* size, poFileProblem* problem) {
  auto refuse = [&](poFileProblem p, const std::string& what) {
    if (problem != nullptr) *problem = p;
    return poFail(poFAILED, path + " " + what);
  };
  if (problem != nullptr) *problem = poFileProblem::kNone;
  *fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return refuse(poFileProblem::kMissing, "is missing");
    if (e == ELOOP) return refuse(poFileProblem::kLink, "is a symbolic link, not a file");
    // A socket cannot be opened at all.
    if (e == ENXIO) return refuse(poFileProblem::kNotRegular, "is not a regular file");
    return refuse(poFileProblem::kUnreadable, std::string("cannot be opened: ") + std::strerror(e));
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    int e = errno;
    ::close(*fd);
    *fd = -1;
    return refuse(poFileProblem::kUnreadable, std::string("cannot be read: ") + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    *fd = -1;
    const char* kind = S_ISFIFO(st.st_mode)                         ? " (a FIFO)"
                       : S_ISSOCK(st.st_mode)                       ? " (a socket)"
                       : S_ISDIR(st.st_mode)                        ? " (a directory)"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? " (a device)"
                                                                    : "";
    return refuse(poFileProblem::kNotRegular, std::string("is not a regular file") + kind);
  }
  // A regular file reads the same either way; the descriptor is left as a
  // plain blocking one for whoever reads it.
  int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0) ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<std::int64_t>(st.st_size);
  return poOK;
}
