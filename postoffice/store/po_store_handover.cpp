// po_store_handover - the last failed hand-over of each message of the
// foreign outbox to the MTA, as poadmin submit met it.
#include "po_base.h"
#include "po_store_int.h"

int poGetHandOver(poStore* store, std::int64_t messageId, poHandOver* h, bool* found) {
  poStmt q(store, "SELECT at, reason, too_large FROM handover WHERE message_id = ?");
  int rc = q.bind(1, messageId).step();
  *found = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return poFAILED;
  if (*found) {
    h->at = q.i64(0);
    h->reason = q.text(1);
    h->tooLarge = q.i64(2);
  }
  return poOK;
}

int poSetHandOver(poStore* store, std::int64_t messageId, const poHandOver& h) {
  poStmt up(
      store,
      "INSERT OR REPLACE INTO handover(message_id, at, reason, too_large) VALUES (?, ?, ?, ?)");
  return up.bind(1, messageId).bind(2, h.at).bind(3, h.reason).bind(4, h.tooLarge).step() ==
                 SQLITE_DONE
             ? poOK
             : poFAILED;
}
