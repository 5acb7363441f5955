// po_once - digests of stored messages and the report of two different
// messages with one identity.
#include "po_once.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "po_base.h"
#include "po_hash.h"

// Hashes the headings together with the item count, then each item's kind, name and size ahead of
// its bytes. Bytes go into the hash as they are read, so no item is gathered whole here. On a
// failure the code is passed on and *digest keeps its old value.
int poBodyDigest(poStore* store, std::int64_t bodyId, std::string* digest) {
  poHead head;
  if (int rc = poGetHead(store, bodyId, &head)) return rc;
  std::vector<poItem> items;
  if (int rc = poItems(store, bodyId, &items)) return rc;
  poSha256 h;
  poDigestHeadings(&h, head, items.size());
  for (const poItem& it : items) {
    poDigestItem(&h, it.kind, it.name, it.size);
    int rc = poReadItem(store, it.id, [&h](const char* p, std::size_t n) {
      h.add(p, n);
      return poOK;
    });
    if (rc) return rc;
  }
  *digest = h.hex();
  return poOK;
}

int poFileDigest(int fd, const std::string& what, std::string* digest) {
  poBuffer buf(poCHUNK);
  poSha256 h;
  // The offset moves by what was really read, so a short read is continued where it stopped: 100
  // bytes at 0, then the next read at 100. Only a read of 0 bytes ends the loop, and an empty file
  // gives the digest of no bytes.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return poFail(poFAILED, "cannot read " + what);
    if (n == 0) break;
    h.add(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  *digest = h.hex();
  return poOK;
}

int poTellSameIdentity(poStore* store, const char* prog, const std::string& key,
                       const std::string& box, std::int64_t no) {
  const std::string what = "two different messages with one identity " + key + " in " + box +
                           ": the later one is message " + std::to_string(no) + " there";
  std::string admin, canonical, hash;
  poBox adminBox;
  if (int rc = poAdministrator(store, &admin)) return rc;
  // Having nobody to tell is no failure: the line on stderr replaces the notice and poOK lets the
  // caller go on to commit the message it stored.
  if (admin.empty() || !poFindUser(store, admin, &canonical, &hash, &adminBox)) {
    poErrorLine(prog, what + "; no administrator of the post office in " + store->dir +
                          " is named to tell (poadmin admin DIR USER)");
    return poOK;
  }
  poHead head;
  head.from = "Post office " + store->name;
  head.rcpts.push_back({"to", canonical});
  head.subject = "Two different messages with one identity";
  head.date = poNowDate();
  const std::string text =
      "A message came into " + box + " with the identity " + key +
      ", which a message of other contents had before it.\n"
      "Both are kept: the later one is message " +
      std::to_string(no) +
      " there; the earlier came before it (it may have been read and deleted since).\n"
      "One of the two copied the identity of the other: a forgery, or a sender that\n"
      "makes identities it made before (a post office restored from an old copy).\n";
  std::int64_t bodyId = 0, noticeNo = 0;
  // Body, then its one text item, then the entry in the administrator's box. An error at any step
  // returns without undoing the earlier ones, which is left to the caller's transaction.
  if (int rc = poNewBody(store, head, &bodyId)) return rc;
  poItemWriter w;
  if (int rc = w.begin(store, bodyId, 0, "text", "")) return rc;
  if (int rc = w.write(text.data(), text.size())) return rc;
  if (int rc = w.finish()) return rc;
  return poPutMessage(store, adminBox.id, bodyId, {canonical}, &noticeNo);
}
