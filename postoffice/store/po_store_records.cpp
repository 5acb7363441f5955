// po_store_records - the identity of every body (its origin) and the
// exactly-once records with their keep time.
#include <ctime>

#include "po_base.h"
#include "po_hash.h"
#include "po_store_int.h"

// Gives bodies an identity text and keeps the records that tell a repeated delivery from a new
// one. poNewOrigin takes the store's id and next number and adds a random part; poOriginText joins
// them with dots and poParseOrigin takes them apart. For repeats, a caller asks poSeenBefore or
// poCheckSeen and then notes the copy with poRecordSeen. Fresh records also go into two sets on
// the open store, so that copies noted through it are not taken for repeats from an earlier run.
// Records last for the keep time, counted from when they were last seen, until poExpireSeen drops
// them.
std::string poOriginText(const poOrigin& o) {
  std::string text = o.store + "." + std::to_string(o.no);
  return o.random.empty() ? text : text + "." + o.random;
}

namespace {

// Capital digits are refused, so one value has one spelling and texts can be compared as they are.
bool lowerHex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Fills *o only when the whole text is valid; on false it is untouched.
bool poParseOrigin(const std::string& text, poOrigin* o) {
  std::size_t dot = text.find('.');
  if (dot != 32 || !lowerHex(text.substr(0, dot), 32)) return false;
  // "STOREID.N" (the older form, without a random part) or "STOREID.N.RANDOM".
  std::size_t dot2 = text.find('.', dot + 1);
  // Without a second dot, npos serves as the length and the number runs to the end. With dots at
  // 32 and 35 the length is 35 - 32 - 1 = 2, the characters at 33 and 34.
  std::string number = text.substr(dot + 1, dot2 == std::string::npos ? dot2 : dot2 - dot - 1);
  std::string random = dot2 == std::string::npos ? "" : text.substr(dot2 + 1);
  std::int64_t no = 0;
  // Writing the number out again refuses other spellings of it: "07" would parse as 7, but 7 is
  // written "7".
  if (!poParseCount(number, &no) || std::to_string(no) != number) return false;
  // The random part is hex, two digits to a byte.
  if (dot2 != std::string::npos && !lowerHex(random, 2 * poORIGIN_RANDOM_BYTES)) return false;
  o->store = text.substr(0, dot);
  o->no = no;
  o->random = random;
  return true;
}

int poStoreId(poStore* store, std::string* id) {
  poStmt q(store, "SELECT store FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFail(poFAILED, "the store in " + store->dir + " has no id");
  *id = q.text(0);
  return poOK;
}

// Hands out the number it reads and leaves the next one in the row: with next_no at 12 the origin
// gets 12 and the row goes to 13.
int poNewOrigin(poStore* store, poOrigin* o) {
  poStmt q(store, "SELECT store, next_no FROM identity WHERE id = 1");
  if (q.step() != SQLITE_ROW) return poFail(poFAILED, "the store in " + store->dir + " has no id");
  o->store = q.text(0);
  o->no = q.i64(1);
  // The number alone repeats when the store is a restored copy, and anyone
  // can guess the next; the random part is made here, once, and never again.
  if (!poRandomHex(poORIGIN_RANDOM_BYTES, &o->random))
    return poFail(poFAILED, "cannot read random bytes for the origin of a message");
  // The counter moves only once the random part is there, so a failed read of random bytes uses up
  // no number.
  poStmt up(store, "UPDATE identity SET next_no = next_no + 1 WHERE id = 1");
  return up.step() == SQLITE_DONE ? poOK : poFAILED;
}

// Feeds the headings and the number of items; the items themselves go in through poDigestItem.
// Another order or number of fields gives another digest for the same message. The origin is not
// part of it.
void poDigestHeadings(poSha256* h, const poHead& head, std::size_t items) {
  // Every field with its length, so that no two messages give one sequence.
  h->field(head.from);
  h->field(std::to_string(head.rcpts.size()));
  for (const poRecipient& r : head.rcpts) {
    h->field(r.kind);
    h->field(r.addr);
  }
  for (const std::string* v : {&head.subject, &head.date, &head.priority, &head.status})
    h->field(*v);
  h->field(std::to_string(items));
}

void poDigestItem(poSha256* h, const std::string& kind, const std::string& name,
                  std::int64_t size) {
  h->field(kind);
  h->field(name);
  h->field(std::to_string(size));
}

int poBodyOrigin(poStore* store, std::int64_t bodyId, std::string* origin) {
  poStmt q(store, "SELECT origin FROM body WHERE id = ?");
  if (q.bind(1, bodyId).step() != SQLITE_ROW) return poFail(poFAILED, "message body missing");
  *origin = q.text(0);
  return poOK;
}

// Outbox and hold are keyed by their kind alone, whatever their name; another kind "k" with the
// name "ann" gives "k:ann".
std::string poBoxKey(const poBox& box) {
  return box.kind == "outbox" || box.kind == "hold" ? box.kind : box.kind + ":" + box.name;
}

// Asks about key and box alone, whatever the digest; poCheckSeen also compares the contents.
int poSeenBefore(poStore* store, const std::string& key, const std::string& box, bool* seen) {
  *seen = false;
  // Recorded through this open store, so the row in the table is no sign of an earlier run.
  if (store->recorded.count({key, box})) return poOK;
  poStmt q(store, "SELECT digest FROM seen WHERE key = ? AND box = ?");
  int rc = q.bind(1, key).bind(2, box).step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return poFAILED;
  *seen = rc == SQLITE_ROW;
  return poOK;
}

int poCheckSeen(poStore* store, const std::string& key, const std::string& box,
                const std::string& digest, poSeen* seen) {
  *seen = poSeen::kNew;
  // A copy that this program recorded itself is one that its input carries twice.
  if (store->recordedContents.count({key, box, digest})) return poOK;
  poStmt q(store, "SELECT digest FROM seen WHERE key = ? AND box = ?");
  q.bind(1, key).bind(2, box);
  int rc;
  // A key and box may have several rows with different digests, so one that differs does not
  // settle it: with A and B stored and B asked for, the first row may set kOther and the next
  // turns it into kRepeat.
  while ((rc = q.step()) == SQLITE_ROW) {
    std::string had = q.text(0);
    // A record with an empty digest has no contents to compare and counts as a repeat of any.
    if (had == digest || had.empty()) {
      *seen = poSeen::kRepeat;
      return poOK;
    }
    *seen = poSeen::kOther;
  }
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

int poRecordSeen(poStore* store, const std::string& key, const std::string& box,
                 const std::string& digest) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  poStmt ins(store, "INSERT OR IGNORE INTO seen(key, box, digest, at) VALUES (?, ?, ?, ?)");
  ins.bind(1, key).bind(2, box).bind(3, digest).bind(4, now);
  if (ins.step() != SQLITE_DONE) return poFAILED;
  // One change means a new row, none means that the insert was ignored. Only new rows enter the
  // sets, so a record from an earlier run still counts as a repeat after its time is renewed.
  if (sqlite3_changes(store->db) == 1) {
    store->recorded.insert({key, box});
    store->recordedContents.insert({key, box, digest});
    return poOK;
  }
  // Seen again: the record lives on from now.
  poStmt up(store, "UPDATE seen SET at = ? WHERE key = ? AND box = ? AND digest = ?");
  up.bind(1, now).bind(2, key).bind(3, box).bind(4, digest);
  return up.step() == SQLITE_DONE ? poOK : poFAILED;
}

int poExpireSeen(poStore* store) {
  return poExpireSeenAt(store, static_cast<std::int64_t>(std::time(nullptr)));
}

// Takes the time as an argument, so the cut can be set apart from the clock. With 30 days kept, it
// lies 2592000 seconds before now, and a record of exactly that age stays.
int poExpireSeenAt(poStore* store, std::int64_t now) {
  std::int64_t days = 0;
  if (int rc = poKeepDays(store, &days)) return rc;
  std::int64_t before = now - days * 86400;
  poStmt del(store, "DELETE FROM seen WHERE at < ?");
  return del.bind(1, before).step() == SQLITE_DONE ? poOK : poFAILED;
}

// The default holds both when nothing is set and when the stored text does not parse as a count.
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
  // The upper bound is 3153600000 seconds, more than 32 bits hold with a sign, so the sum in
  // poExpireSeenAt needs its 64-bit type.
  if (days < 1 || days > 36500) return poFail(poFAILED, "the keep time must be 1 to 36500 days");
  poStmt up(store, "INSERT OR REPLACE INTO setting(key, value) VALUES ('keep_days', ?)");
  return up.bind(1, std::to_string(days)).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poCountSeen(poStore* store, std::int64_t* n) {
  poStmt q(store, "SELECT count(*) FROM seen");
  if (q.step() != SQLITE_ROW) return poFAILED;
  *n = q.i64(0);
  return poOK;
}

// No administrator set is poOK with an empty name, so a caller tells that from a failure by the
// return code.
int poAdministrator(poStore* store, std::string* user) {
  user->clear();
  poStmt q(store, "SELECT value FROM setting WHERE key = 'admin'");
  int rc = q.step();
  if (rc == SQLITE_ROW) *user = q.text(0);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? poOK : poFAILED;
}

// Looks the user up first, so an unknown name changes nothing, and stores the name that poFindUser
// gives back rather than the one typed.
int poSetAdministrator(poStore* store, const std::string& user) {
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(store, user, &canonical, &hash, &box))
    return poFail(poBAD_MAILBOX, poKind::notFound,
                  "no local user \"" + user + "\" in " + store->dir);
  poStmt up(store, "INSERT OR REPLACE INTO setting(key, value) VALUES ('admin', ?)");
  return up.bind(1, canonical).step() == SQLITE_DONE ? poOK : poFAILED;
}
