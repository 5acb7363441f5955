// files - the one guard for an open stream, the one guard for a work file
// that must not outlive a failure, and the file queries of every module.
//
// Helpers of our own: none of these writes a trace line or an error line (the
// caller says what failed), and none ends the process.
#pragma once

#include <cstdio>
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

// FileRemover - removes the file it names when it goes out of scope, unless
// release() was called: a work file that an early return must not leave.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  ~FileRemover() {
    if (!path_.empty()) std::remove(path_.c_str());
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
