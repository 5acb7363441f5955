// po_deliver - one message for one recipient into the post office that the
// map names (see po_deliver.h).
#include "po_deliver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "po_base.h"
#include "po_mime.h"
#include "po_once.h"
#include "po_sysexits.h"

namespace {

int fail(int code, const std::string& text, std::string* why) {
  *why = text;
  return code;
}

// Writes all of data to fd; false on failure.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The record key of a message: its origin when the Message-ID is one of
// ours (*origin set), else the Message-ID itself; "" when it has none.
std::string recordKey(const std::string& messageId, std::string* origin) {
  if (poWireOrigin(messageId, origin)) return *origin;
  return messageId.empty() ? "" : "mid:" + messageId;
}

// The store in dir, open with poDeferSync: the one kept from an earlier
// delivery, or a new one.
poStore* storeFor(poStores* stores, const std::string& dir) {
  auto it = stores->open.find(dir);
  if (it != stores->open.end()) {
    // The records of an earlier message of this program are no part of
    // this one: a second copy is a repeat as from any other program.
    it->second->recorded.clear();
    it->second->recordedContents.clear();
    return it->second.get();
  }
  auto store = std::make_unique<poStore>();
  if (poOpenStore(dir, store.get()) != poOK || poDeferSync(store.get()) != poOK) return nullptr;
  return (stores->open[dir] = std::move(store)).get();
}

int store(poStore* store, const poRoute& r, const std::string& rcpt, poWireIn& in,
          std::string* why) {
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(store, r.mailbox, &canonical, &hash, &box)) {
    return fail(exTEMPFAIL, "no mailbox \"" + r.mailbox + "\" at the post office in " + r.dir, why);
  }
  std::string origin;
  std::string key = recordKey(in.messageId, &origin);
  std::string boxName = poBoxKey(box);
  // Mail of our form keeps the origin it carries; other mail gets a new one.
  if (in.ours) in.head.origin = origin;
  // Everything that needs no lock is done before the lock: the statements
  // are prepared (the group commit maps its counters before it waits).
  if (poPrepareWrites(store) != poOK) return fail(exTEMPFAIL, poLastError(), why);
  poGroupCommit group;
  if (group.lock(store) != poOK) return fail(exTEMPFAIL, poLastError(), why);
  poTxn txn(store);
  if (txn.begin() != poOK) return fail(exTEMPFAIL, poLastError(), why);
  // Stored first: whether it is a repeat depends on its contents as well.
  std::int64_t bodyId = 0, no = 0;
  if (int rc = poStoreWire(store, in, &bodyId)) {
    return fail(rc == poBAD_WIRE ? exDATAERR : exTEMPFAIL, poLastError(), why);
  }
  std::string digest;
  poSeen seen = poSeen::kNew;
  if (!key.empty() && (poBodyDigest(store, bodyId, &digest) != poOK ||
                       poCheckSeen(store, key, boxName, digest, &seen) != poOK)) {
    return fail(exTEMPFAIL, poLastError(), why);
  }
  if (seen == poSeen::kRepeat) {
    // Stored by an earlier delivery of the same message, whose commit may
    // not be durable yet (it may have died before its sync).
    txn.rollback();
    return group.durable() == poOK ? 0 : fail(exTEMPFAIL, poLastError(), why);
  }
  // Another message under an identity that one had before: kept, and the
  // administrator told.
  if (poPutMessage(store, box.id, bodyId, {rcpt}, &no) != poOK ||
      (!key.empty() && poRecordSeen(store, key, boxName, digest) != poOK) ||
      (seen == poSeen::kOther &&
       poTellSameIdentity(store, "podeliver", key, boxName, no) != poOK) ||
      poExpireSeen(store) != poOK || txn.commit() != poOK) {
    return fail(exTEMPFAIL, poLastError().empty() ? "cannot store the message" : poLastError(),
                why);
  }
  return group.durable() == poOK ? 0 : fail(exTEMPFAIL, poLastError(), why);
}

}  // namespace

int poRouteOf(const std::string& path, const std::string& rcpt, poRoute* r, std::string* why) {
  std::vector<poRoute> routes;
  poMapError e;
  if (poReadMap(path, true, &routes, &e) != poOK) {
    if (e.what == poMapError::badLine) {
      return fail(exTEMPFAIL,
                  "map " + path + ", line " + std::to_string(e.line) +
                      ": expected ADDRESS POST-OFFICE-DIR MAILBOX CLIENT...",
                  why);
    }
    return fail(exTEMPFAIL, "cannot read the map " + path, why);
  }
  const poRoute* found = poFindRoute(routes, rcpt);
  if (found == nullptr) return fail(exNOUSER, "no mailbox for " + rcpt + " here", why);
  *r = *found;
  return 0;
}

bool poClientAllowed(const poRoute& r, const std::string& client) {
  for (const std::string& c : r.clients) {
    if (c == "any" || (c == "local" && client.empty()) || poEqualNoCase(c, client)) return true;
  }
  return false;
}

int poCheckRoute(const std::string& map, const std::string& rcpt, const std::string& client,
                 poRoute* r, std::string* why) {
  if (int rc = poRouteOf(map, rcpt, r, why)) return rc;
  if (!poClientAllowed(*r, client)) {
    return fail(
        exNOPERM,
        "mail for " + rcpt + " is not taken from " + (client.empty() ? "a local sender" : client),
        why);
  }
  return 0;
}

poSpool::~poSpool() { poSpoolClear(this); }

void poSpoolClear(poSpool* spool) {
  if (spool->fd >= 0) ::close(spool->fd);
  spool->fd = -1;
  spool->mail.clear();
}

bool poSpoolAdd(poSpool* spool, const char* data, std::size_t n) {
  if (spool->fd < 0 && spool->mail.size() + n <= poSpool::kInMemory) {
    spool->mail.append(data, n);
    return true;
  }
  if (spool->fd < 0) {
    spool->fd = ::open(spool->dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool->fd < 0) {
      std::string name = spool->dir + "/.po-mailXXXXXX";
      spool->fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (spool->fd < 0) return false;
      ::unlink(name.c_str());
    }
    if (!writeAll(spool->fd, spool->mail.data(), spool->mail.size())) return false;
    spool->mail.clear();
  }
  return writeAll(spool->fd, data, n);
}

int poDeliver(poStores* stores, const poRoute& r, const std::string& rcpt, const poSpool& mail,
              std::string* why) {
  poWireIn in;
  if (int rc = mail.fd >= 0 ? poReadWire(mail.fd, &in) : poReadWireText(mail.mail, &in)) {
    return fail(rc == poBAD_WIRE ? exDATAERR : exTEMPFAIL, poLastError(), why);
  }
  poStore* s = storeFor(stores, r.dir);
  if (s == nullptr) return fail(exTEMPFAIL, poLastError(), why);
  int rc = store(s, r, rcpt, in, why);
  if (rc == exTEMPFAIL) {
    stores->open.erase(r.dir);  // opened afresh by the next delivery
  } else if (!stores->checkpointLater) {
    poCheckpointIfFull(s);
  }
  return rc;
}

void poCheckpointStores(poStores* stores) {
  for (auto& open : stores->open) poCheckpointIfFull(open.second.get());
}
