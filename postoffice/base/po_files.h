// po_files - files that survive a kill: written under a temporary name in
// their final directory, flushed, synced, then renamed into place (or linked
// under a fresh name, which never overwrites an existing file).
//
// The temporary name is ".po-" and six letters or digits; the program holds
// a lock on it while it lives. The first output a program writes into a
// directory removes the temporary files there that no one holds any more
// (outputs of killed programs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class poOutFile {
 public:
  poOutFile() = default;
  poOutFile(const poOutFile&) = delete;
  poOutFile& operator=(const poOutFile&) = delete;
  ~poOutFile();  // removes the temporary file unless it was committed

  // open - create the temporary file in dir; poOK or poFAILED.
  int open(const std::string& dir);
  std::FILE* stream() { return f_; }
  // commitReplace - make the file complete on disk and rename it to path
  // (replacing what stood there); poOK or poFAILED.
  int commitReplace(const std::string& path);
  // commitCopy - rename it to path whole, without syncing the file or its
  // directory: for a read copy of what stays in the store, which a kill never
  // tears (the rename is atomic) and which no one trusts after a power loss;
  // poOK or poFAILED.
  int commitCopy(const std::string& path);
  // commitFresh - the same, but under the first free name made from wanted in
  // dir (wanted, then stem-1.ext, stem-2.ext ...); *name gets the name used;
  // poOK or poFAILED. With syncDir false the new name is not yet durable: for
  // a file that a commitReplace in the same directory hands on together with
  // the file that names it (that directory sync covers both names).
  int commitFresh(const std::string& dir, const std::string& wanted, std::string* name,
                  bool syncDir = true);

 private:
  int finish(bool sync);
  void unlock();
  std::FILE* f_ = nullptr;
  int lock_ = -1;  // holds the lock on the temporary file
  std::string dir_;
  std::string tmp_;
};

// poPlainName - name made plain for a file of its own: printable characters
// only, no blank, no '/', no "..", no leading '.', at most 100 characters;
// "attachment" when nothing is left.
std::string poPlainName(const std::string& name);

// poDirOf - the directory part of path ("." when it has none).
std::string poDirOf(const std::string& path);

// poBaseName - the last component of path.
std::string poBaseName(const std::string& path);

// poAbsolute - path made absolute against the working directory.
std::string poAbsolute(const std::string& path);

// poSyncDir - fsync a directory so that a rename in it is durable; poOK or poFAILED.
int poSyncDir(const std::string& dir);

// What poOpenFileItem found at a path that it does not open.
enum class poFileProblem { kNone, kMissing, kLink, kNotRegular, kUnreadable };

// poOpenFileItem - open path to read it as a file item: never through a
// symbolic link as its last part, and never waiting (a FIFO, device or socket
// is refused at once, before anything reads it: the open does not block and
// fstat tells what it is). *fd gets a close-on-exec descriptor of a regular
// file, *size its length; poOK, or poFAILED with a line naming path and what
// it is (*problem says which, when given).
int poOpenFileItem(const std::string& path, int* fd, std::int64_t* size,
                   poFileProblem* problem = nullptr);

// poCheckOwner - for a program run as root: a post-office directory that
// belongs to another user is refused (poFAILED, kind permission, naming
// the owner), since what root made in it (its WAL, an item file) would be
// root's and its owner's programs could no longer write them. poOK for
// anybody else, and for a directory of root's or none at all.
int poCheckOwner(const std::string& dir);
