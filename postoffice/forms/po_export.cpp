// po_export - EXPORT's work: the directory, a mailbox's messages in tagged
// lines or in the archive form (taking them out of their box), and the
// removal of one message, each into the file the caller names. The program
// EXPORT (programs/po_export.cpp) reads its words and calls these.
#include "po_export.h"

#include <cstdio>
#include <string>
#include <vector>

#include "po_archive.h"
#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_store_hold.h"

namespace {

// An empty result holds no mail: it tells the caller that nothing was
// selected (or, after DELETE/n, that the message is gone), and the caller
// reads it at once. A kill cannot tear it (the rename is atomic) and after
// a crash the caller asks again; syncing it protects nothing.
int writeEmpty(const std::string& path) {
  poOutFile out;
  if (int rc = out.open(poDirOf(path))) return rc;
  return out.commitCopy(path);
}

int exportDirectory(poStore* store, const std::string& path) {
  std::vector<poRemote> remotes;
  if (int rc = poListRemotes(store, &remotes)) return rc;
  poOutFile out;
  if (int rc = out.open(poDirOf(path))) return rc;
  bool ok = true;
  for (const poRemote& r : remotes) {
    ok = ok && poPutLine(out.stream(), "name", r.name) && poPutLine(out.stream(), "addr", r.addr);
    if (!r.cmts.empty()) ok = ok && poPutLine(out.stream(), "cmts", r.cmts);
    if (!r.locn.empty()) ok = ok && poPutLine(out.stream(), "locn", r.locn);
  }
  if (!ok) return poFail(poFAILED, poKindOfErrno(errno), "cannot write " + path);
  // A copy of the directory, read by the caller at once and then deleted: it
  // holds no mail, a kill cannot tear it and after a crash the caller asks
  // again, so it is not synced.
  return out.commitCopy(path);
}

// Attachments written by FILES/DETACH; removed again if the export fails.
struct Detached {
  std::vector<std::string> paths;
  bool keep = false;
  ~Detached() {
    if (!keep) {
      for (const std::string& p : paths) std::remove(p.c_str());
    }
  }
};

// The export file once it stands under its name: removed again unless the
// export completes, so that a failed EXPORT leaves no file that looks done
// (an archive left by an export whose messages stayed would be sent again).
struct Published {
  std::string path;
  ~Published() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// After a commit that reported a failure: true when the messages left their
// box all the same (the failure came after the commit took effect), so
// that what was written is all that is left of them and must stay.
bool leftTheBox(poStore* store, const std::vector<poMessage>& msgs) {
  for (const poMessage& m : msgs) {
    bool gone = false;
    if (poMessageGone(store, m.id, &gone) != poOK || !gone) return false;
  }
  return true;
}

// Commits the removal of msgs, which the published file holds: on success
// or a commit that took effect after all, the file stays.
int commitRemoval(poTxn* txn, poStore* store, const std::vector<poMessage>& msgs,
                  Published* published) {
  int rc = txn->commit();
  if (rc != poOK) {
    // A copy: the rollback records its own error text over the commit's.
    std::string error = poLastError();  // NOLINT(performance-unnecessary-copy-initialization)
    poKind kind = poLastKind();
    txn->rollback();
    if (!leftTheBox(store, msgs)) return poFail(rc, kind, error);
  }
  published->path.clear();
  return poOK;
}

// The work files of a gateway's interchange directory: an attachment (outside
// input) never takes one of their names, or it would be read as one of them.
std::string detachName(const std::string& stored) {
  std::string name = poPlainName(stored);
  for (const char* reserved : {"IMPFILE", "EXPFILE", "TATDATA", "PELMAR.UND"}) {
    if (poEqualNoCase(name, reserved)) return "att-" + name;
  }
  return name;
}

int detachItem(poStore* store, const poItem& it, const std::string& dir, Detached* det,
               std::string* name) {
  poOutFile f;
  if (int rc = f.open(dir)) return rc;
  if (int rc = poCopyItem(store, it.id, f.stream(), "an attachment")) return rc;
  // The data is synced now; the name becomes durable with the export file's
  // own directory sync (same directory), before anyone acts on either.
  if (int c = f.commitFresh(dir, detachName(it.name), name, false)) return c;
  det->paths.push_back(dir + "/" + *name);
  return poOK;
}

int writeItems(poStore* store, std::FILE* out, const poMessage& m, const poExportOptions& o,
               const std::string& dir, Detached* det) {
  std::vector<poItem> items;
  if (int rc = poItems(store, m.bodyId, &items)) return rc;
  for (const poItem& it : items) {
    if (it.kind == "file") {
      std::string name = it.name;
      if (o.detach) {
        if (int rc = detachItem(store, it, dir, det, &name)) return rc;
      }
      if (!poPutLine(out, "file item", name))
        return poFail(poFAILED, poKindOfErrno(errno), "cannot write the export");
      continue;
    }
    if (!poPutLine(out, "text item", ""))
      return poFail(poFAILED, poKindOfErrno(errno), "cannot write the export");
    char last = '\n';
    int rc = poReadItem(store, it.id, [out, &last](const char* p, std::size_t n) {
      last = p[n - 1];
      return std::fwrite(p, 1, n, out) == n
                 ? poOK
                 : poFail(poFAILED, poKindOfErrno(errno), "cannot write the export");
    });
    if (rc) return rc;
    // Every text line stands on a line of its own, the last one too.
    if (last != '\n' && std::fputc('\n', out) == EOF)
      return poFail(poFAILED, poKindOfErrno(errno), "cannot write");
  }
  return poOK;
}

int writeRecord(poStore* store, std::FILE* out, const poMessage& m, const poExportOptions& o,
                const std::string& dir, Detached* det) {
  const poHead& h = m.head;
  bool ok = poPutLine(out, "message", "") && poPutLine(out, "from", h.from);
  // Blind copies are not shown to the recipients; the archive form keeps them.
  for (const poRecipient& r : h.rcpts) {
    if (r.kind != "bcc") ok = ok && poPutLine(out, r.kind.c_str(), r.addr);
  }
  ok = ok && poPutLine(out, "subject", h.subject) && poPutLine(out, "date", h.date);
  if (o.msgNumbers) ok = ok && poPutLine(out, "msg#", std::to_string(m.no));
  ok = ok && poPutLine(out, "Priority", h.priority);
  if (o.headings)
    return ok ? poOK : poFail(poFAILED, poKindOfErrno(errno), "cannot write the export");
  ok = ok && poPutLine(out, "contents", "");
  if (!ok) return poFail(poFAILED, poKindOfErrno(errno), "cannot write the export");
  return writeItems(store, out, m, o, dir, det);
}

// A message whose item does not match its row is set aside into the hold
// box with a notice, and this export ends with poDAMAGED after its line:
// its caller exports again and gets the messages behind it. An export that
// read without the write lock checks the message again under it, since its
// snapshot may be older than a change another program made meanwhile.
int setAside(poStore* store, poTxn* txn, bool locked, const poBox& box,
             const std::vector<poMessage>& msgs) {
  const poDamage damage = store->damage;
  const poMessage* m = poDamagedMessage(store, msgs);
  if (m == nullptr) return poFail(poFAILED, damage.what);
  if (!locked) {
    txn->rollback();
    if (int rc = txn->begin()) return rc;
    bool there = false;
    if (int rc = poMessageThere(store, m->id, &there)) return rc;
    if (!there) {
      return poFail(poFAILED, "message " + std::to_string(m->no) + " of " + poBoxKey(box) +
                                  " left its box while it was read");
    }
    int rc = poVerifyBody(store, m->bodyId);
    if (rc == poOK) {
      return poFail(poFAILED, "message " + std::to_string(m->no) + " of " + poBoxKey(box) +
                                  " changed while it was read");
    }
    if (rc != poDAMAGED) return rc;
  }
  std::int64_t heldNo = 0;
  if (int rc = poSetAside(store, box, *m, store->damage.what, &heldNo)) return rc;
  if (int rc = txn->commit()) return rc;
  return poFail(poDAMAGED, poSetAsideLine(store, box, m->no, store->damage.what, heldNo));
}

int exportMessages(poStore* store, const poBox& box, const poExportOptions& o,
                   const std::string& path) {
  // An archive export holds the write lock from the selection to the
  // removal, so that two of them never take the same message.
  poTxn txn(store);
  const bool locked = o.archive && o.read == 0;
  if (int rc = txn.begin(locked)) return rc;
  std::vector<poMessage> msgs;
  if (o.read > 0) {
    poMessage m;
    bool found = false;
    if (int rc = poGetMessage(store, box.id, o.read, &m, &found)) return rc;
    if (found) msgs.push_back(std::move(m));
  } else if (int rc = poListMessages(store, box.id, o.end, &msgs)) {
    return rc;
  }
  if (msgs.empty()) return writeEmpty(path);
  // A copy read out of a mailbox may be all that is left of the message (a
  // returned message is deleted next), and is mailed on whole: it comes in
  // archive form, every heading and attachment and the message's identity
  // with it, so that a notice that carries it is known again if it is made twice.
  bool archive = o.archive || (o.read > 0 && !o.detach && !o.headings);
  std::string dir = poDirOf(path);
  Detached det;
  poOutFile out;
  if (int rc = out.open(dir)) return rc;
  int written = poOK;
  if (archive) {
    written = poWriteArchive(store, out.stream(), msgs);
  } else {
    for (const poMessage& m : msgs) {
      if ((written = writeRecord(store, out.stream(), m, o, dir, &det))) break;
    }
  }
  if (written == poDAMAGED) return setAside(store, &txn, locked, box, msgs);
  if (written) return written;
  // Headings only are a read copy of messages that all stay in their box,
  // read by the caller at once: a kill cannot tear it (the rename is atomic)
  // and syncing it protects nothing. Any other export may be all that is left
  // of a message, or be acted on after a restart: synced before the rename
  // and after it.
  if (int rc = o.headings ? out.commitCopy(path) : out.commitReplace(path)) return rc;
  Published published{path};
  if (!(o.archive && o.read == 0)) {
    if (int rc = txn.commit()) return rc;
    published.path.clear();
    det.keep = true;
    return poOK;
  }
  // The archive file is complete on disk: only now do the messages leave.
  for (const poMessage& m : msgs) {
    if (int rc = poDeleteMessage(store, m.id)) return rc;
  }
  return commitRemoval(&txn, store, msgs, &published);
}

int deleteMessage(poStore* store, const poBox& box, std::int64_t no, const std::string& path) {
  if (int rc = writeEmpty(path)) return rc;
  Published published{path};
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  poMessage m;
  bool found = false;
  if (int rc = poGetMessage(store, box.id, no, &m, &found)) return rc;
  if (!found) {
    return poFail(poFAILED, "no message " + std::to_string(no) + " in mailbox " + box.name);
  }
  if (int rc = poDeleteMessage(store, m.id)) return rc;
  return commitRemoval(&txn, store, {m}, &published);
}

}  // namespace

int poExportDirectory(poStore* store, const std::string& path) {
  return exportDirectory(store, path);
}

int poExportMessages(poStore* store, const poBox& box, const poExportOptions& o,
                     const std::string& path) {
  return exportMessages(store, box, o, path);
}

int poExportDelete(poStore* store, const poBox& box, std::int64_t no, const std::string& path) {
  return deleteMessage(store, box, no, path);
}
