// files - the file queries; the guards live in the header.
#include "gateway/files.h"

#include <sys/stat.h>

#include <cerrno>

bool dvFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool dvNameIsFree(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
