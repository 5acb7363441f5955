// po_deliver - routing and delivery.
#include "po_deliver.h"

#include "po_base.h"

// Resolves address strings to boxes of one store and files a stored body once in each box reached.
// An "@" means the outbox, "user at office" a local user or a remote office, and a bare name is
// tried as a user before a remote. poDeliver resolves every address before it puts the first
// message, so unresolved ones are reported even when a put then fails.
bool poResolve(poStore* store, const std::string& rawAddr, poBox* box) {
  std::string addr = poTrim(rawAddr);
  std::string canonical, hash;
  if (addr.empty()) return false;
  if (addr.find('@') != std::string::npos) return poOutbox(store, box) == poOK;
  std::size_t at = addr.find(" at ");
  if (at != std::string::npos) {
    std::string user = poTrim(addr.substr(0, at));
    std::string po = poTrim(addr.substr(at + 4));
    if (poEqualNoCase(po, store->name)) return poFindUser(store, user, &canonical, &hash, box);
    return poFindRemote(store, po, &canonical, box);
  }
  return poFindUser(store, addr, &canonical, &hash, box) ||
         poFindRemote(store, addr, &canonical, box);
}

std::vector<std::string> poAddresses(const poHead& head) {
  std::vector<std::string> out;
  for (const poRecipient& r : head.rcpts) out.push_back(r.addr);
  return out;
}

int poDeliver(poStore* store, std::int64_t bodyId, const std::vector<std::string>& addrs,
              std::vector<std::string>* undeliverable, int* copies) {
  struct Target {
    poBox box;
    std::vector<std::string> envelope;
  };
  std::vector<Target> targets;
  for (const std::string& addr : addrs) {
    poBox box;
    if (!poResolve(store, addr, &box)) {
      undeliverable->push_back(addr);
      continue;
    }
    Target* t = nullptr;
    for (Target& have : targets) {
      // Two addresses at one remote office give the same box id, so that box gets one copy whose
      // envelope lists both.
      if (have.box.id == box.id) t = &have;
    }
    if (!t) {
      targets.push_back({box, {}});
      t = &targets.back();
    }
    bool seen = false;
    for (const std::string& e : t->envelope) seen = seen || e == addr;
    if (!seen) t->envelope.push_back(addr);
  }
  *copies = 0;
  for (const Target& t : targets) {
    std::int64_t no = 0;
    if (int rc = poPutMessage(store, t.box.id, bodyId, t.envelope, &no)) return rc;
    ++*copies;
  }
  return poOK;
}
