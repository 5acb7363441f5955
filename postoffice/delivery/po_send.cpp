// po_send - poadmin send (see po_send.h).
#include "po_send.h"

#include <unistd.h>

#include <cerrno>

#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_route.h"
#include "po_sysexits.h"

namespace {

// Serves items of both kinds, "text" and "file"; a text item comes with an empty name.
int storeFile(poStore* store, std::int64_t bodyId, int seq, const std::string& kind,
              const std::string& path, const std::string& name) {
  // Opened without waiting and never through a link: a FIFO, device or
  // socket is refused at once.
  int fd = -1;
  std::int64_t size = 0;
  poFileProblem problem = poFileProblem::kNone;
  if (poOpenFileItem(path, &fd, &size, &problem) != poOK) {
    // errno still has to be that of the failed open here, so no other call may come between.
    bool denied = problem == poFileProblem::kUnreadable && errno == EACCES;
    return poFail(denied ? exNOPERM : exNOINPUT, poLastError());
  }
  poItemWriter w;
  // Failures are carried in rc rather than returned at once, so that fd is closed on every path;
  // finish() runs only after a complete copy.
  int rc = w.begin(store, bodyId, seq, kind, name);
  std::int64_t copied = 0;
  if (rc == poOK) rc = w.copyFrom(fd, 0, -1, "file " + path, &copied);
  ::close(fd);
  return rc ? rc : w.finish();
}

}  // namespace

int poSendMessage(poStore* store, const std::string& user, poHead* head, const std::string& lines,
                  bool haveLines, const std::vector<std::pair<std::string, std::string>>& items,
                  int* copies) {
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(store, user, &canonical, &hash, &box)) {
    return poFail(exNOINPUT, "no user \"" + user + "\" at post office " + store->name);
  }
  // The name as the store spells it is used, not the spelling the caller typed.
  head->from = canonical + " at " + store->name;
  head->date = poNowDate();
  // Everything from the new body to the last copy belongs to this transaction; each early return
  // below skips the commit, which is how a failed send delivers nothing.
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(store, *head, &bodyId)) return rc;
  // Items are numbered from 0 without gaps: lines and two files give 0, 1 and 2; without lines the
  // files get 0 and 1.
  int seq = 0;
  if (haveLines) {
    poItemWriter w;
    if (int rc = w.begin(store, bodyId, seq++, "text", "")) return rc;
    if (int rc = w.write(lines.data(), lines.size())) return rc;
    if (int rc = w.finish()) return rc;
  }
  for (const auto& [kind, path] : items) {
    std::string name = kind == "file" ? poBaseName(path) : "";
    if (kind == "file" && (name.empty() || name == "." || name == "..")) {
      return poFail(exDATAERR, "\"" + path + "\" does not name a file");
    }
    if (kind == "file") name = poPlainName(name);
    if (int rc = storeFile(store, bodyId, seq++, kind, path, name)) return rc;
  }
  std::vector<std::string> und;
  *copies = 0;
  // No key is passed, so sending the same message again delivers it again.
  if (int rc = poDeliver(store, bodyId, poAddresses(*head), &und, copies)) return rc;
  // Checked after delivery, when the good addresses may already have their copies; leaving without
  // the commit drops them. *copies can then be above 0, so it counts only with poOK.
  if (!und.empty())
    return poFail(exDATAERR, "undeliverable address \"" + und[0] + "\"; nothing sent");
  return txn.commit();
}
