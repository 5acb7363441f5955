// po_store - the SQLite mail store.
#include "po_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "po_base.h"
#include "po_files.h"
#include "po_hash.h"

namespace {

const char* kSchema = R"SQL(
CREATE TABLE postoffice(id INTEGER PRIMARY KEY CHECK(id = 1), name TEXT NOT NULL,
                        pwhash TEXT NOT NULL);
CREATE TABLE box(id INTEGER PRIMARY KEY,
                 kind TEXT NOT NULL CHECK(kind IN ('mailbox', 'queue', 'outbox')),
                 name TEXT NOT NULL COLLATE NOCASE, next_no INTEGER NOT NULL DEFAULT 1,
                 UNIQUE(kind, name));
CREATE TABLE user(name TEXT PRIMARY KEY COLLATE NOCASE, pwhash TEXT NOT NULL,
                  box_id INTEGER NOT NULL UNIQUE REFERENCES box(id));
CREATE TABLE remote(name TEXT PRIMARY KEY COLLATE NOCASE, addr TEXT NOT NULL,
                    cmts TEXT NOT NULL DEFAULT '', locn TEXT NOT NULL DEFAULT '',
                    box_id INTEGER NOT NULL UNIQUE REFERENCES box(id));
CREATE TABLE body(id INTEGER PRIMARY KEY, sender TEXT NOT NULL, subject TEXT NOT NULL,
                  date TEXT NOT NULL, priority TEXT NOT NULL, status TEXT NOT NULL);
CREATE TABLE heading(body_id INTEGER NOT NULL REFERENCES body(id) ON DELETE CASCADE,
                     seq INTEGER NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('to', 'cc', 'bcc')),
                     addr TEXT NOT NULL, PRIMARY KEY(body_id, seq));
CREATE TABLE item(id INTEGER PRIMARY KEY,
                  body_id INTEGER NOT NULL REFERENCES body(id) ON DELETE CASCADE,
                  seq INTEGER NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('text', 'file')),
                  name TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, UNIQUE(body_id, seq));
CREATE TABLE chunk(item_id INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
                   seq INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(item_id, seq));
CREATE TABLE message(id INTEGER PRIMARY KEY, box_id INTEGER NOT NULL REFERENCES box(id),
                     no INTEGER NOT NULL, body_id INTEGER NOT NULL REFERENCES body(id),
                     UNIQUE(box_id, no));
CREATE INDEX message_body ON message(body_id);
CREATE TABLE envelope(message_id INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE,
                      seq INTEGER NOT NULL, addr TEXT NOT NULL, PRIMARY KEY(message_id, seq));
-- A body lives as long as one message uses it.
CREATE TRIGGER body_gc AFTER DELETE ON message BEGIN
  DELETE FROM body WHERE id = old.body_id
    AND NOT EXISTS (SELECT 1 FROM message WHERE body_id = old.body_id);
END;
INSERT INTO box(kind, name) VALUES ('outbox', '');
PRAGMA user_version = 1;
)SQL";

// Version 2: every body has an origin; the store has an id and an origin
// counter; exactly-once records and settings.
const char* kSchema2 = R"SQL(
ALTER TABLE body ADD COLUMN origin TEXT;
CREATE TABLE identity(id INTEGER PRIMARY KEY CHECK(id = 1), store TEXT NOT NULL,
                      next_no INTEGER NOT NULL);
CREATE TABLE setting(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE seen(key TEXT NOT NULL, box TEXT NOT NULL, at INTEGER NOT NULL,
                  PRIMARY KEY(key, box)) WITHOUT ROWID;
CREATE INDEX seen_at ON seen(at);
PRAGMA user_version = 2;
)SQL";

// Version 3: an item may be kept as a file (item.file, a number from the
// counter identity.next_file); the names of files whose rows were removed
// wait in gone_file until they are removed.
const char* kSchema3 = R"SQL(
ALTER TABLE item ADD COLUMN file TEXT;
ALTER TABLE identity ADD COLUMN next_file INTEGER NOT NULL DEFAULT 1;
CREATE TABLE gone_file(name TEXT NOT NULL);
CREATE TRIGGER item_file_gone AFTER DELETE ON item WHEN old.file IS NOT NULL BEGIN
  INSERT INTO gone_file(name) VALUES (old.file);
END;
PRAGMA user_version = 3;
)SQL";
constexpr int kVersion = 3;

}  // namespace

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

namespace {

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

// The WAL holds at most about this many pages before a commit checkpoints it.
constexpr int kWalCheckpointPages = 128;

// Connections whose last commit left kWalCheckpointPages or more in the WAL.
std::set<sqlite3*> walFull;

// Connections of poDeferSync: each commit costs no sync of its own, so the
// checkpoint's syncs (WAL, database, the WAL's header when it starts over)
// weigh more against it; they come once every few dozen messages (a program
// that opens the store with no other there reads at most that many frames).
constexpr int kDeferredCheckpointPages = 512;

int walHook(void* deferred, sqlite3* db, const char*, int pages) {
  if (pages >= (deferred != nullptr ? kDeferredCheckpointPages : kWalCheckpointPages))
    walFull.insert(db);
  return SQLITE_OK;
}

// After a commit that filled the WAL: copy it into the database (WAL synced
// first, then the database), then start the WAL over in place with a commit
// of one unchanged page. A WAL emptied by truncation would grow again with
// every commit, and a commit that grows a file waits for the file system's
// journal; one written over in place is the WAL's own sync alone. The next
// program then reads one frame at its start, not the old ones (a program
// that opens the store reads every frame the WAL holds). It never waits:
// with another program still reading, the next commit tries again.
void checkpoint(sqlite3* db) {
  if (walFull.erase(db) == 0) return;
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
// Each program is one short connection. Closing it does not checkpoint: a
// commit is durable once its WAL frames are synced (synchronous = FULL), so
// copying them into the database file at every close, syncing that and
// deleting the WAL only to create and sync a new one at the next start
// protects nothing; checkpoint() does that work once every few runs.
int configure(poStore* store) {
  sqlite3_busy_timeout(store->db, 60000);
  sqlite3_db_config(store->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int rc = execSql(store,
                   "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; "
                   "PRAGMA cache_size = -512; PRAGMA journal_mode = WAL; "
                   "PRAGMA journal_size_limit = 4194304; PRAGMA secure_delete = OFF; "
                   "PRAGMA temp_store = MEMORY;");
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
// that one point.
sqlite3_vfs* systemVfs = nullptr;

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  bool wal = (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name != nullptr;
  if (wal && ::access(name, F_OK) == 0) {
    int rc = systemVfs->xOpen(systemVfs, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
    if (rc == SQLITE_OK) return rc;  // else gone meanwhile: created as below
  }
  int rc = systemVfs->xOpen(systemVfs, name, file, flags, outFlags);
  if (rc == SQLITE_OK && wal && poSyncDir(poDirOf(name)) != poOK) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_IOERR_DIR_FSYNC;
  }
  return rc;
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
    vfs = *systemVfs;
    vfs.pNext = nullptr;
    vfs.zName = "po-store";
    vfs.xOpen = openFile;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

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

int userVersion(poStore* store, int* version);

// 16 bytes of the kernel's random source as 32 lowercase hex characters.
bool randomId(std::string* id) {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  id->clear();
  for (unsigned char c : b) {
    id->push_back(digits[c >> 4]);
    id->push_back(digits[c & 15]);
  }
  return true;
}

// Brings a store of an older version up to kVersion (inside a poTxn): an
// older store gets its id now, and each of its bodies an origin; its items
// stay in their chunks.
int upgradeTo2(poStore* store);
int upgrade(poStore* store) {
  int version = 0;
  if (int rc = userVersion(store, &version)) return rc;
  if (version < 2) {
    if (int rc = upgradeTo2(store)) return rc;
  }
  if (version < 3) {
    if (int rc = execSql(store, kSchema3)) return rc;
  }
  return poOK;
}

int upgradeTo2(poStore* store) {
  std::string id;
  if (!randomId(&id)) return poFail(poFAILED, "cannot read random bytes for the store id");
  if (int rc = execSql(store, kSchema2)) return rc;
  poStmt ins(store, "INSERT INTO identity(id, store, next_no) VALUES (1, ?, 1)");
  if (ins.bind(1, id).step() != SQLITE_DONE) return poFAILED;
  poStmt bodies(store, "UPDATE body SET origin = ? || '.' || id");
  if (bodies.bind(1, id).step() != SQLITE_DONE) return poFAILED;
  poStmt next(store, "UPDATE identity SET next_no = (SELECT coalesce(max(id), 0) + 1 FROM body)");
  return next.step() == SQLITE_DONE ? poOK : poFAILED;
}

int userVersion(poStore* store, int* version) {
  poStmt q(store, "PRAGMA user_version");
  if (q.step() != SQLITE_ROW) return poFAILED;
  *version = static_cast<int>(q.i64(0));
  return poOK;
}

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

}  // namespace

poStore::~poStore() {
  if (db) {
    for (auto& p : prepared) sqlite3_finalize(p.second);
    checkpoint(db);  // after a commit outside poTxn
    sqlite3_close_v2(db);
  }
}

poTxn::~poTxn() { rollback(); }

int poTxn::begin(bool immediate) {
  if (int rc = execSql(store_, immediate ? "BEGIN IMMEDIATE" : "BEGIN")) return rc;
  open_ = true;
  dropNewFiles(store_, false);
  if (immediate && store_->itemFiles) {
    if (int rc = sweepItemFiles(store_)) return rc;
  }
  return poOK;
}

void poTxn::rollback() {
  if (!open_) return;
  sqlite3_exec(store_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
  dropNewFiles(store_, true);
}

int poTxn::commit() {
  // The new files are synced each; their names become durable here, before
  // the commit that names them.
  if (!store_->newFiles.empty() && poSyncDir(itemsDir(store_)) != poOK) return poFAILED;
  // A commit of poDeferSync is not durable yet: the files its removed rows
  // named are left to a later write.
  std::vector<std::string> gone;
  if (store_->filesGone && !store_->deferSync && goneNames(store_, &gone) != poOK) return poFAILED;
  if (int rc = execSql(store_, "COMMIT")) {
    dropNewFiles(store_, false);
    return rc;
  }
  open_ = false;
  dropNewFiles(store_, false);
  // Their rows are gone for good now; gone_file keeps the names until the
  // next write, in case this program ends before it gets here.
  for (const std::string& name : gone) removeItemFile(store_, name);
  if (!store_->deferSync) checkpoint(store_->db);
  return poOK;
}

int poDeferSync(poStore* store) {
  // NORMAL, not OFF: the WAL's header is still synced when the WAL starts
  // over, so that frames written over old ones can never be read as the
  // old WAL's after a crash, and checkpoints still sync.
  if (int rc = execSql(store, "PRAGMA synchronous = NORMAL")) return rc;
  store->deferSync = true;
  sqlite3_wal_hook(store->db, walHook, store);
  return poOK;
}

poStmt::poStmt(poStore* store, const char* sql) : store_(store) {
  if (!store->prepared.empty()) {
    auto it = store->prepared.find(sql);
    if (it != store->prepared.end() && it->second != nullptr) {
      st_ = it->second;
      it->second = nullptr;
      slot_ = &it->second;
      return;
    }
  }
  if (sqlite3_prepare_v2(store->db, sql, -1, &st_, nullptr) != SQLITE_OK) {
    poDbFail(store, "prepare");
    st_ = nullptr;
  }
}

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
  // poSeenBefore, poNewOrigin, poNewBody, poItemWriter, poPutMessage,
  // poRecordSeen and poExpireSeen; one that differs is prepared when it
  // runs, as any other.
  static const char* const kWrites[] = {
      "SELECT next_file, EXISTS (SELECT 1 FROM gone_file) FROM identity WHERE id = 1",
      "SELECT 1 FROM seen WHERE key = ? AND box = ?",
      "SELECT store, next_no FROM identity WHERE id = 1",
      "UPDATE identity SET next_no = next_no + 1 WHERE id = 1",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement on two lines
      "INSERT INTO body(sender, subject, date, priority, status, origin) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      "INSERT INTO heading(body_id, seq, kind, addr) VALUES (?, ?, ?, ?)",
      "INSERT INTO item(body_id, seq, kind, name) VALUES (?, ?, ?, ?)",
      "INSERT INTO chunk(item_id, seq, data) VALUES (?, ?, ?)",
      "UPDATE item SET size = ? WHERE id = ?",
      "SELECT next_no FROM box WHERE id = ?",
      "UPDATE box SET next_no = next_no + 1 WHERE id = ?",
      "INSERT INTO message(box_id, no, body_id) VALUES (?, ?, ?)",
      "INSERT INTO envelope(message_id, seq, addr) VALUES (?, ?, ?)",
      "INSERT OR IGNORE INTO seen(key, box, at) VALUES (?, ?, ?)",
      "UPDATE seen SET at = ? WHERE key = ? AND box = ?",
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

namespace {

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

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A post office that others could read is refused, and the files SQLite
// keeps beside the database are made private where an older program left
// them readable.
int checkPrivate(const std::string& dir) {
  for (const std::string& path : {dir, dir + "/" + poDB_NAME, dir + "/" + poITEMS_DIR}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_mode & 077) {
      return poFail(poFAILED, poKind::openToOthers,
                    path + " has mode " + modeText(st.st_mode) +
                        ": others can read the post office (chmod go= it)");
    }
  }
  for (const char* side : {"-wal", "-shm"}) {
    std::string path = dir + "/" + poDB_NAME + side;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) ::chmod(path.c_str(), 0600);
  }
  return poOK;
}

}  // namespace

int poCreateStore(const std::string& dir, const std::string& name, const std::string& pw) {
  if (int rc = makePrivateDir(dir)) return rc;
  std::string dbPath = dir + "/" + poDB_NAME;
  if (std::filesystem::exists(dbPath)) {
    return poFail(poFAILED, poKind::exists, dir + " holds a post office already");
  }
  if (int rc = checkPrivate(dir)) return rc;
  int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return poFailErrno(poFAILED, "cannot create " + dbPath, errno);
  ::close(fd);
  std::string hash = poHashPassword(pw);
  if (hash.empty()) return poFail(poFAILED, "cannot read random bytes for the password salt");
  poStore store;
  if (int rc = openDb(&store, dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  if (int rc = execSql(&store, kSchema)) return rc;
  if (int rc = upgrade(&store)) return rc;
  store.itemFiles = true;
  poStmt ins(&store, "INSERT INTO postoffice(id, name, pwhash) VALUES (1, ?, ?)");
  if (ins.bind(1, name).bind(2, hash).step() != SQLITE_DONE) return poFAILED;
  return txn.commit();
}

int poOpenStore(const std::string& dir, poStore* store) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return poFail(poBAD_PATH, "post-office directory \"" + dir + "\" does not exist");
  }
  std::string path = dir + "/" + poDB_NAME;
  if (::stat(path.c_str(), &st) != 0) {
    return poFail(poBAD_PATH, "\"" + dir + "\" holds no post office");
  }
  if (int rc = checkPrivate(dir)) return rc;
  if (int rc = openDb(store, dir, SQLITE_OPEN_READWRITE)) return rc;
  poStmt q(store, "SELECT name FROM postoffice WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFail(poBAD_PATH, "\"" + dir + "\" holds no post office");
  store->name = q.text(0);
  int version = 0;
  if (int rc = userVersion(store, &version)) return rc;
  if (version > kVersion) {
    return poFail(poFAILED, "the post office in " + dir + " is of a newer version (" +
                                std::to_string(version) + ")");
  }
  if (version < kVersion) {
    poTxn txn(store);
    if (int rc = txn.begin()) return rc;
    if (int rc = upgrade(store)) return rc;
    if (int rc = txn.commit()) return rc;
  }
  store->itemFiles = true;
  return poOK;
}

// A hash of an older form is replaced once the password is known right: one
// statement, so inside a caller's transaction it is part of it, and outside
// it is one of its own. It changes nothing when the hash changed meanwhile.
static int checkAndRewrite(poStore* store, const char* update, const std::string& key,
                           const std::string& stored, const std::string& pw) {
  if (!poCheckPasswordHash(pw, stored)) return poBAD_PASSWORD;
  if (poHashIsCurrent(stored)) return poOK;
  std::string hash = poHashPassword(pw);
  if (hash.empty()) return poFail(poFAILED, "cannot read random bytes for the password salt");
  poStmt up(store, update);
  return up.bind(1, hash).bind(2, key).bind(3, stored).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poVerifyPoPassword(poStore* store, const std::string& pw) {
  poStmt q(store, "SELECT pwhash FROM postoffice WHERE id = 1");
  int rc = q.step();
  if (rc == SQLITE_DONE) return poFail(poFAILED, "\"" + store->dir + "\" holds no post office");
  if (rc != SQLITE_ROW) return poFAILED;
  return checkAndRewrite(store, "UPDATE postoffice SET pwhash = ? WHERE name = ? AND pwhash = ?",
                         store->name, q.text(0), pw);
}

int poVerifyUserPassword(poStore* store, const std::string& user, const std::string& hash,
                         const std::string& pw) {
  return checkAndRewrite(store, "UPDATE user SET pwhash = ? WHERE name = ? AND pwhash = ?", user,
                         hash, pw);
}

static int addBox(poStore* store, const char* kind, const std::string& name, std::int64_t* id) {
  poStmt ins(store, "INSERT INTO box(kind, name) VALUES (?, ?)");
  if (ins.bind(1, std::string(kind)).bind(2, name).step() != SQLITE_DONE) return poFAILED;
  *id = sqlite3_last_insert_rowid(store->db);
  return poOK;
}

// A name is one entry of the directory: a user and a remote post office, or
// the post office itself, never share it (addresses would be ambiguous).
static int checkNameFree(poStore* store, const std::string& name) {
  std::string canonical, hash;
  poBox box;
  if (poEqualNoCase(name, store->name) || poFindUser(store, name, &canonical, &hash, &box) ||
      poFindRemote(store, name, &canonical, &box)) {
    return poFail(poFAILED, poKind::exists,
                  "the name \"" + name + "\" is in the directory already");
  }
  return poOK;
}

int poAddUser(poStore* store, const std::string& name, const std::string& pw) {
  if (int rc = checkNameFree(store, name)) return rc;
  std::string hash = poHashPassword(pw);
  if (hash.empty()) return poFail(poFAILED, "cannot read random bytes for the password salt");
  std::int64_t boxId = 0;
  if (int rc = addBox(store, "mailbox", name, &boxId)) return rc;
  poStmt ins(store, "INSERT INTO user(name, pwhash, box_id) VALUES (?, ?, ?)");
  return ins.bind(1, name).bind(2, hash).bind(3, boxId).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poAddRemote(poStore* store, const std::string& name, const std::string& addr,
                const std::string& cmts, const std::string& locn) {
  if (int rc = checkNameFree(store, name)) return rc;
  std::int64_t boxId = 0;
  if (int rc = addBox(store, "queue", name, &boxId)) return rc;
  poStmt ins(store, "INSERT INTO remote(name, addr, cmts, locn, box_id) VALUES (?, ?, ?, ?, ?)");
  ins.bind(1, name).bind(2, addr).bind(3, cmts).bind(4, locn).bind(5, boxId);
  return ins.step() == SQLITE_DONE ? poOK : poFAILED;
}

bool poFindUser(poStore* store, const std::string& name, std::string* canonical,
                std::string* pwHash, poBox* box) {
  poStmt q(store, "SELECT name, pwhash, box_id FROM user WHERE name = ?");
  if (q.bind(1, name).step() != SQLITE_ROW) return false;
  *canonical = q.text(0);
  *pwHash = q.text(1);
  box->id = q.i64(2);
  box->kind = "mailbox";
  box->name = *canonical;
  return true;
}

bool poFindRemote(poStore* store, const std::string& name, std::string* canonical, poBox* box) {
  poStmt q(store, "SELECT name, box_id FROM remote WHERE name = ?");
  if (q.bind(1, name).step() != SQLITE_ROW) return false;
  *canonical = q.text(0);
  box->id = q.i64(1);
  box->kind = "queue";
  box->name = *canonical;
  return true;
}

int poOutbox(poStore* store, poBox* box) {
  poStmt q(store, "SELECT id FROM box WHERE kind = 'outbox'");
  if (q.step() != SQLITE_ROW)
    return poFail(poFAILED, "the store in " + store->dir + " has no outbox");
  box->id = q.i64(0);
  box->kind = "outbox";
  box->name = "";
  return poOK;
}

int poFindBox(poStore* store, const std::string& boxName, poBox* box) {
  std::string canonical, hash;
  if (poEqualNoCase(boxName, "outbox")) return poOutbox(store, box);
  if (boxName.rfind("queue:", 0) == 0) {
    if (poFindRemote(store, boxName.substr(6), &canonical, box)) return poOK;
    return poFail(poBAD_MAILBOX, "no remote post office \"" + boxName.substr(6) + "\"");
  }
  std::string user = boxName.rfind("mailbox:", 0) == 0 ? boxName.substr(8) : boxName;
  if (poFindUser(store, user, &canonical, &hash, box)) return poOK;
  return poFail(poBAD_MAILBOX, "no mailbox \"" + user + "\"");
}

int poListRemotes(poStore* store, std::vector<poRemote>* out) {
  poStmt q(store, "SELECT name, addr, cmts, locn FROM remote ORDER BY name");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out->push_back({q.text(0), q.text(1), q.text(2), q.text(3)});
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

int poListUsers(poStore* store, std::vector<std::string>* out) {
  poStmt q(store, "SELECT name FROM user ORDER BY name");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out->push_back(q.text(0));
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

int poNewBody(poStore* store, const poHead& head, std::int64_t* bodyId) {
  std::string origin = head.origin;
  if (origin.empty()) {
    poOrigin o;
    if (int rc = poNewOrigin(store, &o)) return rc;
    origin = poOriginText(o);
  }
  poStmt ins(store,
             "INSERT INTO body(sender, subject, date, priority, status, origin) "
             "VALUES (?, ?, ?, ?, ?, ?)");
  ins.bind(1, head.from).bind(2, head.subject).bind(3, head.date).bind(4, head.priority);
  if (ins.bind(5, head.status).bind(6, origin).step() != SQLITE_DONE) return poFAILED;
  *bodyId = sqlite3_last_insert_rowid(store->db);
  for (std::size_t i = 0; i < head.rcpts.size(); ++i) {
    poStmt one(store, "INSERT INTO heading(body_id, seq, kind, addr) VALUES (?, ?, ?, ?)");
    one.bind(1, *bodyId).bind(2, static_cast<std::int64_t>(i)).bind(3, head.rcpts[i].kind);
    if (one.bind(4, head.rcpts[i].addr).step() != SQLITE_DONE) return poFAILED;
  }
  return poOK;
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
    if (int rc = poSyncDir(store_->dir)) return rc;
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
    while (rc == poOK && ::fdatasync(fd_) != 0) {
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

int poGetHead(poStore* store, std::int64_t bodyId, poHead* head) {
  poStmt q(store, "SELECT sender, subject, date, priority, status, origin FROM body WHERE id = ?");
  if (q.bind(1, bodyId).step() != SQLITE_ROW) return poFail(poFAILED, "message body missing");
  head->from = q.text(0);
  head->subject = q.text(1);
  head->date = q.text(2);
  head->priority = q.text(3);
  head->status = q.text(4);
  head->origin = q.text(5);
  head->rcpts.clear();
  poStmt h(store, "SELECT kind, addr FROM heading WHERE body_id = ? ORDER BY seq");
  h.bind(1, bodyId);
  int rc;
  while ((rc = h.step()) == SQLITE_ROW) head->rcpts.push_back({h.text(0), h.text(1)});
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

static int loadMessage(poStore* store, poMessage* m) {
  if (int rc = poGetHead(store, m->bodyId, &m->head)) return rc;
  poStmt e(store, "SELECT addr FROM envelope WHERE message_id = ? ORDER BY seq");
  e.bind(1, m->id);
  int rc;
  while ((rc = e.step()) == SQLITE_ROW) m->envelope.push_back(e.text(0));
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

int poListMessages(poStore* store, std::int64_t boxId, std::int64_t limit,
                   std::vector<poMessage>* out) {
  poStmt q(store, "SELECT id, no, body_id FROM message WHERE box_id = ? ORDER BY no LIMIT ?");
  q.bind(1, boxId).bind(2, limit > 0 ? limit : INT64_MAX);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    poMessage m;
    m.id = q.i64(0);
    m.no = q.i64(1);
    m.bodyId = q.i64(2);
    out->push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return poFAILED;
  for (poMessage& m : *out) {
    if (int s = loadMessage(store, &m)) return s;
  }
  return poOK;
}

int poGetMessage(poStore* store, std::int64_t boxId, std::int64_t no, poMessage* msg, bool* found) {
  *found = false;
  poStmt q(store, "SELECT id, no, body_id FROM message WHERE box_id = ? AND no = ?");
  int rc = q.bind(1, boxId).bind(2, no).step();
  if (rc == SQLITE_DONE) return poOK;
  if (rc != SQLITE_ROW) return poFAILED;
  msg->id = q.i64(0);
  msg->no = q.i64(1);
  msg->bodyId = q.i64(2);
  *found = true;
  return loadMessage(store, msg);
}

int poPutMessage(poStore* store, std::int64_t boxId, std::int64_t bodyId,
                 const std::vector<std::string>& envelope, std::int64_t* no) {
  poStmt q(store, "SELECT next_no FROM box WHERE id = ?");
  if (q.bind(1, boxId).step() != SQLITE_ROW) return poFail(poFAILED, "box missing");
  *no = q.i64(0);
  poStmt up(store, "UPDATE box SET next_no = next_no + 1 WHERE id = ?");
  if (up.bind(1, boxId).step() != SQLITE_DONE) return poFAILED;
  poStmt ins(store, "INSERT INTO message(box_id, no, body_id) VALUES (?, ?, ?)");
  if (ins.bind(1, boxId).bind(2, *no).bind(3, bodyId).step() != SQLITE_DONE) return poFAILED;
  std::int64_t msgId = sqlite3_last_insert_rowid(store->db);
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    poStmt e(store, "INSERT INTO envelope(message_id, seq, addr) VALUES (?, ?, ?)");
    e.bind(1, msgId).bind(2, static_cast<std::int64_t>(i)).bind(3, envelope[i]);
    if (e.step() != SQLITE_DONE) return poFAILED;
  }
  return poOK;
}

int poDeleteMessage(poStore* store, std::int64_t messageId) {
  poStmt del(store, "DELETE FROM message WHERE id = ?");
  return del.bind(1, messageId).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poDropBodyIfUnused(poStore* store, std::int64_t bodyId) {
  poStmt del(store,
             "DELETE FROM body WHERE id = ? AND NOT EXISTS "
             "(SELECT 1 FROM message WHERE body_id = ?)");
  return del.bind(1, bodyId).bind(2, bodyId).step() == SQLITE_DONE ? poOK : poFAILED;
}

std::string poOriginText(const poOrigin& o) { return o.store + "." + std::to_string(o.no); }

bool poParseOrigin(const std::string& text, poOrigin* o) {
  std::size_t dot = text.find('.');
  if (dot != 32) return false;
  for (std::size_t i = 0; i < dot; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::int64_t no = 0;
  if (!poParseCount(text.substr(dot + 1), &no) || std::to_string(no) != text.substr(dot + 1)) {
    return false;
  }
  o->store = text.substr(0, dot);
  o->no = no;
  return true;
}

int poStoreId(poStore* store, std::string* id) {
  poStmt q(store, "SELECT store FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFail(poFAILED, "the store in " + store->dir + " has no id");
  *id = q.text(0);
  return poOK;
}

int poNewOrigin(poStore* store, poOrigin* o) {
  poStmt q(store, "SELECT store, next_no FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFail(poFAILED, "the store in " + store->dir + " has no id");
  o->store = q.text(0);
  o->no = q.i64(1);
  poStmt up(store, "UPDATE identity SET next_no = next_no + 1 WHERE id = 1");
  return up.step() == SQLITE_DONE ? poOK : poFAILED;
}

int poBodyOrigin(poStore* store, std::int64_t bodyId, std::string* origin) {
  poStmt q(store, "SELECT origin FROM body WHERE id = ?");
  if (q.bind(1, bodyId).step() != SQLITE_ROW) return poFail(poFAILED, "message body missing");
  *origin = q.text(0);
  return poOK;
}

std::string poBoxKey(const poBox& box) {
  return box.kind == "outbox" ? std::string("outbox") : box.kind + ":" + box.name;
}

int poSeenBefore(poStore* store, const std::string& key, const std::string& box, bool* seen) {
  *seen = false;
  if (store->recorded.count({key, box})) return poOK;
  poStmt q(store, "SELECT 1 FROM seen WHERE key = ? AND box = ?");
  int rc = q.bind(1, key).bind(2, box).step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return poFAILED;
  *seen = rc == SQLITE_ROW;
  return poOK;
}

int poRecordSeen(poStore* store, const std::string& key, const std::string& box) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  poStmt ins(store, "INSERT OR IGNORE INTO seen(key, box, at) VALUES (?, ?, ?)");
  if (ins.bind(1, key).bind(2, box).bind(3, now).step() != SQLITE_DONE) return poFAILED;
  if (sqlite3_changes(store->db) == 1) {
    store->recorded.insert({key, box});
    return poOK;
  }
  // Seen again: the record lives on from now.
  poStmt up(store, "UPDATE seen SET at = ? WHERE key = ? AND box = ?");
  return up.bind(1, now).bind(2, key).bind(3, box).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poExpireSeen(poStore* store) {
  return poExpireSeenAt(store, static_cast<std::int64_t>(std::time(nullptr)));
}

int poExpireSeenAt(poStore* store, std::int64_t now) {
  std::int64_t days = 0;
  if (int rc = poKeepDays(store, &days)) return rc;
  std::int64_t before = now - days * 86400;
  poStmt del(store, "DELETE FROM seen WHERE at < ?");
  return del.bind(1, before).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poKeepDays(poStore* store, std::int64_t* days) {
  *days = poDEFAULT_KEEP_DAYS;
  poStmt q(store, "SELECT value FROM setting WHERE key = 'keep_days'");
  int rc = q.step();
  if (rc == SQLITE_DONE) return poOK;
  if (rc != SQLITE_ROW) return poFAILED;
  std::int64_t n = 0;
  if (poParseCount(q.text(0), &n)) *days = n;
  return poOK;
}

int poSetKeepDays(poStore* store, std::int64_t days) {
  if (days < 1 || days > 36500) return poFail(poFAILED, "the keep time must be 1 to 36500 days");
  poStmt up(store, "INSERT OR REPLACE INTO setting(key, value) VALUES ('keep_days', ?)");
  return up.bind(1, std::to_string(days)).step() == SQLITE_DONE ? poOK : poFAILED;
}
