// po_entries - poadmin's changes to the directory (see po_entries.h).
#include "po_entries.h"

#include <vector>

#include "po_base.h"
#include "po_boxes.h"
#include "po_lines.h"
#include "po_sysexits.h"

namespace {

// Removes a box with its directory entry (user or remote) and, with force,
// the mail in it; a box that holds mail is kept otherwise.
int removeEntry(poStore* store, const poBox& box, const std::string& what, bool force,
                long long* dropped) {
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(store, box.id, 0, &msgs)) return rc;
  // Without force a box with mail is refused here, before anything is deleted; an empty box passes
  // either way and leaves *dropped at 0.
  if (!msgs.empty() && !force) {
    return poFail(exDATAERR,
                  what + " holds " +
                      poPlural(static_cast<long long>(msgs.size()), "message", "messages") +
                      ": delete or move the mail first, or give --force");
  }
  for (const poMessage& m : msgs) {
    if (int rc = poDeleteMessage(store, m.id)) return rc;
  }
  *dropped = static_cast<long long>(msgs.size());
  // Reached only once each listed message has been deleted, so the box goes last; a failed delete
  // returns earlier and leaves it in place.
  return poRemoveBox(store, box);
}

}  // namespace

int poChangePassword(poStore* store, const std::string& name, const std::string& hash,
                     std::string* what) {
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  std::string canonical, old;
  poBox box;
  // The post office's own name is tried first, ignoring case, so a user of the same name would not
  // be reached through this function.
  if (poEqualNoCase(name, store->name)) {
    if (int rc = poSetPoPasswordHash(store, hash)) return rc;
    *what = "post office " + store->name;
  } else if (poFindUser(store, name, &canonical, &old, &box)) {
    if (int rc = poSetUserPasswordHash(store, canonical, hash)) return rc;
    *what = "user " + canonical + " of post office " + store->name;
  } else if (poFindRemote(store, name, &canonical, &box)) {
    // The remote lookup changes nothing: it only tells a name that has no password here
    // (exDATAERR) from one that is unknown (exNOINPUT).
    return poFail(exDATAERR, "remote post office " + canonical + " has no password here");
  } else {
    return poFail(exNOINPUT, "no user \"" + name + "\" at post office " + store->name);
  }
  return txn.commit();
}

int poRemoveEntry(poStore* store, const std::string& name, bool user, bool force,
                  std::string* canonical, long long* dropped) {
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  std::string hash;
  poBox box;
  // Only the chosen kind is searched, so a remote post office's name given with user set is
  // reported as not found. The hash is fetched but not used.
  bool found = user ? poFindUser(store, name, canonical, &hash, &box)
                    : poFindRemote(store, name, canonical, &box);
  if (!found) {
    return poFail(exNOINPUT, std::string(user ? "no user \"" : "no remote post office \"") + name +
                                 "\" at post office " + store->name);
  }
  std::string what = (user ? "the mailbox of " : "the queue of ") + *canonical;
  *dropped = 0;
  // *dropped is filled before the commit, so with force and three messages it is 3 even if the
  // commit then fails: it counts only when poOK is returned.
  if (int rc = removeEntry(store, box, what, force, dropped)) return rc;
  return txn.commit();
}
