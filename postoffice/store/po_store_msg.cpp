// po_store_msg - bodies (headings and recipients) and the messages of the
// boxes that use them.
#include <cstdint>

#include "po_base.h"
#include "po_store_int.h"

// Keeps a message in two parts: a body row with its heading rows, and a message row per box that
// points at the body and has envelope rows of its own. A caller makes the body with poNewBody,
// hands its id to poPutMessage for a box, and reads it back by poGetMessage or poListMessages,
// which both fill in the rest through loadMessage and poGetHead. After poDeleteMessage,
// poDropBodyIfUnused removes a body that no message row uses. No transaction is begun here, so
// undoing the rows written before a failure is up to the caller.
int poNewBody(poStore* store, const poHead& head, std::int64_t* bodyId) {
  std::string origin = head.origin;
  // A head that already carries an origin keeps it; only an empty one takes a new number from the
  // store.
  if (origin.empty()) {
    poOrigin o;
    if (int rc = poNewOrigin(store, &o)) return rc;
    origin = poOriginText(o);
  }
  poStmt ins(store,
             "INSERT INTO body(sender, subject, date, priority, status, origin) "
             "VALUES (?, ?, ?, ?, ?, ?)");
  ins.bind(1, head.from).bind(2, head.subject).bind(3, head.date).bind(4, head.priority);
  // The body's id is read right after this insert, before a heading insert can change what
  // sqlite3_last_insert_rowid reports.
  if (ins.bind(5, head.status).bind(6, origin).step() != SQLITE_DONE) return poFAILED;
  *bodyId = sqlite3_last_insert_rowid(store->db);
  for (std::size_t i = 0; i < head.rcpts.size(); ++i) {
    poStmt one(store, "INSERT INTO heading(body_id, seq, kind, addr) VALUES (?, ?, ?, ?)");
    one.bind(1, *bodyId).bind(2, static_cast<std::int64_t>(i)).bind(3, head.rcpts[i].kind);
    if (one.bind(4, head.rcpts[i].addr).step() != SQLITE_DONE) return poFAILED;
  }
  return poOK;
}

// A missing body is a failure here, not an empty head. Recipients come back in seq order, which
// poNewBody numbered from 0.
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
  // The loop also ends on an error, so only SQLITE_DONE means that the list is whole.
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

// Needs id and bodyId set and an envelope still empty: addresses are appended to it, whereas
// poGetHead clears the recipients first.
static int loadMessage(poStore* store, poMessage* m) {
  if (int rc = poGetHead(store, m->bodyId, &m->head)) return rc;
  poStmt e(store, "SELECT addr FROM envelope WHERE message_id = ? ORDER BY seq");
  e.bind(1, m->id);
  int rc;
  while ((rc = e.step()) == SQLITE_ROW) m->envelope.push_back(e.text(0));
  return rc == SQLITE_DONE ? poOK : poFAILED;
}

// Collects the ids in a first pass and loads heads and envelopes in a second. The second pass runs
// over all of *out, so it must come in empty.
int poListMessages(poStore* store, std::int64_t boxId, std::int64_t limit,
                   std::vector<poMessage>* out) {
  poStmt q(store, "SELECT id, no, body_id FROM message WHERE box_id = ? ORDER BY no LIMIT ?");
  // A limit of 0 or less means no limit.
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

// No such message is poOK with *found false. A load that fails leaves *found true, so the return
// code has to be looked at first.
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

// The number comes from the box's own counter: with next_no at 7 the message gets 7 and the box
// goes to 8. Deleting message 7 later does not give its number out again.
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

// Has to run after the message row is deleted, or that row still counts as a use. With two
// messages on one body, the call after the first delete removes nothing and is still poOK.
int poDropBodyIfUnused(poStore* store, std::int64_t bodyId) {
  poStmt del(store,
             "DELETE FROM body WHERE id = ? AND NOT EXISTS "
             "(SELECT 1 FROM message WHERE body_id = ?)");
  return del.bind(1, bodyId).bind(2, bodyId).step() == SQLITE_DONE ? poOK : poFAILED;
}

int poMessageGone(poStore* store, std::int64_t messageId, bool* gone) {
  poStmt q(store, "SELECT 1 FROM message WHERE id = ?");
  int rc = q.bind(1, messageId).step();
  // An error leaves *gone as it was; only a finished query without a row says the message is gone.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return poFAILED;
  *gone = rc == SQLITE_DONE;
  return poOK;
}
