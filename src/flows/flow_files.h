// flow_files - what the message flows ask of the file system.
//
// Internal to the flows: the existence query that tells a missing file from
// one that cannot be examined, a removal that reports its outcome, and the
// tests of what a file is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

enum class FileState { kMissing, kEmpty, kHolds, kUnknown };

// dvQueryFile - whether path is missing, empty or holds something; kUnknown
// when the query fails other than by absence, with the reason in *why when
// the caller asks for it.
inline FileState dvQueryFile(const std::string& path, std::string* why = nullptr) {
  std::error_code ec;
  auto unknown = [&ec, why] {
    if (why != nullptr) *why = ec.message();
    return FileState::kUnknown;
  };
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return FileState::kMissing;
  if (ec) return unknown();
  if (!std::filesystem::is_regular_file(st)) return FileState::kHolds;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return unknown();
  return size == 0 ? FileState::kEmpty : FileState::kHolds;
}

// dvSyncDirectory - fsync dir, so that a file just created in it keeps its
// name after a crash; true when done.
inline bool dvSyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  const int err = errno;  // the caller's error line names the fsync's reason
  ::close(fd);
  errno = err;
  return synced;
}

// dvRemoveFile - delete path; true when it is gone.
inline bool dvRemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

// dvInArchiveForm - whether the file begins with the archive line "archive: 1".
inline bool dvInArchiveForm(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  char first[16] = {};
  const bool read = std::fgets(first, sizeof first, in) != nullptr;
  std::fclose(in);
  const std::string line = read ? first : "";
  return line == "archive: 1\n" || line == "archive: 1\r\n";
}

// dvKeptArchiveName - whether name is one under which IMPORT keeps an
// undeliverable message for PELMAR.UND: "undeliv", anything, ".arc".
inline bool dvKeptArchiveName(const std::string& name) {
  return name.size() >= 11 && name.compare(0, 7, "undeliv") == 0 &&
         name.compare(name.size() - 4, 4, ".arc") == 0;
}

// Whether a and b name one folder: the same text once normalised, or the
// same folder on disk.
inline bool dvSameFolder(std::string a, std::string b) {
  for (std::string* p : {&a, &b}) {
    if (p->empty()) *p = ".";
    while (p->size() > 1 && p->back() == '/') p->pop_back();
    *p = std::filesystem::path(*p).lexically_normal().string();
  }
  std::error_code ec;
  return a == b || std::filesystem::equivalent(a, b, ec);
}

// TMP for the length of one IMPORT. IMPORT takes file items only from its
// import file's folder or from the folder TMP names; when folder, where the
// file items lie, is neither, TMP names it until the object goes. An empty
// folder changes nothing.
class TmpForImport {
 public:
  TmpForImport(const std::string& importFile, const std::string& folder) {
    const char* tmp = std::getenv("TMP");
    if (tmp != nullptr) saved_ = tmp, hadTmp_ = true;
    if (folder.empty() ||
        dvSameFolder(folder, std::filesystem::path(importFile).parent_path().string()) ||
        (hadTmp_ && !saved_.empty() && dvSameFolder(folder, saved_)))
      return;
    set_ = ::setenv("TMP", folder.c_str(), 1) == 0;
  }
  ~TmpForImport() {
    if (!set_) return;
    if (hadTmp_) {
      ::setenv("TMP", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMP");
    }
  }
  TmpForImport(const TmpForImport&) = delete;
  TmpForImport& operator=(const TmpForImport&) = delete;

 private:
  std::string saved_;
  bool hadTmp_ = false;
  bool set_ = false;
};

// dvFilesIn - the names of the regular files in dir (none when it cannot be read).
inline std::set<std::string> dvFilesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code typeEc;
    if (entry.is_regular_file(typeEc)) names.insert(entry.path().filename().string());
  }
  return names;
}
