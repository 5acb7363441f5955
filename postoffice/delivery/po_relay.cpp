// po_relay - poadmin relay: the foreign outbox of a post office carried
// into the mailboxes that a network map names for its addresses, each copy
// safe in its target before the message leaves the outbox.
#include "po_relay.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "po_base.h"
#include "po_files.h"
#include "po_once.h"
#include "po_route.h"
#include "po_store_hold.h"
#include "po_sysexits.h"

int poReadNetworkMap(const std::string& path, std::vector<poRoute>* routes) {
  poMapError e;
  if (poReadMap(path, false, routes, &e) == poOK) return poOK;
  switch (e.what) {
    case poMapError::cannotOpen:
      return poFail(exCONFIG, poKindOfErrno(e.error),
                    "cannot read network map " + path + ": " + std::strerror(e.error));
    case poMapError::badLine:
      return poFail(exCONFIG, "network map " + path + ", line " + std::to_string(e.line) +
                                  ": expected FOREIGN-ADDRESS POST-OFFICE-DIR MAILBOX");
    case poMapError::none:
    case poMapError::cannotRead: break;
  }
  return poFail(exCONFIG, "cannot read network map " + path);
}

std::vector<std::string> poRelayDirs(const std::vector<poRoute>& routes) {
  std::vector<std::string> dirs;
  for (const poRoute& r : routes) {
    if (std::find(dirs.begin(), dirs.end(), r.dir) == dirs.end()) dirs.push_back(r.dir);
  }
  return dirs;
}

namespace {

// Copies one message whole into the target's mailbox, in one transaction
// there, with its record: a message the target took before (the relay was
// stopped before it left the outbox) is not stored again.
int relayInto(poStore* src, const poMessage& m, const poRoute& r,
              const std::vector<std::string>& addrs) {
  poStore dst;
  if (int rc = poCheckOwner(r.dir)) return rc;
  if (int rc = poOpenStore(r.dir, &dst)) return rc;
  poTxn txn(&dst);
  if (int rc = txn.begin()) return rc;
  if (int rc = poExpireSeen(&dst)) return rc;
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(&dst, r.mailbox, &canonical, &hash, &box)) {
    return poFail(exCONFIG, "no mailbox \"" + r.mailbox + "\" at the post office in " + r.dir);
  }
  // The copy is made whole, so the digest of the source is the digest of the copy.
  std::string digest;
  if (int rc = poBodyDigest(src, m.bodyId, &digest)) return rc;
  poSeen seen = poSeen::kNew;
  if (int rc = poCheckSeen(&dst, m.head.origin, poBoxKey(box), digest, &seen)) return rc;
  if (int rc = poRecordSeen(&dst, m.head.origin, poBoxKey(box), digest)) return rc;
  if (seen == poSeen::kRepeat) return txn.commit();
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(&dst, m.head, &bodyId)) return rc;
  std::vector<poItem> items;
  if (int rc = poItems(src, m.bodyId, &items)) return rc;
  int seq = 0;
  for (const poItem& it : items) {
    poItemWriter w;
    if (int rc = w.begin(&dst, bodyId, seq++, it.kind, it.name)) return rc;
    if (int rc = poCopyItemInto(src, it.id, &w)) return rc;
    if (int c = w.finish()) return c;
  }
  std::int64_t no = 0;
  if (int rc = poPutMessage(&dst, box.id, bodyId, addrs, &no)) return rc;
  if (seen == poSeen::kOther) {
    if (int rc = poTellSameIdentity(&dst, "poadmin", m.head.origin, poBoxKey(box), no)) return rc;
  }
  return txn.commit();
}

// Tells of each remote post office of src whose foreign address no route
// names: mail that its gateway sends there has nowhere to go.
int warnUnroutedRemotes(poStore* src, const std::vector<poRoute>& routes) {
  std::vector<poRemote> remotes;
  if (int rc = poListRemotes(src, &remotes)) return rc;
  for (const poRemote& r : remotes) {
    std::size_t colon = r.addr.find(':');
    std::string addr = poTrim(colon == std::string::npos ? r.addr : r.addr.substr(colon + 1));
    if (addr.find('@') == std::string::npos || poFindRoute(routes, addr)) continue;
    poErrorLine("poadmin", "warning: remote post office " + r.name + " of " + src->dir + " (" +
                               addr +
                               ") is in no route of the map: mail for it stays in the outbox");
  }
  return poOK;
}

// A message of the outbox whose item does not match its row: checked again
// under the write lock (the relay reads without it), then set aside into
// the hold box with a notice, and told of in one line; the relay goes on.
int setAsideFromOutbox(poStore* src, const poBox& outbox, const poMessage& m) {
  std::int64_t heldNo = 0;
  if (int rc = poSetAsideDamaged(src, outbox, m, &heldNo)) return rc;
  if (heldNo == 0) {
    return poFail(exTEMPFAIL, "message " + std::to_string(m.no) + " of the outbox of " + src->dir +
                                  " changed while it was read: relay again");
  }
  poErrorLine("poadmin", poSetAsideLine(src, outbox, m.no, src->damage.what, heldNo) +
                             " of the post office in " + src->dir);
  return poOK;
}

}  // namespace

int poRelayOutbox(const std::string& dir, const std::vector<poRoute>& routes, int* moved, int* left,
                  int* held) {
  poStore src;
  if (int rc = poCheckOwner(dir)) return rc;
  if (int rc = poOpenStore(dir, &src)) return rc;
  if (int rc = warnUnroutedRemotes(&src, routes)) return rc;
  poBox outbox;
  if (int rc = poOutbox(&src, &outbox)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&src, outbox.id, 0, &msgs)) return rc;
  for (const poMessage& m : msgs) {
    std::vector<std::string> addrs = m.envelope.empty() ? poAddresses(m.head) : m.envelope;
    // One copy per target mailbox, its envelope the addresses that lead there.
    std::vector<std::pair<const poRoute*, std::vector<std::string>>> plan;
    bool routed = true;
    for (const std::string& addr : addrs) {
      const poRoute* r = poFindRoute(routes, addr);
      if (!r) {
        poErrorLine("poadmin", "no route for \"" + addr + "\" (message " + std::to_string(m.no) +
                                   " stays in the outbox of " + dir + ")");
        routed = false;
        continue;
      }
      auto same = std::find_if(plan.begin(), plan.end(), [r](const auto& p) {
        return p.first->dir == r->dir && poEqualNoCase(p.first->mailbox, r->mailbox);
      });
      if (same == plan.end()) plan.push_back({r, {addr}});
      else same->second.push_back(addr);
    }
    if (!routed) {
      ++*left;
      continue;
    }
    // The copies are safe in their targets before the message leaves the
    // outbox; a target that took it before takes it no second time.
    int rc = poOK;
    for (const auto& [r, to] : plan) {
      if ((rc = relayInto(&src, m, *r, to))) break;
    }
    if (rc == poDAMAGED) {
      if (int s = setAsideFromOutbox(&src, outbox, m)) return s;
      ++*held;
      continue;
    }
    if (rc) return rc;
    poTxn txn(&src);
    if (int rc = txn.begin()) return rc;
    if (int rc = poDeleteMessage(&src, m.id)) return rc;
    if (int rc = txn.commit()) return rc;
    ++*moved;
  }
  return poOK;
}
