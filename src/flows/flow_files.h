// flow_files - what the message flows ask of the file system.
//
// Internal to the flows: the existence query that tells a missing file from
// one that cannot be examined, and a removal that reports its outcome.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

enum class FileState { kMissing, kEmpty, kHolds, kUnknown };

// dvQueryFile - whether path is missing, empty or holds something; kUnknown
// when the query fails other than by absence.
inline FileState dvQueryFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return FileState::kMissing;
  if (ec) return FileState::kUnknown;
  if (!std::filesystem::is_regular_file(st)) return FileState::kHolds;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return FileState::kUnknown;
  return size == 0 ? FileState::kEmpty : FileState::kHolds;
}

// dvSyncDirectory - fsync dir, so that a file just created in it keeps its
// name after a crash; true when done.
inline bool dvSyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// dvRemoveFile - delete path; true when it is gone.
inline bool dvRemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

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
