// po_route - routing and delivery.
#include "po_route.h"

#include <string_view>

#include "po_base.h"
#include "po_once.h"

// The tests run in a fixed order and the first match decides. An '@' anywhere wins over " at ", so
// "joe at x@y" goes to the foreign outbox.
bool poResolve(poStore* store, const std::string& rawAddr, poBox* box) {
  std::string addr = poTrim(rawAddr);
  std::string canonical, hash;
  if (addr.empty()) return false;
  if (addr.find('@') != std::string::npos) return poOutbox(store, box) == poOK;
  // The first " at " splits, and at + 4 skips its four characters: "ann at north at sea" gives
  // user "ann" and post office "north at sea".
  std::size_t at = addr.find(" at ");
  if (at != std::string::npos) {
    std::string user = poTrim(addr.substr(0, at));
    std::string po = poTrim(addr.substr(at + 4));
    if (poEqualNoCase(po, store->name)) return poFindUser(store, user, &canonical, &hash, box);
    // For a remote post office only its name is looked up here; the user part is not checked.
    return poFindRemote(store, po, &canonical, box);
  }
  // A local user wins over a remote post office of the same name.
  return poFindUser(store, addr, &canonical, &hash, box) ||
         poFindRemote(store, addr, &canonical, box);
}

std::vector<std::string> poAddresses(const poHead& head) {
  std::vector<std::string> out;
  for (const poRecipient& r : head.rcpts) out.push_back(r.addr);
  return out;
}

namespace {

std::string lowered(const std::string& s) {
  std::string out = poTrim(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Drops from envelope what took key with these contents before; records
// the rest. The foreign outbox is one box for every foreign address: there
// each address counts. *other: some of the rest took key with other contents.
int once(poStore* store, const poBox& box, const std::string& key, const std::string& digest,
         std::vector<std::string>* envelope, bool* other) {
  std::vector<std::string> fresh;
  *other = false;
  // The outbox gets one record per address, any other box a single record whose empty address
  // stands for the whole envelope.
  std::vector<std::pair<std::string, std::string>> recs;  // record box, address ("": all)
  if (box.kind == "outbox") {
    for (const std::string& addr : *envelope) recs.emplace_back("outbox:" + lowered(addr), addr);
  } else {
    recs.emplace_back(poBoxKey(box), "");
  }
  for (const auto& [rec, addr] : recs) {
    poSeen seen = poSeen::kNew;
    // The check must come before the record, or the lookup would find the entry just written for
    // this very message.
    if (int rc = poCheckSeen(store, key, rec, digest, &seen)) return rc;
    if (int rc = poRecordSeen(store, key, rec, digest)) return rc;
    // A repeat adds nothing to fresh; a key seen with other contents is still delivered and only
    // raises *other.
    if (seen == poSeen::kRepeat) continue;
    *other = *other || seen == poSeen::kOther;
    if (addr.empty()) fresh = *envelope;
    else fresh.push_back(addr);
  }
  *envelope = std::move(fresh);
  return poOK;
}

}  // namespace

// Works in two passes: all addresses are first grouped by box, then each box gets its copy. It
// opens no transaction, so a failure halfway leaves earlier copies and records to the caller's
// transaction, as in poSendMessage.
int poDeliver(poStore* store, std::int64_t bodyId, const std::vector<std::string>& addrs,
              std::vector<std::string>* undeliverable, int* copies, const std::string& key,
              const std::string& digest) {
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
    // Boxes are matched by id, not by spelling: in post office NORTH, "ann" and "ann at NORTH"
    // make one target with two envelope entries and one copy.
    for (Target& have : targets) {
      if (have.box.id == box.id) t = &have;
    }
    if (!t) {
      targets.push_back({box, {}});
      t = &targets.back();
    }
    // Only an exact repeat of the text is dropped; another spelling of the same address stays in
    // the envelope.
    bool seen = false;
    for (const std::string& e : t->envelope) seen = seen || e == addr;
    if (!seen) t->envelope.push_back(addr);
  }
  *copies = 0;
  std::string contents = digest;
  // The digest is worked out once for all targets, and only when a key will be recorded with it.
  if (!key.empty() && contents.empty() && !targets.empty()) {
    if (int rc = poBodyDigest(store, bodyId, &contents)) return rc;
  }
  for (Target& t : targets) {
    bool other = false;
    if (!key.empty()) {
      if (int rc = once(store, t.box, key, contents, &t.envelope, &other)) return rc;
      // An emptied envelope means that this box, or each of its outbox addresses, had the message
      // before; it is not counted in *copies.
      if (t.envelope.empty()) continue;
    }
    std::int64_t no = 0;
    if (int rc = poPutMessage(store, t.box.id, bodyId, t.envelope, &no)) return rc;
    // The notice comes after the put because it names the number the new copy got.
    if (other) {
      if (int rc = poTellSameIdentity(store, "IMPORT", key, poBoxKey(t.box), no)) return rc;
    }
    ++*copies;
  }
  return poOK;
}

int poCheckForeignAddress(const std::string& addr, std::string* why) {
  auto no = [why](const std::string& text) {
    *why = text;
    return poFAILED;
  };
  if (addr.empty()) return no("it is empty");
  // Unsigned, so that bytes from 0x80 up compare above 0x7e instead of as negative values.
  for (unsigned char c : addr) {
    // Tested before the range check, which would otherwise report a blank as a control character.
    if (c == ' ' || c == '\t') return no("it holds a blank");
    if (c < 0x21 || c > 0x7e) return no("it holds a control character or a byte outside ASCII");
    if (std::string_view("<>()[],;:\"\\").find(static_cast<char>(c)) != std::string_view::npos)
      return no(std::string("it holds '") + static_cast<char>(c) + "', which an address may not");
  }
  std::size_t at = addr.find('@');
  if (at == std::string::npos) return no("it has no '@' (the form is user@domain)");
  if (addr.find('@', at + 1) != std::string::npos) return no("it has more than one '@'");
  if (at == 0) return no("nothing stands before the '@'");
  std::string domain = addr.substr(at + 1);
  if (domain.empty()) return no("no domain follows the '@'");
  // Refuses "a@.b", "a@b." and "a@b..c"; a single label such as "root@localhost" passes.
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos)
    return no("its domain \"" + domain + "\" has an empty label (a '.' at an end, or two)");
  return poOK;
}

// The word is matched in capitals only. A true result can still leave *fan empty, when the colon
// is missing or only blanks follow it; trailing blanks stay in *fan, so checkBounce trims it.
bool poDorvanFan(const std::string& addr, std::string* fan) {
  fan->clear();
  std::size_t route = addr.find("DORVAN");
  if (route == std::string::npos) return false;
  // Searching from the word on skips any colon before it.
  std::size_t colon = addr.find(':', route);
  if (colon == std::string::npos) return true;
  std::size_t start = addr.find_first_not_of(" \t", colon + 1);
  if (start != std::string::npos) *fan = addr.substr(start);
  return true;
}
