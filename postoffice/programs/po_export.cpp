// EXPORT - copy the directory or the messages of a mailbox or queue of a post
// office into a file of tagged lines (or, with FORMAT/ARCHIVE, into the
// archive form, taking the messages out of their box).
//
//   EXPORT mailbox password post-office-dir @file switch...
// Exit codes: 0 done, 1 failure, 3 mailbox, 4 password, 5 post-office path,
// 6 the MAILBOX/name is not in the directory, 8 a damaged message was set
// aside into the hold box (the caller exports again), 75 the store cannot
// take it now (busy, the disk full, an input/output error).
#include <cstdio>
#include <string>
#include <vector>

#include "po_archive.h"
#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_store.h"
#include "po_store_hold.h"

namespace {

struct Options {
  bool directory = false;
  bool headings = false;
  bool archive = false;
  bool detach = false;
  bool msgNumbers = false;
  std::int64_t end = 0;     // 0: every message
  std::int64_t remove = 0;  // DELETE/n
  std::int64_t read = 0;    // READ/n
  std::string mailbox;      // MAILBOX/name
};

int usage(const std::string& why) {
  return poFail(poFAILED, why +
                              " (usage: EXPORT mailbox password post-office-dir @file "
                              "[DIRECTORY/P] [HEADINGS] [FORMAT/ARCHIVE] [FILES/DETACH] [MSG#] "
                              "[END/n] [DELETE/n] [READ/n] [MAILBOX/name] [NAME/n])");
}

bool takeNumber(const std::string& sw, const char* prefix, std::int64_t* out, bool* bad) {
  std::string p = prefix;
  if (sw.size() < p.size() || !poEqualNoCase(sw.substr(0, p.size()), p)) return false;
  if (!poParseCount(sw.substr(p.size()), out)) *bad = true;
  return true;
}

int parseSwitches(int argc, char** argv, Options* o) {
  for (int i = 5; i < argc; ++i) {
    std::string sw = argv[i];
    bool bad = false;
    std::int64_t ignored = 0;
    if (poEqualNoCase(sw, "DIRECTORY/P")) o->directory = true;
    else if (poEqualNoCase(sw, "HEADINGS")) o->headings = true;
    else if (poEqualNoCase(sw, "FORMAT/ARCHIVE")) o->archive = true;
    else if (poEqualNoCase(sw, "FILES/DETACH")) o->detach = true;
    else if (poEqualNoCase(sw, "MSG#")) o->msgNumbers = true;
    else if (takeNumber(sw, "END/", &o->end, &bad) || takeNumber(sw, "DELETE/", &o->remove, &bad) ||
             takeNumber(sw, "READ/", &o->read, &bad) || takeNumber(sw, "NAME/", &ignored, &bad)) {
    } else if (sw.size() > 8 && poEqualNoCase(sw.substr(0, 8), "MAILBOX/"))
      o->mailbox = sw.substr(8);
    else return usage("unknown switch \"" + sw + "\"");
    if (bad) return usage("switch \"" + sw + "\" needs a message number or count of 1 or more");
  }
  int modes = int(o->directory) + int(o->remove > 0) + int(o->read > 0);
  if (modes > 1) return usage("DIRECTORY/P, DELETE/n and READ/n exclude each other");
  if (o->headings && o->archive) return usage("HEADINGS and FORMAT/ARCHIVE exclude each other");
  return poOK;
}

// A password check's status, with the line that says which one was wrong.
int onWrongPassword(int rc, const std::string& line) {
  return rc == poBAD_PASSWORD ? poFail(rc, line) : rc;
}

// The mailbox named on the command line, with its password checked.
int login(poStore* store, const std::string& name, const std::string& pw, poBox* box,
          bool* asPostOffice) {
  std::string canonical, hash;
  *asPostOffice = false;
  if (poEqualNoCase(name, store->name)) {
    *asPostOffice = true;
    return onWrongPassword(poVerifyPoPassword(store, pw), "wrong password for " + name);
  }
  if (poFindRemote(store, name, &canonical, box)) {
    return onWrongPassword(poVerifyPoPassword(store, pw),
                           "wrong password for the queue of " + name);
  }
  if (poFindUser(store, name, &canonical, &hash, box)) {
    return onWrongPassword(poVerifyUserPassword(store, canonical, hash, pw),
                           "wrong password for " + name);
  }
  return poFail(poBAD_MAILBOX, "no mailbox \"" + name + "\" at post office " + store->name);
}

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

int writeItems(poStore* store, std::FILE* out, const poMessage& m, const Options& o,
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

int writeRecord(poStore* store, std::FILE* out, const poMessage& m, const Options& o,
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

int exportMessages(poStore* store, const poBox& box, const Options& o, const std::string& path) {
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

const char* kHelp = R"(usage: EXPORT mailbox password post-office-dir @file switch...

mailbox is a local user (its mailbox, its password), a remote post office
(the queue of mail for it, the post office's password) or the post office
itself (the post office's password; with DIRECTORY/P or MAILBOX/name).
  DIRECTORY/P     the remote post offices: "name", "addr", "cmts", "locn" lines
  HEADINGS        headings only: from, to, cc, subject, date, Priority
  FORMAT/ARCHIVE  the messages whole in archive form; they leave their box
  FILES/DETACH    each attachment as a file of its own beside @file
  MSG#            a "msg#" line with each message's number
  END/n           at most n messages
  DELETE/n        remove message n; @file is left empty
  READ/n          message n only (an empty file when there is none); without
                  FILES/DETACH or HEADINGS it comes whole in archive form
  MAILBOX/name    the mailbox or queue "name" (post office's own login)
  NAME/n          accepted and ignored
Exit codes: 0 done, 1 failure, 3 mailbox, 4 password, 5 post-office path,
6 MAILBOX/name not in the directory, 8 a damaged message (an item file
missing, short, long, changed or a link): it was set aside into the box
"hold" with a notice and nothing else was exported; export again for the
messages behind it. 75 the store cannot take it now (busy, the disk full,
an input/output error): try again later.
)";

int run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return poOK;
  }
  if (argc < 2 || !*argv[1]) return poFail(poBAD_MAILBOX, "no mailbox name given");
  if (argc < 3 || !*argv[2]) return poFail(poBAD_PASSWORD, "no password given");
  if (argc < 4 || !*argv[3]) return poFail(poBAD_PATH, "no post-office directory given");
  if (argc < 5 || argv[4][0] != '@' || !argv[4][1]) {
    return usage("the fourth word must be @ followed by the export file's path");
  }
  std::string path = argv[4] + 1;
  Options o;
  if (int rc = parseSwitches(argc, argv, &o)) return rc;
  poStore store;
  if (int rc = poOpenStore(argv[3], &store)) return rc;
  poBox box;
  bool asPostOffice = false;
  if (int rc = login(&store, argv[1], argv[2], &box, &asPostOffice)) return rc;
  if (!o.mailbox.empty()) {
    if (!asPostOffice) return usage("MAILBOX/name needs the post office's own name and password");
    std::string canonical, hash;
    if (!poFindUser(&store, o.mailbox, &canonical, &hash, &box) &&
        !poFindRemote(&store, o.mailbox, &canonical, &box)) {
      return poFail(poNOT_IN_DIRECTORY,
                    "\"" + o.mailbox + "\" is not in the directory of " + store.name);
    }
  }
  if (o.directory) return exportDirectory(&store, path);
  if (asPostOffice && o.mailbox.empty()) {
    return usage("the post office's own name needs DIRECTORY/P or MAILBOX/name");
  }
  if (o.remove > 0) return deleteMessage(&store, box, o.remove, path);
  return exportMessages(&store, box, o, path);
}

}  // namespace

int main(int argc, char** argv) { return poReport("EXPORT", run(argc, argv)); }
