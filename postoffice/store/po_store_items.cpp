// po_store_items - the items of a body: written in chunks or into a file of
// their own, read back, copied; the folder of item files and its sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "po_base.h"
#include "po_files.h"
#include "po_store_int.h"

// ---- item files ----

std::string itemsDir(const poStore* store) { return store->dir + "/" + poITEMS_DIR; }

// A file name as the store gives them: a decimal number. A row that names
// anything else (a damaged store) never leads outside the folder.
bool goodFileName(const std::string& name) {
  return !name.empty() && name.size() <= 19 &&
         name.find_first_not_of("0123456789") == std::string::npos;
}

std::string itemPath(const poStore* store, const std::string& name) {
  return itemsDir(store) + "/" + name;
}

// Removes a file of the folder; true when it is gone (or was never there).
bool removeItemFile(const poStore* store, const std::string& name) {
  if (!goodFileName(name)) return true;
  return ::unlink(itemPath(store, name).c_str()) == 0 || errno == ENOENT;
}

// Durability rule 3.
// At the start of a write (the write lock held, so no other program is
// between making a file and the commit that names it): the files of a
// program killed before its commit are those numbered from the counter on,
// one after another; they are removed from the last one down, so that a
// kill here leaves such a run again. Then the files whose rows went and that
// the program removing them did not get to.
int sweepItemFiles(poStore* store) {
  poStmt q(store, "SELECT next_file, EXISTS (SELECT 1 FROM gone_file) FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFAILED;
  std::int64_t next = q.i64(0);
  bool gone = q.i64(1) != 0;
  std::int64_t last = next;
  while (::access(itemPath(store, std::to_string(last)).c_str(), F_OK) == 0) ++last;
  while (last > next) removeItemFile(store, std::to_string(--last));
  if (!gone) return poOK;
  std::vector<std::int64_t> done;
  poStmt names(store, "SELECT rowid, name FROM gone_file");
  int rc;
  while ((rc = names.step()) == SQLITE_ROW) {
    if (removeItemFile(store, names.text(1))) done.push_back(names.i64(0));
  }
  if (rc != SQLITE_DONE) return poFAILED;
  for (std::int64_t row : done) {
    poStmt del(store, "DELETE FROM gone_file WHERE rowid = ?");
    if (del.bind(1, row).step() != SQLITE_DONE) return poFAILED;
  }
  return poOK;
}

// The names in gone_file (read inside the transaction that is about to commit).
int goneNames(poStore* store, std::vector<std::string>* out) {
  poStmt q(store, "SELECT name FROM gone_file");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out->push_back(q.text(0));
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

// The files a transaction made, removed when it rolls back before any commit
// was tried (after a failed commit the files are left to the next sweep,
// which keeps them if that commit reached the disk after all).
void dropNewFiles(poStore* store, bool remove) {
  if (remove) {
    for (const std::string& name : store->newFiles) removeItemFile(store, name);
  }
  store->newFiles.clear();
  store->filesGone = false;
}

poItemWriter::~poItemWriter() { closeFile(); }

void poItemWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int poItemWriter::begin(poStore* store, std::int64_t bodyId, int seq, const std::string& kind,
                        const std::string& name) {
  store_ = store;
  closeFile();
  poStmt ins(store, "INSERT INTO item(body_id, seq, kind, name) VALUES (?, ?, ?, ?)");
  ins.bind(1, bodyId).bind(2, static_cast<std::int64_t>(seq)).bind(3, kind).bind(4, name);
  if (ins.step() != SQLITE_DONE) return poFAILED;
  itemId_ = sqlite3_last_insert_rowid(store->db);
  // A writer may be begun again for the next item: start its count afresh.
  size_ = 0;
  chunkSeq_ = 0;
  buf_.clear();
  buf_.reserve(poCHUNK);
  return poOK;
}

// The chunks of an item that stays in the database.
int poItemWriter::flush() {
  for (std::size_t at = 0; at < buf_.size(); at += poCHUNK) {
    std::size_t n = std::min(poCHUNK, buf_.size() - at);
    poStmt ins(store_, "INSERT INTO chunk(item_id, seq, data) VALUES (?, ?, ?)");
    ins.bind(1, itemId_).bind(2, static_cast<std::int64_t>(chunkSeq_++));
    if (ins.bindBlob(3, buf_.data() + at, n).step() != SQLITE_DONE) return poFAILED;
  }
  buf_.clear();
  return poOK;
}

static int fileFail(const std::string& what, const std::string& path) {
  return poFailErrno(poFAILED, "cannot " + what + " " + path, errno);
}

static int writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fileFail("write", path);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return poOK;
}

// The item outgrew the database: it gets the next file number (inside the
// caller's transaction, so the write lock is held) and what it holds so far
// goes into that file.
int poItemWriter::toFile() {
  std::string dir = itemsDir(store_);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (int rc = poSyncDir(store_->dir)) return rc;  // durability rule 5
  } else if (errno != EEXIST) {
    return fileFail("create", dir);
  }
  poStmt q(store_, "SELECT next_file FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFAILED;
  std::string name = std::to_string(q.i64(0));
  poStmt up(store_, "UPDATE identity SET next_file = next_file + 1 WHERE id = 1");
  if (up.step() != SQLITE_DONE) return poFAILED;
  poStmt named(store_, "UPDATE item SET file = ? WHERE id = ?");
  if (named.bind(1, name).bind(2, itemId_).step() != SQLITE_DONE) return poFAILED;
  std::string path = itemPath(store_, name);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  fd_ = ::open(path.c_str(), flags, 0600);
  if (fd_ < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) {
    fd_ = ::open(path.c_str(), flags, 0600);  // left by a killed program
  }
  if (fd_ < 0) return fileFail("create", path);
  store_->newFiles.push_back(name);
  std::string held;
  held.swap(buf_);
  buf_.reserve(poCHUNK);
  return writeAll(fd_, held.data(), held.size(), path);
}

// The item's own file is written in pieces of poCHUNK.
int poItemWriter::writeOut(const char* data, std::size_t n) {
  if (buf_.empty() && n >= poCHUNK) return writeAll(fd_, data, n, "an item file");
  buf_.append(data, n);
  if (buf_.size() < poCHUNK) return poOK;
  int rc = writeAll(fd_, buf_.data(), buf_.size(), "an item file");
  buf_.clear();
  return rc;
}

int poItemWriter::write(const char* data, std::size_t n) {
  // An item becomes a file only inside a transaction (the write lock keeps
  // the file numbers apart); outside one it stays in chunks.
  bool canFile = store_->itemFiles && sqlite3_get_autocommit(store_->db) == 0;
  std::size_t cap = canFile ? static_cast<std::size_t>(poFILE_ITEM_OVER) : poCHUNK;
  while (n > 0) {
    if (fd_ >= 0) {
      size_ += static_cast<std::int64_t>(n);
      return writeOut(data, n);
    }
    if (buf_.size() >= cap) {
      if (int rc = canFile ? toFile() : flush()) return rc;
      continue;
    }
    std::size_t take = std::min(n, cap - buf_.size());
    buf_.append(data, take);
    data += take;
    n -= take;
    size_ += static_cast<std::int64_t>(take);
  }
  return poOK;
}

int poItemWriter::copyFrom(int fd, std::int64_t from, std::int64_t want, const std::string& what,
                           std::int64_t* copied) {
  *copied = 0;
  poBuffer piece(poCHUNK);
  bool kernel = true;
  auto left = [&] {
    return want < 0 ? std::size_t{1} << 30
                    : static_cast<std::size_t>(std::min<std::int64_t>(want - *copied, 1 << 30));
  };
  auto readFail = [&what] { return poFailErrno(poFAILED, "cannot read " + what, errno); };
  while (left() > 0) {
    if (kernel && fd_ >= 0 && buf_.empty()) {
      // File to file in the kernel, without passing through this program.
      off_t in = static_cast<off_t>(from + *copied);
      ssize_t n = ::copy_file_range(fd, &in, fd_, nullptr, left(), 0);
      if (n > 0) {
        size_ += n;
        *copied += n;
        continue;
      }
      if (n == 0) return poOK;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return readFail();
      }
      kernel = false;
    }
    ssize_t n = ::pread(fd, piece.data(), std::min(piece.size(), left()),
                        static_cast<off_t>(from + *copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return readFail();
    if (n == 0) return poOK;
    *copied += n;
    if (int rc = write(piece.data(), static_cast<std::size_t>(n))) return rc;
  }
  return poOK;
}

int poItemWriter::finish() {
  if (fd_ >= 0) {
    int rc = writeAll(fd_, buf_.data(), buf_.size(), "an item file");
    buf_.clear();
    while (rc == poOK && ::fdatasync(fd_) != 0) {  // durability rule 1
      if (errno != EINTR) rc = fileFail("sync", "an item file");
    }
    closeFile();
    if (rc) return rc;
  } else if (int rc = flush()) {
    return rc;
  }
  poStmt up(store_, "UPDATE item SET size = ? WHERE id = ?");
  return up.bind(1, size_).bind(2, itemId_).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poItems(poStore* store, std::int64_t bodyId, std::vector<poItem>* out) {
  poStmt q(store, "SELECT id, kind, name, size FROM item WHERE body_id = ? ORDER BY seq");
  q.bind(1, bodyId);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out->push_back({q.i64(0), q.text(1), q.text(2), q.i64(3)});
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

// Opens the file of an item kept as one: *fd = -1 when it lives in chunks;
// poOK or poFAILED. A file of another length than its item is refused: the
// archive form writes the length before the bytes.
static int openItemFile(poStore* store, std::int64_t itemId, int* fd) {
  *fd = -1;
  poStmt q(store, "SELECT file, size FROM item WHERE id = ?");
  int rc = q.bind(1, itemId).step();
  if (rc != SQLITE_ROW)
    return rc == SQLITE_DONE ? poFail(poFAILED, poKind::badData, "message item missing") : poFAILED;
  if (q.isNull(0)) return poOK;
  std::string name = q.text(0);
  if (!goodFileName(name))
    return poFail(poFAILED, poKind::badData, "a message item names a bad file");
  std::string path = itemPath(store, name);
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (*fd < 0) return fileFail("open", path);
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && st.st_size == q.i64(1)) return poOK;
  ::close(*fd);
  *fd = -1;
  return poFail(
      poFAILED, poKind::badData,
      path + " is not as long as its message item (" + std::to_string(q.i64(1)) + " bytes)");
}

int poReadItem(poStore* store, std::int64_t itemId,
               const std::function<int(const char*, std::size_t)>& sink) {
  int fd = -1;
  if (int rc = openItemFile(store, itemId, &fd)) return rc;
  if (fd >= 0) {
    poBuffer piece(poCHUNK);
    int rc = poOK;
    for (;;) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = fileFail("read", "an item file");
      if (n <= 0) break;
      if ((rc = sink(piece.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return rc;
  }
  poStmt q(store, "SELECT data FROM chunk WHERE item_id = ? ORDER BY seq");
  q.bind(1, itemId);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    std::size_t n = 0;
    const void* p = q.blob(0, &n);
    if (n > 0) {
      if (int s = sink(static_cast<const char*>(p), n)) return s;
    }
  }
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

int poCopyItem(poStore* store, std::int64_t itemId, std::FILE* out, const std::string& what) {
  auto put = [out, &what](const char* p, std::size_t n) {
    return std::fwrite(p, 1, n, out) == n
               ? poOK
               : poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
  };
  int fd = -1;
  if (int rc = openItemFile(store, itemId, &fd)) return rc;
  if (fd < 0) return poReadItem(store, itemId, put);
  // A file into a file: the kernel copies (or shares) the blocks.
  int rc =
      std::fflush(out) == 0 ? poOK : poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
  int outFd = ::fileno(out);
  struct stat st {};
  bool kernel = rc == poOK && ::fstat(outFd, &st) == 0 && S_ISREG(st.st_mode);
  while (kernel) {
    ssize_t n = ::copy_file_range(fd, nullptr, outFd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      rc = poFailErrno(poFAILED, "cannot write " + what, errno);
    }
    // The stream goes on from where the kernel left the file.
    off_t at = ::lseek(outFd, 0, SEEK_CUR);
    if (rc == poOK && (at < 0 || ::fseeko(out, at, SEEK_SET) != 0)) {
      rc = poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
    }
    if (n == 0 || rc != poOK) {
      ::close(fd);
      return rc;
    }
    break;  // the rest through the stream
  }
  poBuffer piece(poCHUNK);
  while (rc == poOK) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = fileFail("read", "an item file");
    if (n <= 0) break;
    rc = put(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return rc;
}

int poCopyItemInto(poStore* src, std::int64_t itemId, poItemWriter* w) {
  int fd = -1;
  if (int rc = openItemFile(src, itemId, &fd)) return rc;
  if (fd < 0) {
    return poReadItem(src, itemId, [w](const char* p, std::size_t n) { return w->write(p, n); });
  }
  std::int64_t copied = 0;
  int rc = w->copyFrom(fd, 0, -1, "an item file", &copied);
  ::close(fd);
  return rc;
}

poItemReader::~poItemReader() {
  if (fd_ >= 0) ::close(fd_);
}

int poItemReader::open(poStore* store, std::int64_t itemId) {
  store_ = store;
  itemId_ = itemId;
  if (fd_ >= 0) ::close(fd_);
  return openItemFile(store, itemId, &fd_) ? poFAILED : rewind();
}

int poItemReader::rewind() {
  nextSeq_ = 0;
  buf_.clear();
  off_ = 0;
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return fileFail("read", "an item file");
  return poOK;
}

int poItemReader::read(char* out, std::size_t len, std::size_t* got) {
  *got = 0;
  if (fd_ >= 0) {
    for (;;) {
      ssize_t n = ::read(fd_, out, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileFail("read", "an item file");
      *got = static_cast<std::size_t>(n);
      return poOK;
    }
  }
  while (off_ >= buf_.size()) {
    poStmt q(store_, "SELECT data FROM chunk WHERE item_id = ? AND seq = ?");
    int rc = q.bind(1, itemId_).bind(2, nextSeq_).step();
    if (rc == SQLITE_DONE) return poOK;
    if (rc != SQLITE_ROW) return poFAILED;
    std::size_t n = 0;
    const void* p = q.blob(0, &n);
    buf_.assign(static_cast<const char*>(p), n);
    off_ = 0;
    ++nextSeq_;
  }
  *got = std::min(len, buf_.size() - off_);
  std::memcpy(out, buf_.data() + off_, *got);
  off_ += *got;
  return poOK;
}
