// po_store_dir - the directory: the post office's and its users' passwords,
// local users with their mailboxes, remote post offices with their queues,
// and the boxes by name.
#include "po_base.h"
#include "po_hash.h"
#include "po_store_hold.h"
#include "po_store_int.h"

// A hash of an older form is replaced once the password is known right: one
// statement, so inside a caller's transaction it is part of it, and outside
// it is one of its own. It changes nothing when the hash changed meanwhile.
static int checkAndRewrite(poStore* store, const char* update, const std::string& key,
                           const std::string& stored, const std::string& pw) {
  // The password is checked before the form of the hash, so a wrong one leaves the stored hash as
  // it is, old form or not.
  if (!poCheckPasswordHash(pw, stored)) return poBAD_PASSWORD;
  if (poHashIsCurrent(stored)) return poOK;
  std::string hash = poHashPassword(pw);
  // An empty string from poHashPassword means failure. Stopping here keeps it out of the table,
  // though the password itself was right.
  if (hash.empty()) return poFail(poFAILED, "cannot read random bytes for the password salt");
  poStmt up(store, update);
  // An UPDATE that matches no row still ends in SQLITE_DONE. When the stored hash changed
  // meanwhile the result is therefore poOK: the password fitted the hash that was read.
  return up.bind(1, hash).bind(2, key).bind(3, stored).step() == SQLITE_DONE ? poOK : poFAILED;
}

// The row is read by its id but rewritten by name, because checkAndRewrite binds its key as text.
int poVerifyPoPassword(poStore* store, const std::string& pw) {
  poStmt q(store, "SELECT pwhash FROM postoffice WHERE id = 1");
  int rc = q.step();
  // SQLITE_DONE on the first step means that the query ran and found no row, which is told apart
  // from a failing database below.
  if (rc == SQLITE_DONE) return poFail(poFAILED, "\"" + store->dir + "\" holds no post office");
  if (rc != SQLITE_ROW) return poFAILED;
  return checkAndRewrite(store, "UPDATE postoffice SET pwhash = ? WHERE name = ? AND pwhash = ?",
                         store->name, q.text(0), pw);
}

// The caller has read the hash already, as poFindUser returns it. That hash decides the check and
// also guards the rewrite, so it must be passed unchanged.
int poVerifyUserPassword(poStore* store, const std::string& user, const std::string& hash,
                         const std::string& pw) {
  return checkAndRewrite(store, "UPDATE user SET pwhash = ? WHERE name = ? AND pwhash = ?", user,
                         hash, pw);
}

// The box row comes before its user or remote row, which stores the id in box_id. The id is that
// of the connection's last insert, so it has to be fetched before another one runs.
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
  // The post office's own name is compared in code, the others by their tables. The outputs of
  // both lookups are thrown away; what counts is whether a row was found.
  if (poEqualNoCase(name, store->name) || poFindUser(store, name, &canonical, &hash, &box) ||
      poFindRemote(store, name, &canonical, &box)) {
    return poFail(poFAILED, poKind::exists,
                  "the name \"" + name + "\" is in the directory already");
  }
  return poOK;
}

int poAddUser(poStore* store, const std::string& name, const std::string& pw) {
  // poOK is zero, so this form of if leaves at the first failure and passes its code on.
  if (int rc = checkNameFree(store, name)) return rc;
  // Hashing comes before the first insert, so a failure to get a salt leaves no box row without a
  // user. No transaction is opened here: the two inserts are one unit only inside a transaction of
  // the caller's.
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

// The outputs are written only when a row is found; with false they keep what they held. The
// canonical name is the spelling stored in the row, and the box carries it too, whatever spelling
// the caller used.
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

// Takes the first row without any ordering, so it suits kinds that have a single box, such as
// outbox and hold. Such a box has no name of its own; the argument what serves the error text
// alone.
int poOnlyBox(poStore* store, const char* kind, const char* what, poBox* box) {
  poStmt q(store, "SELECT id FROM box WHERE kind = ?");
  if (q.bind(1, std::string(kind)).step() != SQLITE_ROW)
    return poFail(poFAILED, "the store in " + store->dir + " has no " + what);
  box->id = q.i64(0);
  box->kind = kind;
  box->name = "";
  return poOK;
}

int poOutbox(poStore* store, poBox* box) { return poOnlyBox(store, "outbox", "outbox", box); }

int poFindBox(poStore* store, const std::string& boxName, poBox* box) {
  std::string canonical, hash;
  // The outbox is tried before the users, so a user of that name is reached as "mailbox:outbox",
  // which fails this test and is cut to "outbox" further down.
  if (poEqualNoCase(boxName, "outbox")) return poOutbox(store, box);
  if (poEqualNoCase(boxName, "hold:")) return poHoldBox(store, box);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. "queue:north" is looked up as "north"; when there is no such remote the search ends here
  // and does not go on to the users.
  if (boxName.rfind("queue:", 0) == 0) {
    if (poFindRemote(store, boxName.substr(6), &canonical, box)) return poOK;
    return poFail(poBAD_MAILBOX, "no remote post office \"" + boxName.substr(6) + "\"");
  }
  // "mailbox:ann" and plain "ann" both look for the user "ann".
  std::string user = boxName.rfind("mailbox:", 0) == 0 ? boxName.substr(8) : boxName;
  if (poFindUser(store, user, &canonical, &hash, box)) return poOK;
  // A user named hold (made by hand before the store had its hold box)
  // keeps the name; the hold box is then "hold:".
  if (poEqualNoCase(boxName, "hold")) return poHoldBox(store, box);
  return poFail(poBAD_MAILBOX, "no mailbox \"" + user + "\"");
}

// Rows are appended to what the vector holds already. If a step fails midway, the rows read so far
// stay in it and the result is poFAILED.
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

// Takes a finished hash, not a password, and replaces the old one without comparing it, unlike
// checkAndRewrite.
int poSetPoPasswordHash(poStore* store, const std::string& hash) {
  poStmt up(store, "UPDATE postoffice SET pwhash = ? WHERE id = 1");
  return up.bind(1, hash).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poSetUserPasswordHash(poStore* store, const std::string& user, const std::string& hash) {
  poStmt up(store, "UPDATE user SET pwhash = ? WHERE name = ?");
  return up.bind(1, hash).bind(2, user).step() == SQLITE_DONE ? poOK : poFAILED;
}

// Meant for the box of a user or a remote: every kind but "mailbox" is looked for among the
// remotes, and the box row is deleted even when no entry matched. The entry goes first, so a
// failure in between leaves no entry that points to a missing box.
int poRemoveBox(poStore* store, const poBox& box) {
  poStmt entry(store, box.kind == "mailbox" ? "DELETE FROM user WHERE box_id = ?"
                                            : "DELETE FROM remote WHERE box_id = ?");
  if (entry.bind(1, box.id).step() != SQLITE_DONE) return poFAILED;
  poStmt drop(store, "DELETE FROM box WHERE id = ?");
  return drop.bind(1, box.id).step() == SQLITE_DONE ? poOK : poFAILED;
}
