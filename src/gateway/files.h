// files - the one guard for an open stream, the one guard for a work file
// that must not outlive a failure, and the file queries of every module.
//
// Helpers of our own: none of these writes a trace line or an error line (the
// caller says what failed), and none ends the process.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

// FileStream - a stream that closes itself when it goes out of scope; close()
// closes it early (before IMPORT reads the file or before it is deleted) and
// gives false when the close failed, so that a file written through it is
// known to be whole.
class FileStream {
 public:
  FileStream() = default;
  // Takes a stream opened elsewhere (nullptr: none).
  explicit FileStream(std::FILE* file) : file_(file) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() { close(); }

  bool open(const std::string& path, const char* mode) {
    close();
    file_ = std::fopen(path.c_str(), mode);
    return file_ != nullptr;
  }
  bool close() {
    if (file_ == nullptr) return true;
    int result = std::fclose(file_);
    file_ = nullptr;
    return result == 0;
  }
  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  std::FILE* file_ = nullptr;
};

// dvRemoveFile - delete path; true when it is gone, else false with errno set.
bool dvRemoveFile(const std::string& path);

// FileRemover - removes the file it names when it goes out of scope, unless
// release() was called: a work file that an early return must not leave.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  ~FileRemover() {
    if (!path_.empty()) dvRemoveFile(path_);
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// dvFileExists - whether stat finds path (a file, a folder, or what a link
// points at).
bool dvFileExists(const std::string& path);

// dvNameIsFree - whether the file system says plainly that nothing (no file,
// folder or link) bears the name: lstat fails with ENOENT. Any other failure
// counts as taken.
bool dvNameIsFree(const std::string& path);

enum class FileState { kMissing, kEmpty, kHolds, kUnknown };

// dvQueryFile - whether path is missing, empty or holds something (anything
// but a regular file holds something); kUnknown when the query fails other
// than by absence. When the caller asks for it, *why is the reason of a
// kMissing or kUnknown.
FileState dvQueryFile(const std::string& path, std::string* why = nullptr);

// dvSyncDirectory - fsync dir, so that a file just created in it keeps its
// name after a crash; true when done, else false with errno set.
bool dvSyncDirectory(const std::string& dir);

// dvSameFolder - whether a and b name one folder: the same text once
// normalised ("" is "."), or the same folder on disk.
bool dvSameFolder(std::string a, std::string b);

// dvFilesIn - the names of the regular files in dir (none when it cannot be read).
std::set<std::string> dvFilesIn(const std::string& dir);

// FolderListing - dvFilesIn of one folder, again and again, through one
// descriptor kept open (closed when it goes out of scope): a flow that lists
// tempDir around every message spares each listing's open, query and close.
// Each listing reads the folder as it is then.
class FolderListing {
 public:
  explicit FolderListing(std::string dir);
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();
  std::set<std::string> names();

 private:
  std::string dir_;
  DIR* listing_ = nullptr;
};
