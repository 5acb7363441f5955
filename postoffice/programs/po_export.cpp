// EXPORT - copy the directory or the messages of a mailbox or queue of a post
// office into a file of tagged lines (or, with FORMAT/ARCHIVE, into the
// archive form, taking the messages out of their box).
//
//   EXPORT mailbox password post-office-dir @file switch...
// Exit codes: 0 done, 1 failure, 3 mailbox, 4 password, 5 post-office path,
// 6 the MAILBOX/name is not in the directory, 8 a damaged message was set
// aside into the hold box (the caller exports again), 75 the store cannot
// take it now (busy, the disk full, an input/output error).
#include "po_export.h"

#include <cstdio>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_store.h"

namespace {

// The string pieces join into one long line without a break, which keeps the error at a single
// line on stderr.
int usage(const std::string& why) {
  return poFail(poFAILED, why +
                              " (usage: EXPORT mailbox password post-office-dir @file "
                              "[DIRECTORY/P] [HEADINGS] [FORMAT/ARCHIVE] [FILES/DETACH] [MSG#] "
                              "[END/n] [DELETE/n] [READ/n] [MAILBOX/name] [NAME/n])");
}

// The result tells whether the switch has this prefix, bad whether its number is wrong. "END/5"
// gives true and 5; "END/x" gives true with bad set, so the caller stops trying prefixes and
// reports the number instead of an unknown switch.
bool takeNumber(const std::string& sw, const char* prefix, std::int64_t* out, bool* bad) {
  std::string p = prefix;
  if (sw.size() < p.size() || !poEqualNoCase(sw.substr(0, p.size()), p)) return false;
  if (!poParseCount(sw.substr(p.size()), out)) *bad = true;
  return true;
}

// Switches start at the sixth element of argv, behind the program, mailbox, password, directory
// and @file. Case does not matter, and a repeated switch with a value overrides the earlier one.
int parseSwitches(int argc, char** argv, poExportOptions* o) {
  for (int i = 5; i < argc; ++i) {
    std::string sw = argv[i];
    bool bad = false;
    // NAME/n has no effect, but its number is parsed like the others, so "NAME/x" is still an
    // error.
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
  // A switch that was not given leaves its number at 0, so adding up the three tests counts the
  // modes asked for; more than one is refused.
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
  // The post office's own name is tried first, then remote post offices, then users, so that order
  // decides if one name fits several. For the post office itself no box is filled in; the caller
  // must get one through MAILBOX/name.
  std::string canonical, hash;
  *asPostOffice = false;
  if (poEqualNoCase(name, store->name)) {
    *asPostOffice = true;
    return onWrongPassword(poVerifyPoPassword(store, pw), "wrong password for " + name);
  }
  // A queue has no password of its own: the post office's password opens it, and a user's does
  // not.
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
  // The fixed words are checked from left to right, each with its own exit code: "EXPORT bob"
  // alone ends with 4 for the missing password, and a missing directory with 5.
  if (argc < 2 || !*argv[1]) return poFail(poBAD_MAILBOX, "no mailbox name given");
  if (argc < 3 || !*argv[2]) return poFail(poBAD_PASSWORD, "no password given");
  if (argc < 4 || !*argv[3]) return poFail(poBAD_PATH, "no post-office directory given");
  if (argc < 5 || argv[4][0] != '@' || !argv[4][1]) {
    return usage("the fourth word must be @ followed by the export file's path");
  }
  std::string path = argv[4] + 1;
  poExportOptions o;
  // Switches are parsed before the store is opened, so a misspelt one gives code 1 even when the
  // directory or the password is wrong too.
  if (int rc = parseSwitches(argc, argv, &o)) return rc;
  poStore store;
  if (int rc = poOpenStore(argv[3], &store)) return rc;
  poBox box;
  bool asPostOffice = false;
  if (int rc = login(&store, argv[1], argv[2], &box, &asPostOffice)) return rc;
  if (!o.mailbox.empty()) {
    if (!asPostOffice) return usage("MAILBOX/name needs the post office's own name and password");
    std::string canonical, hash;
    // The lookup replaces the box that login() left unset. Unlike there, a user is tried before a
    // remote post office.
    if (!poFindUser(&store, o.mailbox, &canonical, &hash, &box) &&
        !poFindRemote(&store, o.mailbox, &canonical, &box)) {
      return poFail(poNOT_IN_DIRECTORY,
                    "\"" + o.mailbox + "\" is not in the directory of " + store.name);
    }
  }
  if (o.directory) return poExportDirectory(&store, path);
  // Past this point a box is certain: either login() found one or MAILBOX/name did. The directory
  // export above needs none, so it comes first.
  if (asPostOffice && o.mailbox.empty()) {
    return usage("the post office's own name needs DIRECTORY/P or MAILBOX/name");
  }
  // Deleting is a path of its own and ignores the remaining switches; READ/n and END/n travel in
  // the options to the message export.
  if (o.remove > 0) return poExportDelete(&store, box, o.remove, path);
  return poExportMessages(&store, box, o, path);
}

}  // namespace

int main(int argc, char** argv) { return poReport("EXPORT", run(argc, argv)); }
