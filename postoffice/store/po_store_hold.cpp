// po_store_hold - damaged messages set aside into the hold box.
#include "po_store_hold.h"

#include <sys/stat.h>

#include <ctime>

#include "po_base.h"
#include "po_store_int.h"

namespace {

// An item as its message shows it: its file's name, or the text's place.
std::string itemName(const std::string& kind, const std::string& name, std::int64_t seq) {
  // Text items are counted from 0 in the store and shown from 1, so seq 0 becomes "text item 1".
  return kind == "file" ? "file item \"" + name + "\"" : "text item " + std::to_string(seq + 1);
}

// The notice that follows a message set aside: what it is, where it was,
// what is damaged and what the administrator can do.
std::string noticeText(poStore* store, const poBox& from, const poMessage& m,
                       const std::string& why, std::int64_t heldNo) {
  const std::string box = poBoxKey(from);
  const std::string held = std::to_string(heldNo);
  // The commands in the notice need a name that leads to the hold box even when a user is called
  // hold, hence poHoldName and not a fixed word.
  const std::string hold = poHoldName(store);
  return "Message " + std::to_string(m.no) + " of " + box + " at post office " + store->name +
         " is damaged and was set aside as message " + held + " of " + hold + ".\n" +
         "  from: " + m.head.from + "\n  subject: " + m.head.subject + "\n  date: " + m.head.date +
         "\n" + "What is damaged: " + why + ".\n" + "The other messages of " + box +
         " went on without it. With the item file mended (from a backup:\n" +
         "poadmin check finds nothing then), \"poadmin move DIR " + hold + " " + held + " " + box +
         "\" puts it back;\n\"poadmin delete DIR " + hold + " " + held + "\" removes it.\n";
}

}  // namespace

int poHoldBox(poStore* store, poBox* box) { return poOnlyBox(store, "hold", "hold box", box); }

// Mirrors the order in poFindBox, where plain "hold" goes to a user of that name first. With such
// a user the answer is "hold:", otherwise "hold"; a change to one function needs the same change
// in the other.
std::string poHoldName(poStore* store) {
  std::string canonical, hash;
  poBox user;
  return poFindUser(store, "hold", &canonical, &hash, &user) ? "hold:" : "hold";
}

// Reads every item to its end and drops the bytes, since the reading itself is what reports
// damage. The first failure ends the loop, and its code tells damage (poDAMAGED) from other
// errors.
int poVerifyBody(poStore* store, std::int64_t bodyId) {
  std::vector<poItem> items;
  if (int rc = poItems(store, bodyId, &items)) return rc;
  for (const poItem& it : items) {
    if (int rc = poReadItem(store, it.id, [](const char*, std::size_t) { return poOK; })) return rc;
  }
  return poOK;
}

int poMessageThere(poStore* store, std::int64_t messageId, bool* there) {
  poStmt q(store, "SELECT 1 FROM message WHERE id = ?");
  int rc = q.bind(1, messageId).step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return poFAILED;
  *there = rc == SQLITE_ROW;
  return poOK;
}

// Goes from the item noted in store->damage to its body, then to the first message in msgs that
// uses this body. The pointer leads into the caller's vector and lasts only as long as that is
// left unchanged; nullptr means that no listed message matches.
const poMessage* poDamagedMessage(poStore* store, const std::vector<poMessage>& msgs) {
  poStmt q(store, "SELECT body_id FROM item WHERE id = ?");
  if (q.bind(1, store->damage.itemId).step() != SQLITE_ROW) return nullptr;
  const std::int64_t bodyId = q.i64(0);
  for (const poMessage& m : msgs) {
    if (m.bodyId == bodyId) return &m;
  }
  return nullptr;
}

// Makes several dependent writes without a transaction of its own; poSetAsideDamaged puts one
// around them.
int poSetAside(poStore* store, const poBox& from, const poMessage& m, const std::string& why,
               std::int64_t* heldNo) {
  poBox hold;
  if (int rc = poHoldBox(store, &hold)) return rc;
  // The copy in the hold box first: the body stays while one message uses it.
  if (int rc = poPutMessage(store, hold.id, m.bodyId, m.envelope, heldNo)) return rc;
  // poPutMessage hands back the number within the box, while the held table refers to the
  // message's row id, so the id is looked up here.
  poStmt one(store, "SELECT id FROM message WHERE box_id = ? AND no = ?");
  if (one.bind(1, hold.id).bind(2, *heldNo).step() != SQLITE_ROW) return poFAILED;
  if (int rc = poDeleteMessage(store, m.id)) return rc;
  // The record keeps the old box and number, which the copy in the hold box no longer shows.
  // poListHeld reads them back.
  poStmt rec(store, "INSERT INTO held(message_id, box, no, why, at) VALUES (?, ?, ?, ?, ?)");
  rec.bind(1, one.i64(0)).bind(2, poBoxKey(from)).bind(3, m.no).bind(4, why);
  if (rec.bind(5, static_cast<std::int64_t>(std::time(nullptr))).step() != SQLITE_DONE)
    return poFAILED;
  poHead notice;
  notice.from = "post office " + store->name;
  notice.subject =
      "Set aside: message " + std::to_string(m.no) + " of " + poBoxKey(from) + " is damaged";
  notice.date = poNowDate();
  std::int64_t bodyId = 0;
  // The notice is a message with a body of its own, put in after the damaged one so that it
  // follows it. Its text quotes *heldNo, which is known only by now.
  if (int rc = poNewBody(store, notice, &bodyId)) return rc;
  const std::string text = noticeText(store, from, m, why, *heldNo);
  poItemWriter w;
  if (int rc = w.begin(store, bodyId, 0, "text", "")) return rc;
  if (int rc = w.write(text.data(), text.size())) return rc;
  if (int rc = w.finish()) return rc;
  std::int64_t noticeNo = 0;
  // The notice's own number is dropped; the caller gets that of the damaged message.
  return poPutMessage(store, hold.id, bodyId, {}, &noticeNo);
}

// With poOK, *heldNo tells the outcomes apart: 0 means that nothing was moved, any other value is
// the number in the hold box.
int poSetAsideDamaged(poStore* store, const poBox& from, const poMessage& m, std::int64_t* heldNo) {
  *heldNo = 0;
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  bool there = false;
  // The caller's copy of the message may be out of date, so its presence and its damage are both
  // checked again inside the transaction. A message that is gone or now reads well ends in poOK
  // with nothing written, hence without a commit.
  if (int rc = poMessageThere(store, m.id, &there)) return rc;
  if (!there) return poOK;
  int rc = poVerifyBody(store, m.bodyId);
  if (rc == poOK) return poOK;
  // Only damage moves a message. Any other failure to read goes back to the caller and leaves the
  // message where it is.
  if (rc != poDAMAGED) return rc;
  if (int r = poSetAside(store, from, m, store->damage.what, heldNo)) return r;
  return txn.commit();
}

std::string poSetAsideLine(poStore* store, const poBox& from, std::int64_t no,
                           const std::string& why, std::int64_t heldNo) {
  return "message " + std::to_string(no) + " of " + poBoxKey(from) + " is damaged (" + why +
         "): set aside as message " + std::to_string(heldNo) + " of " + poHoldName(store);
}

// The join drops records whose message is no longer in the store. The first number of an entry is
// the one in the hold box, the second the one in the old box.
int poListHeld(poStore* store, std::vector<poHeld>* out) {
  poStmt q(store,
           "SELECT m.no, h.box, h.no, h.why, h.at FROM held h JOIN message m ON m.id = "
           "h.message_id ORDER BY m.no");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    out->push_back({q.i64(0), q.text(1), q.i64(2), q.text(3), q.i64(4)});
  }
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

// Compares type and size of the item files without reading them, so changed bytes in a file of the
// right length go unnoticed here; poVerifyBody does read them. Items without a file and messages
// already in the hold box are left out.
int poFindDamagedFiles(poStore* store, std::vector<poDamaged>* out) {
  poStmt q(store,
           "SELECT b.kind, b.name, m.no, i.kind, i.name, i.seq, i.file, i.size FROM message m "
           "JOIN box b ON b.id = m.box_id JOIN item i ON i.body_id = m.body_id "
           "WHERE i.file IS NOT NULL AND b.kind != 'hold' ORDER BY b.id, m.no, i.seq");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    poBox box;
    box.kind = q.text(0);
    box.name = q.text(1);
    const std::string key = poBoxKey(box);
    const std::int64_t no = q.i64(2);
    // One entry per message is enough. The sorting keeps a message's items together, so a look at
    // the last entry suffices: if items 0 and 2 of message 4 are both missing, item 0 is reported
    // and item 2 skipped.
    if (!out->empty() && out->back().box == key && out->back().no == no) continue;
    const std::string shown = std::string(poITEMS_DIR) + "/" + q.text(6);
    struct stat st {};
    std::string what;
    // lstat looks at the link itself, where stat would follow it and report its target, so the
    // test for links below could never match.
    if (::lstat((store->dir + "/" + shown).c_str(), &st) != 0) what = "is missing";
    else if (S_ISLNK(st.st_mode)) what = "is a symbolic link";
    else if (!S_ISREG(st.st_mode)) what = "is not a regular file";
    else if (st.st_size != q.i64(7))
      what = "is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(q.i64(7));
    if (what.empty()) continue;
    out->push_back(
        {key, no, itemName(q.text(3), q.text(4), q.i64(5)) + ": its file " + shown + " " + what});
  }
  return rc == SQLITE_DONE ? poOK : poFAILED;
}
