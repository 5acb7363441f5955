// po_store_items - the items of a body: written in chunks or into a file of
// their own, read back, copied; the folder of item files and its sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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

// ---- reading back behind a copy ----

namespace {

// The kernel copies a large item in slices of this size; each slice copied
// is read back and hashed while the next one is copied.
constexpr std::size_t kSlice = std::size_t{4} << 20;

// Reads a file from an offset on and adds its bytes to a digest, in a
// thread of its own, up to where the caller has told it so far: the caller
// copies the next slice while this one reads back the last (the two take
// about as long). The thread starts with the second slice: one slice alone
// (or all, when no thread can be started) is read at the end, in the
// caller's thread.
class HashBehind {
 public:
  HashBehind() = default;
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;
  ~HashBehind() { finish(); }
  // start - the bytes of fd from offset from on go into *h (h null: this
  // reads nothing).
  void start(int fd, std::int64_t from, poSha256* h) {
    fd_ = fd;
    at_ = end_ = from;
    h_ = h;
  }
  // more - n more bytes are there to read.
  void more(std::int64_t n) {
    if (!h_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_ += n;
    }
    if (!started_ && end_ - at_ > static_cast<std::int64_t>(kSlice)) begin();
    if (thread_.joinable()) wake_.notify_one();
  }
  // finish - waits until every byte told is read; the bytes read (fewer
  // when the file ended early) or -1 on a read error (errno kept).
  std::int64_t finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    if (h_) readUpTo(end_);
    if (error_ != 0) {
      errno = error_;
      return -1;
    }
    return got_;
  }

 private:
  void begin() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: finish reads it all.
    }
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || at_ < end_; });
      // Done, or stopped by an error or the file's end (finish tells which).
      if (at_ >= end_ || stopped_) return;
      const std::int64_t upTo = end_;
      lock.unlock();
      readUpTo(upTo);
      lock.lock();
    }
  }
  // Reads on to upTo; after an error or the file's end it reads no more.
  void readUpTo(std::int64_t upTo) {
    while (!stopped_ && at_ < upTo) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(upTo - at_, static_cast<std::int64_t>(piece_.size())));
      ssize_t r = ::pread(fd_, piece_.data(), want, static_cast<off_t>(at_));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error_ = r < 0 ? errno : 0;
        stopped_ = true;
        break;
      }
      h_->add(piece_.data(), static_cast<std::size_t>(r));
      got_ += r;
      std::lock_guard<std::mutex> lock(mutex_);
      at_ += r;
    }
  }

  int fd_ = -1;
  poSha256* h_ = nullptr;
  poBuffer piece_{poCHUNK};
  std::thread thread_;
  bool started_ = false;
  std::mutex mutex_;  // at_, end_, closing_
  std::condition_variable wake_;
  std::int64_t at_ = 0, end_ = 0;
  bool closing_ = false;
  // The reading thread's alone until finish has joined it.
  bool stopped_ = false;
  int error_ = 0;
  std::int64_t got_ = 0;
};

}  // namespace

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
  store->ownItems.clear();
}

// An item's digest is kept as its 32 bytes (64 hex characters would make
// each row of item twice as wide); it is compared as hex.
std::string digestBytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string digestHex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; p != nullptr && i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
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
  sha_ = poSha256();
  also_ = nullptr;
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
  // Read too: what the kernel copies in is read back for the item's digest.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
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

void poItemWriter::hash(const char* data, std::size_t n) {
  sha_.add(data, n);
  if (also_) also_->add(data, n);
}

int poItemWriter::write(const char* data, std::size_t n) {
  hash(data, n);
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
  // What the kernel copies into the item's file is read back (from the page
  // cache) into the digests: what the file holds. Behind the copy, slice by
  // slice, one reader for each digest; they end before any byte goes
  // through this program.
  HashBehind own, also;
  std::int64_t told = 0;
  auto readBack = [&] {
    std::int64_t a = own.finish(), b = also_ ? also.finish() : told;
    if (a == told && b == told) return poOK;
    if (a >= 0 && b >= 0) errno = EIO;  // the file ended early: it changed meanwhile
    return fileFail("read back", "an item file");
  };
  while (left() > 0) {
    if (kernel && fd_ >= 0 && buf_.empty()) {
      // File to file in the kernel, without passing through this program.
      if (told == 0) {
        own.start(fd_, size_, &sha_);
        also.start(fd_, size_, also_);
      }
      off_t in = static_cast<off_t>(from + *copied);
      ssize_t n = ::copy_file_range(fd, &in, fd_, nullptr, std::min(left(), kSlice), 0);
      if (n > 0) {
        // The disk starts on the copied pages while they are read back: the
        // sync at the end then waits for less.
        ::sync_file_range(fd_, size_, n, SYNC_FILE_RANGE_WRITE);
        own.more(n);
        also.more(n);
        told += n;
        size_ += n;
        *copied += n;
        continue;
      }
      if (n == 0) return readBack();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        int err = errno;
        readBack();
        errno = err;
        return readFail();
      }
      kernel = false;
      if (int rc = readBack()) return rc;
    }
    ssize_t n = ::pread(fd, piece.data(), std::min(piece.size(), left()),
                        static_cast<off_t>(from + *copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return readFail();
    if (n == 0) break;
    *copied += n;
    if (int rc = write(piece.data(), static_cast<std::size_t>(n))) return rc;
  }
  return readBack();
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
  const std::string digest = digestBytes(sha_.hex());
  poStmt up(store_, "UPDATE item SET size = ?, sha256 = ? WHERE id = ?");
  up.bind(1, size_).bindBlob(2, digest.data(), digest.size()).bind(3, itemId_);
  if (up.step() != SQLITE_DONE) return poFAILED;
  if (sqlite3_get_autocommit(store_->db) == 0) store_->ownItems.insert(itemId_);
  return poOK;
}

std::string poItemWriter::sha256() const {
  poSha256 copy = sha_;
  return copy.hex();
}

int poItems(poStore* store, std::int64_t bodyId, std::vector<poItem>* out) {
  poStmt q(store, "SELECT id, kind, name, size FROM item WHERE body_id = ? ORDER BY seq");
  q.bind(1, bodyId);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out->push_back({q.i64(0), q.text(1), q.text(2), q.i64(3)});
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

namespace {

// What an item's row keeps of it: its readers check the item against it.
struct ItemRow {
  std::string kind, name, file;  // file: "" for an item in chunks
  int seq = 0;
  std::int64_t size = 0;
  std::string digest;  // "" when the row keeps none
};

// An item that does not match its row: what is wrong, with the item named
// as its message shows it.
int damaged(poStore* store, std::int64_t itemId, const ItemRow& row, const std::string& what) {
  std::string item = row.kind == "file" ? "file item \"" + row.name + "\""
                                        : "text item " + std::to_string(row.seq + 1);
  store->damage = {itemId, item + ": " + what};
  return poFail(poDAMAGED, poKind::badData, store->damage.what);
}

std::string shownFile(const ItemRow& row) {
  return row.file.empty() ? "its bytes in the store"
                          : "its file " + std::string(poITEMS_DIR) + "/" + row.file;
}

// The end of a read: got bytes whose digest is hex, against the row.
int verdict(poStore* store, std::int64_t itemId, const ItemRow& row, std::int64_t got,
            const std::string& hex) {
  if (got != row.size) {
    return damaged(store, itemId, row,
                   shownFile(row) + (row.file.empty() ? " hold " : " holds ") +
                       std::to_string(got) + " bytes, not " + std::to_string(row.size));
  }
  if (!row.digest.empty() && hex != row.digest) {
    return damaged(store, itemId, row, shownFile(row) + " changed (its SHA-256 differs)");
  }
  return poOK;
}

// The bytes read of one item, checked at its end.
class ItemCheck {
 public:
  // own: an item of this transaction (poStore::ownItems), read unchecked.
  explicit ItemCheck(const ItemRow& row, bool own = false) : row_(row), own_(own) {}
  void add(const char* p, std::size_t n) {
    if (!own_) sha_.add(p, n);
    got_ += static_cast<std::int64_t>(n);
  }
  std::int64_t got() const { return got_; }
  // The digest that a reader of its own feeds (HashBehind), and the bytes
  // that reader read.
  poSha256* digest() { return &sha_; }
  void counted(std::int64_t n) { got_ += n; }
  int finish(poStore* store, std::int64_t itemId) {
    return own_ ? poOK : verdict(store, itemId, row_, got_, sha_.hex());
  }

 private:
  const ItemRow& row_;
  bool own_;
  poSha256 sha_;
  std::int64_t got_ = 0;
};

// Reads the row of an item and opens its file when it is kept as one (*fd
// = -1 when it lives in chunks). The file is opened without waiting and
// never through a link, and must be a regular file of the item's length
// (the archive form writes the length before the bytes). poOK, poDAMAGED
// or poFAILED.
int openItemFile(poStore* store, std::int64_t itemId, int* fd, ItemRow* row) {
  *fd = -1;
  poStmt q(store, "SELECT file, size, sha256, kind, name, seq FROM item WHERE id = ?");
  int rc = q.bind(1, itemId).step();
  if (rc != SQLITE_ROW)
    return rc == SQLITE_DONE ? poFail(poFAILED, poKind::badData, "message item missing") : poFAILED;
  row->file = q.isNull(0) ? "" : q.text(0);
  row->size = q.i64(1);
  std::size_t n = 0;
  const void* digest = q.blob(2, &n);
  row->digest = digestHex(digest, n);
  row->kind = q.text(3);
  row->name = q.text(4);
  row->seq = static_cast<int>(q.i64(5));
  if (q.isNull(0)) return poOK;
  if (!goodFileName(row->file)) return damaged(store, itemId, *row, "it names a bad file");
  std::int64_t length = 0;
  poFileProblem problem = poFileProblem::kNone;
  if (poOpenFileItem(itemPath(store, row->file), fd, &length, &problem) != poOK) {
    switch (problem) {
      case poFileProblem::kMissing:
        return damaged(store, itemId, *row, shownFile(*row) + " is missing");
      case poFileProblem::kLink:
        return damaged(store, itemId, *row, shownFile(*row) + " is a symbolic link");
      case poFileProblem::kNotRegular:
        return damaged(store, itemId, *row, shownFile(*row) + " is not a regular file");
      default: return poFAILED;  // cannot be read now: not damaged
    }
  }
  if (length == row->size) return poOK;
  ::close(*fd);
  *fd = -1;
  return damaged(store, itemId, *row,
                 shownFile(*row) + " is " + std::to_string(length) + " bytes, not " +
                     std::to_string(row->size));
}

}  // namespace

int poReadItem(poStore* store, std::int64_t itemId,
               const std::function<int(const char*, std::size_t)>& sink) {
  int fd = -1;
  ItemRow row;
  if (int rc = openItemFile(store, itemId, &fd, &row)) return rc;
  ItemCheck check(row, store->ownItems.count(itemId) != 0);
  if (fd >= 0) {
    poBuffer piece(poCHUNK);
    int rc = poOK;
    for (;;) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = fileFail("read", "an item file");
      if (n <= 0) break;
      check.add(piece.data(), static_cast<std::size_t>(n));
      if ((rc = sink(piece.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return rc ? rc : check.finish(store, itemId);
  }
  poStmt q(store, "SELECT data FROM chunk WHERE item_id = ? ORDER BY seq");
  q.bind(1, itemId);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    std::size_t n = 0;
    const void* p = q.blob(0, &n);
    if (n > 0) {
      check.add(static_cast<const char*>(p), n);
      if (int s = sink(static_cast<const char*>(p), n)) return s;
    }
  }
  return rc == SQLITE_DONE ? check.finish(store, itemId) : poFAILED;
}

int poCopyItem(poStore* store, std::int64_t itemId, std::FILE* out, const std::string& what) {
  auto put = [out, &what](const char* p, std::size_t n) {
    return std::fwrite(p, 1, n, out) == n
               ? poOK
               : poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
  };
  int fd = -1;
  ItemRow row;
  if (int rc = openItemFile(store, itemId, &fd, &row)) return rc;
  if (fd < 0) return poReadItem(store, itemId, put);
  ItemCheck check(row);
  poBuffer piece(poCHUNK);
  // A file into a file: the kernel copies (or shares) the blocks, and the
  // check reads them back from the page cache.
  int rc =
      std::fflush(out) == 0 ? poOK : poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
  int outFd = ::fileno(out);
  struct stat st {};
  bool kernel = rc == poOK && ::fstat(outFd, &st) == 0 && S_ISREG(st.st_mode);
  bool done = false;
  // The check reads the item's pages behind the copy, slice by slice; a
  // file that ends early (changed meanwhile) leaves its count short.
  HashBehind behind;
  behind.start(fd, 0, check.digest());
  off_t outAt = kernel ? ::lseek(outFd, 0, SEEK_CUR) : -1;
  while (kernel) {
    ssize_t n = ::copy_file_range(fd, nullptr, outFd, nullptr, kSlice, 0);
    if (n > 0) {
      // The copy goes to the disk while the check reads (every caller
      // syncs the copy next).
      if (outAt >= 0) ::sync_file_range(outFd, outAt, n, SYNC_FILE_RANGE_WRITE);
      outAt = outAt >= 0 ? outAt + n : -1;
      behind.more(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      rc = poFailErrno(poFAILED, "cannot write " + what, errno);
    }
    // The stream goes on from where the kernel left the file.
    off_t at = ::lseek(outFd, 0, SEEK_CUR);
    if (rc == poOK && (at < 0 || ::fseeko(out, at, SEEK_SET) != 0)) {
      rc = poFail(poFAILED, poKindOfErrno(errno), "cannot write " + what);
    }
    done = n == 0;
    break;  // else the rest through the stream
  }
  // The reader ends before any byte goes through this program.
  const std::int64_t got = behind.finish();
  if (got < 0 && rc == poOK) rc = fileFail("read", "an item file");
  if (got > 0) check.counted(got);
  while (rc == poOK && !done) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = fileFail("read", "an item file");
    if (n <= 0) break;
    check.add(piece.data(), static_cast<std::size_t>(n));
    rc = put(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return rc ? rc : check.finish(store, itemId);
}

int poCopyItemInto(poStore* src, std::int64_t itemId, poItemWriter* w) {
  int fd = -1;
  ItemRow row;
  if (int rc = openItemFile(src, itemId, &fd, &row)) return rc;
  if (fd < 0) {
    return poReadItem(src, itemId, [w](const char* p, std::size_t n) { return w->write(p, n); });
  }
  std::int64_t copied = 0;
  int rc = w->copyFrom(fd, 0, -1, "an item file", &copied);
  ::close(fd);
  // The writer's digest is that of what reached the copy: the source was
  // whole when it is the one its row keeps.
  return rc ? rc : verdict(src, itemId, row, copied, w->sha256());
}

poItemReader::~poItemReader() {
  if (fd_ >= 0) ::close(fd_);
}

int poItemReader::open(poStore* store, std::int64_t itemId) {
  store_ = store;
  itemId_ = itemId;
  if (fd_ >= 0) ::close(fd_);
  ItemRow row;
  if (int rc = openItemFile(store, itemId, &fd_, &row)) return rc;
  size_ = row.size;
  digest_ = row.digest;
  return rewind();
}

int poItemReader::rewind() {
  nextSeq_ = 0;
  buf_.clear();
  off_ = 0;
  sha_ = poSha256();
  got_ = 0;
  ended_ = false;
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return fileFail("read", "an item file");
  return poOK;
}

// At the end of the item, once: what was read against its row.
int poItemReader::atEnd() {
  if (ended_) return poOK;
  ended_ = true;
  ItemRow row;
  poStmt q(store_, "SELECT kind, name, seq, file FROM item WHERE id = ?");
  if (q.bind(1, itemId_).step() != SQLITE_ROW) return poFAILED;
  row.kind = q.text(0);
  row.name = q.text(1);
  row.seq = static_cast<int>(q.i64(2));
  row.file = q.isNull(3) ? "" : q.text(3);
  row.size = size_;
  row.digest = digest_;
  return verdict(store_, itemId_, row, got_, sha_.hex());
}

int poItemReader::read(char* out, std::size_t len, std::size_t* got) {
  *got = 0;
  if (fd_ >= 0) {
    for (;;) {
      ssize_t n = ::read(fd_, out, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileFail("read", "an item file");
      if (n == 0) return atEnd();
      *got = static_cast<std::size_t>(n);
      sha_.add(out, *got);
      got_ += n;
      return lastBytes(got);
    }
  }
  while (off_ >= buf_.size()) {
    poStmt q(store_, "SELECT data FROM chunk WHERE item_id = ? AND seq = ?");
    int rc = q.bind(1, itemId_).bind(2, nextSeq_).step();
    if (rc == SQLITE_DONE) return atEnd();
    if (rc != SQLITE_ROW) return poFAILED;
    std::size_t n = 0;
    const void* p = q.blob(0, &n);
    buf_.assign(static_cast<const char*>(p), n);
    off_ = 0;
    ++nextSeq_;
  }
  *got = std::min(len, buf_.size() - off_);
  std::memcpy(out, buf_.data() + off_, *got);
  sha_.add(out, *got);
  got_ += static_cast<std::int64_t>(*got);
  off_ += *got;
  return lastBytes(got);
}

// A reader that stops at the item's length (a stream that knows its end)
// never reads on to find it: the check is made with the last bytes, which
// are not handed on when it fails.
int poItemReader::lastBytes(std::size_t* got) {
  if (got_ < size_) return poOK;
  int rc = atEnd();
  if (rc != poOK) *got = 0;
  return rc;
}

int poFirstTextLine(poStore* store, std::int64_t bodyId, std::string* line) {
  line->clear();
  std::vector<poItem> items;
  if (int rc = poItems(store, bodyId, &items)) return rc;
  for (const poItem& it : items) {
    if (it.kind != "text") continue;
    int rc = poReadItem(store, it.id, [line](const char* p, std::size_t n) {
      std::string_view piece(p, n);
      std::size_t nl = piece.find('\n');
      line->append(piece.substr(0, nl));
      return nl == std::string_view::npos && line->size() < 4096 ? poOK : -1;
    });
    if (rc != poOK && rc != -1) return rc;
    break;
  }
  return poOK;
}
