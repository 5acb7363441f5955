// po_store_schema - the store's tables, the upgrades of an older store
// (each a step of its own, in place), and making and opening a store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "po_base.h"
#include "po_hash.h"
#include "po_store_int.h"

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
// Version 4: a record holds the digest of the contents it was made for, so
// one identity may hold records of several contents in one box. A record of
// an older store holds '' (contents unknown: a copy of that identity is a
// repeat, as it was when the record was made).
const char* kSchema4 = R"SQL(
CREATE TABLE seen_digest(key TEXT NOT NULL, box TEXT NOT NULL, digest TEXT NOT NULL,
                         at INTEGER NOT NULL, PRIMARY KEY(key, box, digest)) WITHOUT ROWID;
INSERT INTO seen_digest(key, box, digest, at) SELECT key, box, '', at FROM seen;
DROP TABLE seen;
ALTER TABLE seen_digest RENAME TO seen;
CREATE INDEX seen_at ON seen(at);
PRAGMA user_version = 4;
)SQL";

// Version 5: the last failed hand-over of a message of the foreign outbox
// to the MTA (poadmin submit), gone with its message.
const char* kSchema5 = R"SQL(
CREATE TABLE handover(message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
                      at INTEGER NOT NULL, reason TEXT NOT NULL,
                      too_large INTEGER NOT NULL DEFAULT 0);
PRAGMA user_version = 5;
)SQL";

// Version 6: each item keeps the SHA-256 of its bytes (32 bytes) beside its
// length, and its readers check both; the hold box (a new kind
// of box, so the box table is made anew with its rows) takes the messages
// set aside as damaged, each with its record in held. The digests of the
// items stored before are made by upgradeTo6.
const char* kSchema6 = R"SQL(
CREATE TABLE box_new(id INTEGER PRIMARY KEY,
                     kind TEXT NOT NULL CHECK(kind IN ('mailbox', 'queue', 'outbox', 'hold')),
                     name TEXT NOT NULL COLLATE NOCASE, next_no INTEGER NOT NULL DEFAULT 1,
                     UNIQUE(kind, name));
INSERT INTO box_new(id, kind, name, next_no) SELECT id, kind, name, next_no FROM box;
DROP TABLE box;
ALTER TABLE box_new RENAME TO box;
INSERT INTO box(kind, name) VALUES ('hold', '');
ALTER TABLE item ADD COLUMN sha256 BLOB;
CREATE TABLE held(message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
                  box TEXT NOT NULL, no INTEGER NOT NULL, why TEXT NOT NULL,
                  at INTEGER NOT NULL);
PRAGMA user_version = 6;
)SQL";
constexpr int kVersion = 6;

int userVersion(poStore* store, int* version);

// Brings a store of an older version up to kVersion (inside a poTxn): an
// older store gets its id now, and each of its bodies an origin; its items
// stay in their chunks.
int upgradeTo2(poStore* store);
int upgradeTo6(poStore* store);
int upgrade(poStore* store) {
  int version = 0;
  if (int rc = userVersion(store, &version)) return rc;
  if (version < 2) {
    if (int rc = upgradeTo2(store)) return rc;
  }
  if (version < 3) {
    if (int rc = execSql(store, kSchema3)) return rc;
  }
  if (version < 4) {
    if (int rc = execSql(store, kSchema4)) return rc;
  }
  if (version < 5) {
    if (int rc = execSql(store, kSchema5)) return rc;
  }
  if (version < 6) {
    if (int rc = upgradeTo6(store)) return rc;
  }
  return poOK;
}

// The box table is made anew while the rows that refer to it stay: foreign
// keys are off for the upgrade (see poOpenStore; a new store has no such
// rows) and checked before it commits. Each item stored before gets the
// digest of its bytes now, read once; an item whose file is missing or of
// another length already keeps none and is checked by its length alone.
int upgradeTo6(poStore* store) {
  if (int rc = execSql(store, kSchema6)) return rc;
  poStmt fk(store, "PRAGMA foreign_key_check");
  int fkRc = fk.step();
  if (fkRc == SQLITE_ROW)
    return poFail(poFAILED, poKind::badData, "the upgrade of " + store->dir + " broke a reference");
  if (fkRc != SQLITE_DONE) return poFAILED;
  std::vector<std::int64_t> ids;
  poStmt q(store, "SELECT id FROM item ORDER BY id");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) ids.push_back(q.i64(0));
  if (rc != SQLITE_DONE) return poFAILED;
  for (std::int64_t id : ids) {
    poSha256 sha;
    int r = poReadItem(store, id, [&sha](const char* p, std::size_t n) {
      sha.add(p, n);
      return poOK;
    });
    if (r == poDAMAGED) continue;
    if (r != poOK) return r;
    const std::string digest = digestBytes(sha.hex());
    poStmt up(store, "UPDATE item SET sha256 = ? WHERE id = ?");
    up.bindBlob(1, digest.data(), digest.size()).bind(2, id);
    if (up.step() != SQLITE_DONE) return poFAILED;
  }
  return poOK;
}

int upgradeTo2(poStore* store) {
  std::string id;
  // The store id: 16 bytes of the kernel's random source as 32 lowercase hex characters.
  if (!poRandomHex(16, &id)) return poFail(poFAILED, "cannot read random bytes for the store id");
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
  if (int rc = execSql(&store, "PRAGMA journal_mode = WAL")) return rc;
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
  struct stat dbSt {};
  if (::stat(path.c_str(), &dbSt) != 0) {
    return poFail(poBAD_PATH, "\"" + dir + "\" holds no post office");
  }
  if (int rc = checkPrivate(dir, &st, &dbSt)) return rc;
  if (int rc = openDb(store, dir, SQLITE_OPEN_READWRITE)) return rc;
  const unsigned wals = walOpens();
  int version = 0;
  {
    // The name and the version in one read (the version read while the
    // name's statement still holds it); done with before an upgrade, which
    // may drop a table.
    poStmt q(store, "SELECT name FROM postoffice WHERE id = 1");
    if (q.step() != SQLITE_ROW) return poFail(poBAD_PATH, "\"" + dir + "\" holds no post office");
    store->name = q.text(0);
    if (int rc = userVersion(store, &version)) return rc;
  }
  // A store in WAL mode opened its WAL at that read.
  if (walOpens() == wals) {
    if (int rc = execSql(store, "PRAGMA journal_mode = WAL")) return rc;
  }
  startKeeper(dir);
  if (version > kVersion) {
    return poFail(poFAILED, "the post office in " + dir + " is of a newer version (" +
                                std::to_string(version) + ")");
  }
  if (version < kVersion) {
    // Off outside a transaction only; on again whatever the upgrade gave.
    if (int rc = execSql(store, "PRAGMA foreign_keys = OFF")) return rc;
    int rc = poOK;
    {
      poTxn txn(store);
      rc = txn.begin();
      if (rc == poOK) rc = upgrade(store);
      if (rc == poOK) rc = txn.commit();
    }
    if (int on = execSql(store, "PRAGMA foreign_keys = ON")) return rc ? rc : on;
    if (rc) return rc;
  }
  store->itemFiles = true;
  return poOK;
}
