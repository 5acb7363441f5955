// files - the file queries; the guards live in the header.
#include "gateway/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "gateway/journal.h"

bool dvFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool dvNameIsFree(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

FileState dvQueryFile(const std::string& path, std::string* why) {
  // One stat gives both the kind and the size.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (why != nullptr) *why = std::strerror(err);
    return err == ENOENT || err == ENOTDIR ? FileState::kMissing : FileState::kUnknown;
  }
  if (!S_ISREG(st.st_mode)) return FileState::kHolds;
  return st.st_size == 0 ? FileState::kEmpty : FileState::kHolds;
}

bool dvSyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  const int err = errno;  // the caller's error line names the fsync's reason
  ::close(fd);
  errno = err;
  return synced;
}

bool dvRemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return false;
  dvJournalGone(path);  // a file of that name that comes later is not ours
  return true;
}

bool dvSameFolder(std::string a, std::string b) {
  for (std::string* p : {&a, &b}) {
    if (p->empty()) *p = ".";
    while (p->size() > 1 && p->back() == '/') p->pop_back();
    *p = std::filesystem::path(*p).lexically_normal().string();
  }
  std::error_code ec;
  return a == b || std::filesystem::equivalent(a, b, ec);
}

namespace {

// The regular files of an open folder, read from where it stands.
std::set<std::string> regularFiles(DIR* listing) {
  // readdir's entry types spare a stat per name; a link or an entry of
  // unknown type is looked at through stat, so a link to a file counts.
  std::set<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(listing), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.insert(entry->d_name);
  }
  return names;
}

}  // namespace

std::set<std::string> dvFilesIn(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return {};
  std::set<std::string> names = regularFiles(listing);
  ::closedir(listing);
  return names;
}

FolderListing::FolderListing(std::string dir)
    : dir_(std::move(dir)), listing_(::opendir(dir_.c_str())) {}

FolderListing::~FolderListing() {
  if (listing_ != nullptr) ::closedir(listing_);
}

std::set<std::string> FolderListing::names() {
  if (listing_ == nullptr) return dvFilesIn(dir_);  // it could not be opened: each time anew
  ::rewinddir(listing_);
  return regularFiles(listing_);
}
