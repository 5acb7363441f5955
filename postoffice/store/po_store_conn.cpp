// po_store_conn - the connection to the store's database and its tuning:
// the file layer (VFS), the library's set-up, the settings of every
// connection, the WAL's checkpoint, statements, and the post office's
// privacy checks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "po_base.h"
#include "po_files.h"
#include "po_store_int.h"

poKind poKindOfSqlite(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return poKind::busy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return poKind::permission;
    case SQLITE_FULL:
    case SQLITE_IOERR: return poKind::io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return poKind::badData;
    case SQLITE_CANTOPEN:
      // Why the file would not open is the system's error.
      return db != nullptr ? poKindOfErrno(sqlite3_system_errno(db)) : poKind::other;
    default: return poKind::other;
  }
}

int execSql(poStore* store, const char* sql) {
  char* msg = nullptr;
  if (int rc = sqlite3_exec(store->db, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(store->db);
    sqlite3_free(msg);
    return poFail(poFAILED, poKindOfSqlite(store->db, sqlite3_extended_errcode(store->db)),
                  "database error in " + store->dir + ": " + text);
  }
  return poOK;
}

namespace {

// The WAL holds at most about this many pages before a commit checkpoints it.
constexpr int kWalCheckpointPages = 128;

// Connections whose last commit left kWalCheckpointPages or more in the WAL.
std::set<sqlite3*> walFull;

// Connections of poDeferSync: each commit costs no sync of its own, so the
// checkpoint's syncs (WAL, database, the WAL's header when it starts over)
// weigh more against it; they come once every few dozen messages (a program
// that opens the store with no other there reads at most that many frames).
constexpr int kDeferredCheckpointPages = 512;

}  // namespace

int walHook(void* deferred, sqlite3* db, const char*, int pages) {
  if (pages >= (deferred != nullptr ? kDeferredCheckpointPages : kWalCheckpointPages))
    walFull.insert(db);
  return SQLITE_OK;
}

// Durability rule 6. After a commit that filled the WAL: copy it into the
// database (WAL synced first, then the database), then start the WAL over in
// place with a commit of one unchanged page. A WAL emptied by truncation
// would grow again with every commit, and a commit that grows a file waits
// for the file system's journal; one written over in place is the WAL's own
// sync alone. The next program then reads one frame at its start, not the old
// ones (a program that opens the store reads every frame the WAL holds). It
// never waits: with another program still reading, the next commit tries
// again.
void checkpointNow(sqlite3* db) {
  int frames = -1, copied = -1;
  sqlite3_busy_timeout(db, 0);
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) ==
          SQLITE_OK &&
      frames > 0 && frames == copied) {
    // The schema version written as it stands: page 1, unchanged (a row
    // updated to the value it holds writes nothing). The WAL's new header
    // is synced before that page is written, as ever; the page itself is
    // not (synchronous NORMAL for this one commit): it holds nothing that
    // the database file does not hold synced already, and if it is lost
    // the WAL is empty. The next real commit syncs it with its own pages.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      std::string set = "PRAGMA user_version = " + std::to_string(sqlite3_column_int(st, 0));
      sqlite3_finalize(st);
      st = nullptr;
      // FULL again whatever the commit gave (busy, say).
      sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
  }
  sqlite3_busy_timeout(db, 60000);
}

bool takeWalFull(sqlite3* db) { return walFull.erase(db) != 0; }

void checkpoint(sqlite3* db) {
  if (takeWalFull(db)) checkpointNow(db);
}

namespace {

// A row added to gone_file (by the trigger of a removed item): its file is
// removed once the transaction commits.
void updateHook(void* arg, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::strcmp(table, "gone_file") == 0) {
    static_cast<poStore*>(arg)->filesGone = true;
  }
}

// Settings of every connection: durable WAL commits, foreign keys, a small
// page cache (attachments stream through it), a WAL that shrinks back after
// a large message, and a wait instead of "busy". Freed pages are not
// overwritten with zeros (the file's owner alone reads it, and zeroing a
// large message's pages writes it once more), and a statement's undo pages
// stay in memory: with freed pages left alone they are few, where a file in
// /var/tmp took a second copy of every large message that left.
//
// A setting that is the library's own already is not made again (each is a
// statement to prepare and run at every start): synchronous FULL where the
// library's build has it so, and secure_delete or temp_store likewise. WAL
// is the file's own setting: a new store gets it (poCreateStore), and one
// found without it at its first read (poOpenStore).
//
// Each program is one short connection. Closing it does not checkpoint
// (durability rule 6): a commit is durable once its WAL frames are synced
// (synchronous = FULL), so copying them into the database file at every
// close, syncing that and deleting the WAL only to create and sync a new one
// at the next start protects nothing; checkpoint() does that work once every
// few runs.
int configure(poStore* store) {
  static const std::string settings = [] {
    std::string sql = "PRAGMA cache_size = -512; PRAGMA journal_size_limit = 4194304;";
    if (!sqlite3_compileoption_used("DEFAULT_SYNCHRONOUS=2") ||
        !sqlite3_compileoption_used("DEFAULT_WAL_SYNCHRONOUS=2"))
      sql += " PRAGMA synchronous = FULL;";
    if (sqlite3_compileoption_used("SECURE_DELETE")) sql += " PRAGMA secure_delete = OFF;";
    if (!sqlite3_compileoption_used("TEMP_STORE=2") && !sqlite3_compileoption_used("TEMP_STORE=3"))
      sql += " PRAGMA temp_store = MEMORY;";
    return sql;
  }();
  sqlite3_busy_timeout(store->db, 60000);
  sqlite3_db_config(store->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_db_config(store->db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr) != SQLITE_OK)
    return poDbFail(store, "foreign keys");
  int rc = execSql(store, settings.c_str());
  if (rc == poOK) {
    sqlite3_wal_hook(store->db, walHook, nullptr);
    sqlite3_update_hook(store->db, updateHook, store);
  }
  return rc;
}

// Every connection opens the WAL with "create", and SQLite then syncs the
// directory at that program's first commit, to make a new file's name
// durable. Here the program that creates the WAL syncs the directory at
// once, so a WAL that is there already has a durable name: it is opened
// without "create", and a commit costs the WAL's own sync alone. The WAL is
// never deleted (no checkpoint on close, which would remove it). These
// connections go through a copy of the system's file layer that differs in
// that point and in how the WAL is written (below): each file of it is the
// system's own file behind a head of ours.
sqlite3_vfs* systemVfs = nullptr;

unsigned walsOpened = 0;

// Durability rule 9. A commit writes each page to the WAL as a frame, in two
// writes (the frame's 24-byte head, then the page): 40 to 60 system calls
// for a small message, under the delivery lock. Writes that follow one
// another in a WAL are gathered here and written as one, in the call that
// writes the page of the commit's last frame (its head carries the
// database's size), so that a failure is that write's own as before. Before
// any other call on any file of the store, whatever is gathered is written
// first: every call reaches the system in the library's order, and nothing
// reads the WAL, here or in another program, while a write is missing from
// it. Another program sees a commit only once the shared index says so,
// which the library writes after the frames, behind a barrier call. A frame
// read and written again (the library rewriting its checksums) is written
// at once. A crash while writes are gathered is a crash before the library's
// writes reached the file: no sync covered them, so no commit was answered.
struct poFileHead {
  sqlite3_file base;
  bool wal;
  const char* name;             // the library's, kept until the close
  int reads;                    // of this file, until it is mapped
  int fd;                       // ours, for the map; -1 none
  const char* map;              // the file read through memory; nullptr none
  sqlite3_int64 mapLen, known;  // the map's length; the file's size when last looked at
};

constexpr int kFileHead = (sizeof(poFileHead) + 7) & ~7;
constexpr int kFrameHead = 24;
// The system's file layer writes less than 128 KiB in one call (it cuts a
// longer write's length to 17 bits and reports the rest as a full disk).
constexpr std::size_t kGatherMax = std::size_t{64} * 1024;

sqlite3_file* realFile(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHead);
}

// One gather at a time: a program uses the store from one thread, and any
// call but the next write in the same WAL writes it out.
struct poGather {
  sqlite3_file* file = nullptr;  // the system's WAL file, or none gathered
  sqlite3_int64 start = 0;
  std::string bytes;
  bool commitHead = false;    // the last write was the head of a commit's frame
  sqlite3_int64 readAt = -1;  // where the last call read the WAL
  int failed = SQLITE_OK;     // a write that failed in a call that returns nothing
};

poGather gathered;

int writeGathered() {
  if (gathered.file == nullptr) return SQLITE_OK;
  sqlite3_file* file = gathered.file;
  gathered.file = nullptr;
  int rc = file->pMethods->xWrite(file, gathered.bytes.data(),
                                  static_cast<int>(gathered.bytes.size()), gathered.start);
  gathered.bytes.clear();
  return rc;
}

// Before any call but a gathered write.
int settle() {
  gathered.commitHead = false;
  gathered.readAt = -1;
  int rc = writeGathered();
  if (rc == SQLITE_OK) std::swap(rc, gathered.failed);
  return rc;
}

int walWrite(sqlite3_file* real, const void* data, int n, sqlite3_int64 off) {
  if (off == gathered.readAt || static_cast<std::size_t>(n) > kGatherMax) {
    if (int rc = settle()) return rc;
    return real->pMethods->xWrite(real, data, n, off);
  }
  bool appends = gathered.file == real &&
                 off == gathered.start + static_cast<sqlite3_int64>(gathered.bytes.size()) &&
                 gathered.bytes.size() + static_cast<std::size_t>(n) <= kGatherMax;
  bool endsCommit = appends && gathered.commitHead;
  if (!appends) {
    if (int rc = settle()) return rc;
    gathered.file = real;
    gathered.start = off;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  gathered.bytes.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  // A frame's head: page number, then the database's size in pages after
  // the commit, which only a commit's frame carries.
  gathered.commitHead =
      n == kFrameHead && (bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0);
  gathered.readAt = -1;
  return endsCommit ? writeGathered() : SQLITE_OK;
}

// A program that reads a database or its WAL many times over (one that
// delivers many messages: every commit of another program empties its page
// cache, and a small message's transaction reads some 70 pages again) reads
// them through a shared map of the file, without a system call each. The
// map shows what the file holds, as a read would: the writes of every
// program go to the same pages. The library reads only what a file holds
// for its snapshot (frames of the WAL it found committed, pages of the
// database up to its size), which no other program can cut off while it
// reads: a read past the size last seen looks again, and one past the file
// goes to the system as before. The map is of the file the library has
// open (the same file found by its name, and the name still the library's).
// Only programs that deliver (poDeferSync) map: in others the pages read
// would count as the program's memory.
bool mapping = false;
constexpr int kMapAfterReads = 512;
constexpr sqlite3_int64 kMapMax = sqlite3_int64{1} << 30;

void mapFile(poFileHead* head, sqlite3_file* real) {
  int fd = ::open(head->name, O_RDONLY | O_CLOEXEC);
  struct stat mine {};
  struct stat named {};
  int moved = 1;
  if (fd < 0) return;
  if (::fstat(fd, &mine) != 0 ||
      real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved ||
      ::stat(head->name, &named) != 0 || named.st_ino != mine.st_ino ||
      named.st_dev != mine.st_dev) {
    ::close(fd);
    return;
  }
  // Room for the file to grow: what is past its end is never touched.
  sqlite3_int64 len = std::min<sqlite3_int64>(kMapMax, 2 * mine.st_size + (64 << 20));
  void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return;
  }
  head->fd = fd;
  head->map = static_cast<const char*>(p);
  head->mapLen = len;
  head->known = mine.st_size;
}

bool readMapped(poFileHead* head, void* data, int n, sqlite3_int64 off) {
  sqlite3_int64 end = off + n;
  if (end > head->known) {
    struct stat st {};
    if (end > head->mapLen || ::fstat(head->fd, &st) != 0) return false;
    head->known = st.st_size;
    if (end > head->known) return false;
  }
  std::memcpy(data, head->map + off, static_cast<std::size_t>(n));
  return true;
}

void unmapFile(poFileHead* head) {
  if (head->map != nullptr) ::munmap(const_cast<char*>(head->map), head->mapLen);
  if (head->fd >= 0) ::close(head->fd);
  head->map = nullptr;
  head->fd = -1;
}

// The methods of a file of ours: the system's, each after settle().
int fileClose(sqlite3_file* f) {
  int rc = settle();
  unmapFile(reinterpret_cast<poFileHead*>(f));
  int closed = realFile(f)->pMethods->xClose(realFile(f));
  f->pMethods = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}
int fileRead(sqlite3_file* f, void* data, int n, sqlite3_int64 off) {
  if (int rc = settle()) return rc;
  auto* head = reinterpret_cast<poFileHead*>(f);
  if (head->wal) gathered.readAt = off;
  if (mapping && head->map == nullptr && head->name != nullptr && ++head->reads == kMapAfterReads)
    mapFile(head, realFile(f));
  if (head->map != nullptr && readMapped(head, data, n, off)) return SQLITE_OK;
  return realFile(f)->pMethods->xRead(realFile(f), data, n, off);
}
int fileWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  if (reinterpret_cast<poFileHead*>(f)->wal) return walWrite(realFile(f), data, n, off);
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xWrite(realFile(f), data, n, off);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = settle()) return rc;
  auto* head = reinterpret_cast<poFileHead*>(f);
  head->known = std::min(head->known, size);
  return realFile(f)->pMethods->xTruncate(realFile(f), size);
}
int fileSync(sqlite3_file* f, int flags) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xSync(realFile(f), flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xFileSize(realFile(f), size);
}
int fileLock(sqlite3_file* f, int level) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xLock(realFile(f), level);
}
int fileUnlock(sqlite3_file* f, int level) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xUnlock(realFile(f), level);
}
int fileReservedLock(sqlite3_file* f, int* out) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xCheckReservedLock(realFile(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xFileControl(realFile(f), op, arg);
}
int fileSectorSize(sqlite3_file* f) { return realFile(f)->pMethods->xSectorSize(realFile(f)); }
int fileCharacteristics(sqlite3_file* f) {
  return realFile(f)->pMethods->xDeviceCharacteristics(realFile(f));
}
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xShmMap(realFile(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xShmLock(realFile(f), offset, n, flags);
}
// The library writes the shared index's head after this barrier: a commit
// is seen by others from there on. What fails here is told at the next call.
void fileShmBarrier(sqlite3_file* f) {
  int rc = settle();
  if (rc != SQLITE_OK) gathered.failed = rc;
  realFile(f)->pMethods->xShmBarrier(realFile(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xShmUnmap(realFile(f), deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  *out = nullptr;
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xFetch(realFile(f), off, n, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (int rc = settle()) return rc;
  return realFile(f)->pMethods->xUnfetch(realFile(f), off, p);
}

// Our methods, one table for each version of the system's (a file offers
// what the system's own file offers).
const sqlite3_io_methods* methodsFor(int version) {
  static const sqlite3_io_methods tables[] = {
      {1, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileReservedLock, fileControl, fileSectorSize, fileCharacteristics, nullptr, nullptr,
       nullptr, nullptr, nullptr, nullptr},
      {2, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileReservedLock, fileControl, fileSectorSize, fileCharacteristics, fileShmMap, fileShmLock,
       fileShmBarrier, fileShmUnmap, nullptr, nullptr},
      {3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileReservedLock, fileControl, fileSectorSize, fileCharacteristics, fileShmMap, fileShmLock,
       fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch},
  };
  return &tables[version >= 3 ? 2 : version == 2 ? 1 : 0];
}

// A WAL that an older program left readable by others is made private here,
// before it is opened (the same look that finds it there).
int openSystemFile(const char* name, sqlite3_file* real, int flags, int* outFlags) {
  if (flags & SQLITE_OPEN_WAL) ++walsOpened;
  bool wal = (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name != nullptr;
  struct stat st {};
  if (wal && ::stat(name, &st) == 0) {
    if (st.st_mode & 077) ::chmod(name, 0600);
    int rc = systemVfs->xOpen(systemVfs, name, real, flags & ~SQLITE_OPEN_CREATE, outFlags);
    if (rc == SQLITE_OK) return rc;  // else gone meanwhile: created as below
  }
  int rc = systemVfs->xOpen(systemVfs, name, real, flags, outFlags);
  if (rc == SQLITE_OK && wal && poSyncDir(poDirOf(name)) != poOK) {  // durability rule 5
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    real->pMethods = nullptr;
    return SQLITE_IOERR_DIR_FSYNC;
  }
  return rc;
}

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  file->pMethods = nullptr;
  if (int rc = settle()) return rc;
  sqlite3_file* real = realFile(file);
  real->pMethods = nullptr;
  int rc = openSystemFile(name, real, flags, outFlags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) return rc;
  auto* head = reinterpret_cast<poFileHead*>(file);
  head->wal = (flags & SQLITE_OPEN_WAL) != 0;
  head->name = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)) ? name : nullptr;
  head->reads = 0;
  head->fd = -1;
  head->map = nullptr;
  head->mapLen = head->known = 0;
  file->pMethods = methodsFor(real->pMethods->iVersion);
  return SQLITE_OK;
}

int deleteFile(sqlite3_vfs*, const char* name, int syncDir) {
  if (int rc = settle()) return rc;
  return systemVfs->xDelete(systemVfs, name, syncDir);
}

// The full name of a database file: the name as the program gives it, made
// absolute. The library's own looks at each folder on the way for a link
// (one system call a folder, at every start); the kernel follows the links
// of the folders anyway, and every program names the store's files the same
// way (its folder, then postoffice.db), so the WAL and the shared-memory
// file beside it are the same files by either name. A database file that is
// itself a link gets the library's own name (its target's), as before.
int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  std::string path;
  if (name[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return systemVfs->xFullPathname(systemVfs, name, size, out);
    path = cwd;
    path += '/';
  }
  path += name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return systemVfs->xFullPathname(systemVfs, name, size, out);
  if (path.size() >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return SQLITE_OK;
}

// Run as root, the library gives the WAL and the index the database's owner
// at every open, and a change of owner writes the file's inode (its change
// time) into the file system's journal even when the owner is the same: two
// journal writes in every program. The owner is changed only where it
// differs (a file that root made beside a user's database).
int fchownWhereOther(int fd, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return 0;
  return ::fchown(fd, uid, gid);
}

// The name of that copy, registered at the first call; nullptr (the
// system's own) when it cannot be made.
//
// The first call also sets the library up, before anything starts it. Every
// program of the post office uses the store from its one thread: no mutex
// around each call and allocation, and no memory statistics kept under one
// (together a tenth of the library's own work in a short program). Each
// program opens one connection for a handful of statements: no lookaside
// buffer and no bulk page-cache allocation, which the open carved up,
// writing to every page of them, whatever the program went on to use.
const char* storeVfs() {
  static sqlite3_vfs vfs{};
  static const char* name = [] {
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    systemVfs = sqlite3_vfs_find(nullptr);
    if (systemVfs == nullptr) return static_cast<const char*>(nullptr);
    if (systemVfs->iVersion >= 3 && systemVfs->xSetSystemCall != nullptr)
      systemVfs->xSetSystemCall(systemVfs, "fchown",
                                reinterpret_cast<sqlite3_syscall_ptr>(fchownWhereOther));
    vfs = *systemVfs;
    vfs.pNext = nullptr;
    vfs.zName = "po-store";
    vfs.szOsFile = kFileHead + systemVfs->szOsFile;
    vfs.xOpen = openFile;
    vfs.xDelete = deleteFile;
    vfs.xFullPathname = fullPathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace

unsigned walOpens() { return walsOpened; }

void mapStoreReads() { mapping = true; }

int openDb(poStore* store, const std::string& dir, int flags) {
  store->dir = dir;
  std::string path = dir + "/" + poDB_NAME;
  if (int rc = sqlite3_open_v2(path.c_str(), &store->db, flags, storeVfs()); rc != SQLITE_OK) {
    std::string text = store->db ? sqlite3_errmsg(store->db) : "out of memory";
    return poFail(poFAILED, poKindOfSqlite(store->db, rc), "cannot open " + path + ": " + text);
  }
  // A new store gets pages of 1 KiB (a store that exists keeps the size it
  // has). A commit writes every page it changes whole, some 18 of them for
  // a message, and every program reads each page in the WAL at its start
  // and checksums it: with 1 KiB pages that is a quarter of the bytes of the
  // library's 4 KiB, for about as many pages. Attachments larger than 64 KiB
  // are files of their own, so none streams through the small pages.
  if (flags & SQLITE_OPEN_CREATE) {
    if (int rc = execSql(store, "PRAGMA page_size = 1024")) return rc;
  }
  return configure(store);
}

poStore::~poStore() {
  if (db) {
    for (auto& p : prepared) sqlite3_finalize(p.second);
    checkpoint(db);  // after a commit outside poTxn
    sqlite3_close_v2(db);
  }
}

// A statement is kept for the connection from its second run on, by its
// text: a call that runs one statement for each message or item prepares it
// twice, not once each time (a prepare costs about as much as a short query
// itself), and one that runs it once keeps nothing (the memory of a kept
// statement is pages that a short program touches and never reuses). A
// statement whose kept one is in use meanwhile (the same text, nested) is
// prepared for that use alone.
poStmt::poStmt(poStore* store, const char* sql) : store_(store) {
  auto it = store->prepared.find(sql);
  if (it != store->prepared.end() && it->second != nullptr) {
    st_ = it->second;
    it->second = nullptr;
    slot_ = &it->second;
    return;
  }
  // Seen by its address: another text at the same address is kept one run early.
  bool keep = it == store->prepared.end() && !store->ranOnce.insert(sql).second;
  if (sqlite3_prepare_v3(store->db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &st_, nullptr) !=
      SQLITE_OK) {
    poDbFail(store, "prepare");
    st_ = nullptr;
    return;
  }
  if (keep) slot_ = &store->prepared.emplace(sql, nullptr).first->second;
}

// A kept statement goes back reset, so that it holds no read of the store
// (a checkpoint would wait for it) and no bound values.
poStmt::~poStmt() {
  if (slot_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    *slot_ = st_;
  } else if (st_) {
    sqlite3_finalize(st_);
  }
}

int poPrepareWrites(poStore* store) {
  // The texts of the statements in the sweep at a write's start,
  // poCheckSeen, poNewOrigin, poNewBody, poItemWriter, poPutMessage,
  // poRecordSeen and poExpireSeen; one that differs is prepared when it
  // runs, as any other.
  static const char* const kWrites[] = {
      "SELECT next_file, EXISTS (SELECT 1 FROM gone_file) FROM identity WHERE id = 1",
      "SELECT digest FROM seen WHERE key = ? AND box = ?",
      "SELECT store, next_no FROM identity WHERE id = 1",
      "UPDATE identity SET next_no = next_no + 1 WHERE id = 1",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement on two lines
      ("INSERT INTO body(sender, subject, date, priority, status, origin) "
       "VALUES (?, ?, ?, ?, ?, ?)"),
      "INSERT INTO heading(body_id, seq, kind, addr) VALUES (?, ?, ?, ?)",
      "INSERT INTO item(body_id, seq, kind, name) VALUES (?, ?, ?, ?)",
      "INSERT INTO chunk(item_id, seq, data) VALUES (?, ?, ?)",
      "UPDATE item SET size = ?, sha256 = ? WHERE id = ?",
      "SELECT next_no FROM box WHERE id = ?",
      "UPDATE box SET next_no = next_no + 1 WHERE id = ?",
      "INSERT INTO message(box_id, no, body_id) VALUES (?, ?, ?)",
      "INSERT INTO envelope(message_id, seq, addr) VALUES (?, ?, ?)",
      "INSERT OR IGNORE INTO seen(key, box, digest, at) VALUES (?, ?, ?, ?)",
      "UPDATE seen SET at = ? WHERE key = ? AND box = ? AND digest = ?",
      "SELECT value FROM setting WHERE key = 'keep_days'",
      "DELETE FROM seen WHERE at < ?",
  };
  for (const char* sql : kWrites) {
    sqlite3_stmt*& st = store->prepared[sql];
    if (st != nullptr) continue;
    if (sqlite3_prepare_v3(store->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      st = nullptr;
      return poDbFail(store, "prepare");
    }
  }
  return poOK;
}

poStmt& poStmt::bind(int i, std::int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

poStmt& poStmt::bind(int i, const std::string& v) {
  if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

poStmt& poStmt::bindBlob(int i, const void* data, std::size_t n) {
  if (st_) sqlite3_bind_blob64(st_, i, data, n, SQLITE_STATIC);
  return *this;
}

int poStmt::step() {
  if (!st_) return SQLITE_ERROR;
  int rc = sqlite3_step(st_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) poDbFail(store_, "query");
  return rc;
}

std::int64_t poStmt::i64(int col) { return sqlite3_column_int64(st_, col); }

std::string poStmt::text(int col) {
  const unsigned char* t = sqlite3_column_text(st_, col);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
           : std::string();
}

const void* poStmt::blob(int col, std::size_t* n) {
  const void* p = sqlite3_column_blob(st_, col);
  *n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
  return p;
}

bool poStmt::isNull(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int poDbFail(poStore* store, const std::string& what) {
  return poFail(
      poFAILED, poKindOfSqlite(store->db, sqlite3_extended_errcode(store->db)),
      "database error in " + store->dir + " (" + what + "): " + sqlite3_errmsg(store->db));
}

// Mail is private: the post office's directory is its owner's alone, and
// so are the database and its WAL and shared-memory files (SQLite makes
// those with the database's own mode).
int makePrivateDir(const std::string& dir) {
  std::error_code ec;
  bool existed = std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return poFail(poFAILED, poKindOfErrno(ec.value()),
                  "cannot create directory " + dir + ": " + ec.message());
  }
  // A directory that was there and holds nothing is made private; one that
  // holds files of others is left as it is (the open refuses it if others can read it).
  if (!existed || std::filesystem::is_empty(dir, ec)) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      return poFailErrno(poFAILED, "cannot make " + dir + " private", errno);
    }
  }
  return poOK;
}

static std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A post office that others could read is refused, and the shared-memory
// file SQLite keeps beside the database is made private where an older
// program left it readable (the WAL likewise, where it is opened: openFile).
int checkPrivate(const std::string& dir, const struct stat* dirSt, const struct stat* dbSt) {
  const std::string paths[] = {dir, dir + "/" + poDB_NAME, dir + "/" + poITEMS_DIR};
  const struct stat* known[] = {dirSt, dbSt, nullptr};
  for (int i = 0; i < 3; ++i) {
    struct stat st {};
    if (known[i] != nullptr) st = *known[i];
    else if (::stat(paths[i].c_str(), &st) != 0) continue;
    if (st.st_mode & 077) {
      return poFail(poFAILED, poKind::openToOthers,
                    paths[i] + " has mode " + modeText(st.st_mode) +
                        ": others can read the post office (chmod go= it)");
    }
  }
  std::string shm = dir + "/" + poDB_NAME + "-shm";
  struct stat st {};
  if (::stat(shm.c_str(), &st) == 0 && (st.st_mode & 077)) ::chmod(shm.c_str(), 0600);
  return poOK;
}
