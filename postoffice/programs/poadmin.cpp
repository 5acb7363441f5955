// poadmin - the post office's admin command: create post offices, users and
// remote post offices, send, list, show and move mail, and relay foreign
// mail between post offices named in a network map.
//
// Every subcommand is one transaction per post office and says in one line
// on standard output what it did; a failure is one line on standard error and
// an exit code in the manner of sysexits (see exitFor).
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_boxes.h"
#include "po_entries.h"
#include "po_files.h"
#include "po_hash.h"
#include "po_lines.h"
#include "po_once.h"
#include "po_relay.h"
#include "po_route.h"
#include "po_send.h"
#include "po_store.h"
#include "po_submit.h"
#include "po_sysexits.h"

namespace {

// exitFor - the exit code for status rc of a post-office function, by the
// kind of its failure; fallback for a failure that is neither busy,
// permission nor a missing thing.
int exitFor(int rc, int fallback) {
  if (rc == poOK || rc >= exUSAGE) return rc;
  if (rc == poBAD_PATH || rc == poBAD_MAILBOX || rc == poNOT_IN_DIRECTORY) return exNOINPUT;
  switch (poLastKind()) {
    case poKind::busy: return exTEMPFAIL;
    case poKind::permission: return exNOPERM;
    case poKind::openToOthers:
      // The post office's own refusal of files that others can read: its
      // modes are set wrong, which the operator mends (chmod go=).
      return exCONFIG;
    case poKind::other:
    case poKind::notFound:
    case poKind::exists:
    case poKind::badData:
    case poKind::io: break;
  }
  return fallback;
}

// Opens a store for a subcommand. Anybody but root is told plainly when the
// directory, or the database in it, is not theirs to open (rather than that
// it holds no post office); root is kept out of another user's post office
// (poCheckOwner).
int openStore(const std::string& dir, poStore* store) {
  std::string db = dir + "/" + poDB_NAME;
  struct stat st {};
  int found = ::stat(dir.c_str(), &st);
  bool denied = (found != 0 && errno == EACCES) ||
                (found == 0 && S_ISDIR(st.st_mode) &&
                 ((::access(dir.c_str(), R_OK | W_OK | X_OK) != 0 && errno == EACCES) ||
                  (::access(db.c_str(), F_OK) == 0 && ::access(db.c_str(), R_OK | W_OK) != 0 &&
                   errno == EACCES)));
  if (denied) {
    return poFail(exNOPERM,
                  "permission denied: the post office in " + dir + " is not yours to open");
  }
  if (poCheckOwner(dir) != poOK) return exNOPERM;
  return exitFor(poOpenStore(dir, store), exIOERR);
}

const char* kHelp = R"(usage: poadmin SUBCOMMAND ...

  create DIR NAME PASSWORD        make a post office NAME in directory DIR
  adduser DIR USER PASSWORD       add a local user and its mailbox
  addpo DIR NAME ADDR [--cmts TEXT] [--locn TEXT]
                                  add a remote post office (ADDR such as
                                  "DORVAN: dorvanb@pob.example") and its queue
  passwd DIR NAME PASSWORD        change the password of user NAME, or of the
                                  post office itself when NAME is its name
  deluser DIR USER [--force]      remove a user and its mailbox (--force: and
                                  the mail in it)
  delpo DIR NAME [--force]        remove a remote post office and its queue
  directory DIR                   list the users and remote post offices
  status DIR [--machine]          every box with its messages, bytes and
                                  oldest message, then the messages set
                                  aside into hold and those whose item file
                                  is missing or of the wrong length;
                                  --machine: tab-separated lines, a box line
                                  each, then a message line each (dates in
                                  seconds since 1970)
  check DIR                       read every item of every message and
                                  check it against its SHA-256: one line
                                  for each damaged message (exit 65)
  send DIR USER --to ADDR [--to ADDR ...] [--cc ADDR] [--bcc ADDR]
       [--subject TEXT] [--priority TEXT] [--text LINE ...]
       [--text-file FILE] [--attach FILE ...]
                                  send a message as local user USER; each
                                  --text adds a line, --text-file a text item,
                                  --attach a file item
  list DIR BOX                    list the messages of a box
  show DIR BOX N [--save DIR2]    show message N; --save writes its
                                  attachments into DIR2
  move DIR BOX N TOBOX            move message N aside into another box
  move DIR BOX --all|--older-than DAYS TOBOX
                                  move every message of a box, or those
                                  dated more than DAYS days ago
  delete DIR BOX N                delete message N of a box
  delete DIR BOX --all|--older-than DAYS
                                  delete several messages likewise
  queue DIR                       every message of every box, a line each:
                                  box, number, age, size, sender,
                                  recipients; for the foreign outbox also
                                  why its last hand-over failed
  relay MAP [PO-DIR ...]          carry the foreign outbox of every post
                                  office in MAP to the mailboxes MAP names;
                                  each PO-DIR named here must be in a route
  keep DIR [DAYS]                 show or set how many days the records of
                                  messages taken in are kept (default 30)
  admin DIR [USER]                show or set the local user who is told of
                                  two different messages with one identity
)";

const char* kHelpNotes = R"(
PASSWORD is the password itself, "-" to read it from standard input (one
line; a prompt without echo on a terminal), or --password-file FILE (its
first line). The last two keep it off the command line.

BOX is a user's mailbox (USER or mailbox:USER), a queue (queue:PO), the
foreign outbox (outbox) or the hold box (hold), where EXPORT and relay set
aside a damaged message, each with a notice after it. ADDR is "user at PO", a local user, a remote post
office, or a foreign address holding '@'.

MAP: one route per line, "FOREIGN-ADDRESS POST-OFFICE-DIR MAILBOX"; blank
lines and lines starting with '#' are ignored. Mail in an outbox for
FOREIGN-ADDRESS is delivered into MAILBOX of the post office in
POST-OFFICE-DIR: first into the target, then out of the outbox. A target
that took a message before (a relay stopped in between) takes it no second
time; one that took another message of the same identity takes this one
too, and its administrator is told.

Exit codes: 0 done, 64 usage, 65 bad data (relay: a damaged message set
aside into hold, the others carried; check: a damaged message found),
66 no such post office, box or message, 69 submit left messages in the outbox, 73 cannot create, 74
input/output error, 75 busy (try again later; for submit: the MTA cannot
be reached), 77 permission denied, 78 network map wrong or incomplete, or
a post office that others can read.
)";

int usage(const std::string& why) { return poFail(exUSAGE, why + " (poadmin --help for usage)"); }

int needArgs(const std::vector<std::string>& a, std::size_t n, const char* form) {
  if (a.size() < n) return usage(std::string("usage: poadmin ") + form);
  return poOK;
}

// exactArgs - exactly n words, else a usage line naming the form.
int exactArgs(const std::vector<std::string>& a, std::size_t n, const char* form) {
  if (a.size() < n) return usage(std::string("usage: poadmin ") + form);
  if (a.size() > n) return usage("unexpected word \"" + a[n] + "\"; usage: poadmin " + form);
  return poOK;
}

int dataErr(int rc) { return rc ? exDATAERR : poOK; }

// One line of standard input, read a byte at a time so that nothing after it
// is taken: several commands of a script may each read their line in turn.
bool readStdinLine(std::string* line) {
  line->clear();
  char c;
  bool any = false;
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// One line of standard input after prompt, without echo on a terminal.
bool readQuietly(const std::string& prompt, bool tty, const termios& saved, std::string* line) {
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fprintf(stderr, "%s: ", prompt.c_str());
    std::fflush(stderr);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool got = readStdinLine(line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  return got;
}

// A password from standard input: one line, read without echo from a
// terminal, where it is asked twice (nobody sees a typing mistake).
int passwordFromStdin(const std::string& prompt, std::string* pw) {
  termios saved{};
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (!readQuietly(prompt, tty, saved, pw))
    return poFail(exDATAERR, "no password on standard input");
  if (!tty) return poOK;
  std::string again;
  if (!readQuietly(prompt + " (again)", tty, saved, &again) || again != *pw)
    return poFail(exDATAERR, "the two passwords typed differ; nothing was changed");
  return poOK;
}

int passwordFromFile(const std::string& path, std::string* pw) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    int e = errno;
    return poFail(e == EACCES ? exNOPERM : exNOINPUT,
                  "cannot read password file " + path + ": " + std::strerror(e));
  }
  bool got = poReadLine(f, pw);
  std::fclose(f);
  if (!got) return poFail(exDATAERR, "password file " + path + " is empty");
  return poOK;
}

// takePassword - the password of a subcommand whose other words are the
// first `at` of *a: the word after them (the password, or "-" for standard
// input), or --password-file FILE anywhere among them. Leaves the other
// words in *a; refuses any word too many.
// whose begins the prompt on a terminal ("password of user "), before the name.
int takePassword(std::vector<std::string>* a, std::size_t at, const char* form,
                 const std::string& whose, std::string* pw) {
  std::string file;
  bool fromFile = false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != "--password-file") continue;
    if (i + 1 >= a->size()) return usage("--password-file needs a file name");
    file = (*a)[i + 1];
    fromFile = true;
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(i),
             a->begin() + static_cast<std::ptrdiff_t>(i) + 2);
    break;
  }
  if (int rc = exactArgs(*a, fromFile ? at : at + 1, form)) return rc;
  int rc = poOK;
  if (fromFile) rc = passwordFromFile(file, pw);
  else if (a->back() == "-") rc = passwordFromStdin(whose + (*a)[1], pw);
  else *pw = a->back();
  if (!fromFile) a->pop_back();
  if (rc) return rc;
  return dataErr(poCheckPassword(*pw));
}

int cmdCreate(std::vector<std::string> a) {
  std::string pw;
  if (int rc = takePassword(&a, 2, "create DIR NAME PASSWORD", "password of post office ", &pw))
    return rc;
  if (int rc = poCheckName("post-office name", a[1])) return dataErr(rc);
  if (poCheckOwner(a[0]) != poOK) return exNOPERM;
  if (int rc = poCreateStore(a[0], a[1], pw)) return exitFor(rc, exCANTCREAT);
  std::printf("created post office %s in %s\n", a[1].c_str(), a[0].c_str());
  return poOK;
}

int cmdAddUser(std::vector<std::string> a) {
  std::string pw;
  if (int rc = takePassword(&a, 2, "adduser DIR USER PASSWORD", "password of user ", &pw))
    return rc;
  if (int rc = poCheckName("user name", a[1])) return dataErr(rc);
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  if (int rc = poAddUser(&store, a[1], pw)) return exitFor(rc, exCANTCREAT);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("added user %s with its mailbox to post office %s\n", a[1].c_str(),
              store.name.c_str());
  return poOK;
}

int cmdAddPo(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "addpo DIR NAME ADDR [--cmts TEXT] [--locn TEXT]")) return rc;
  std::string cmts, locn;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if ((a[i] == "--cmts" || a[i] == "--locn") && i + 1 < a.size()) {
      (a[i] == "--cmts" ? cmts : locn) = a[i + 1];
      ++i;
    } else {
      return usage("unknown option \"" + a[i] + "\" for addpo");
    }
  }
  if (int rc = poCheckName("post-office name", a[1])) return dataErr(rc);
  for (const std::string* v : std::vector<const std::string*>{&a[2], &cmts, &locn}) {
    if (int rc = poCheckHeading("a directory value", *v)) return dataErr(rc);
  }
  // The gateway carries mail for an address that names the DORVAN route to
  // the foreign address after the colon; other routes it passes over.
  std::string fan, why;
  if (poDorvanFan(a[2], &fan)) {
    if (fan.empty()) {
      return poFail(exDATAERR, "address \"" + a[2] +
                                   "\" names the DORVAN route but no foreign address after a "
                                   "colon (the form is \"DORVAN: user@domain\")");
    }
    if (poCheckForeignAddress(fan, &why) != poOK) {
      return poFail(exDATAERR, "\"" + fan + "\" after the DORVAN route of \"" + a[2] +
                                   "\" is no foreign address: " + why);
    }
  }
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  if (int rc = poAddRemote(&store, a[1], a[2], cmts, locn)) return exitFor(rc, exCANTCREAT);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("added remote post office %s (%s) with its queue to post office %s\n", a[1].c_str(),
              a[2].c_str(), store.name.c_str());
  return poOK;
}

int cmdPasswd(std::vector<std::string> a) {
  std::string pw;
  if (int rc = takePassword(&a, 2, "passwd DIR NAME PASSWORD", "new password of ", &pw)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  std::string hash = poHashPassword(pw);
  if (hash.empty()) return poFail(exIOERR, "cannot read random bytes for the password salt");
  std::string what;
  if (int rc = poChangePassword(&store, a[1], hash, &what)) return exitFor(rc, exIOERR);
  std::printf("changed the password of %s\n", what.c_str());
  return poOK;
}

int cmdRemove(const std::vector<std::string>& a, bool user) {
  const char* form = user ? "deluser DIR USER [--force]" : "delpo DIR NAME [--force]";
  bool force = a.size() == 3 && a[2] == "--force";
  if (int rc = exactArgs(a, force ? 3 : 2, form)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  std::string canonical;
  long long dropped = 0;
  if (int rc = poRemoveEntry(&store, a[1], user, force, &canonical, &dropped))
    return exitFor(rc, exIOERR);
  std::printf(
      "removed %s %s from post office %s%s\n", user ? "user" : "remote post office",
      canonical.c_str(), store.name.c_str(),
      dropped ? (", and " + poPlural(dropped, "message", "messages") + " with it").c_str() : "");
  return poOK;
}

int cmdDirectory(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 1, "directory DIR")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  std::vector<std::string> users;
  std::vector<poRemote> remotes;
  if (int rc = poListUsers(&store, &users)) return exitFor(rc, exIOERR);
  if (int rc = poListRemotes(&store, &remotes)) return exitFor(rc, exIOERR);
  std::printf("post office %s\n", store.name.c_str());
  for (const std::string& u : users) std::printf("user %s\n", u.c_str());
  for (const poRemote& r : remotes) {
    std::printf("remote %s addr \"%s\"", r.name.c_str(), r.addr.c_str());
    if (!r.cmts.empty()) std::printf(" cmts \"%s\"", r.cmts.c_str());
    if (!r.locn.empty()) std::printf(" locn \"%s\"", r.locn.c_str());
    std::printf("\n");
  }
  return poOK;
}

int cmdSend(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 2, "send DIR USER --to ADDR ...")) return rc;
  poHead head;
  std::string lines;
  bool haveLines = false;
  std::vector<std::pair<std::string, std::string>> items;  // kind, path
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (i + 1 >= a.size()) return usage("option \"" + o + "\" needs a value");
    const std::string& v = a[++i];
    if (o == "--to" || o == "--cc" || o == "--bcc") head.rcpts.push_back({o.substr(2), v});
    else if (o == "--subject") head.subject = v;
    else if (o == "--priority") head.priority = v;
    else if (o == "--text") {
      lines += v + "\n";
      haveLines = true;
    } else if (o == "--text-file") items.push_back({"text", v});
    else if (o == "--attach") items.push_back({"file", v});
    else return usage("unknown option \"" + o + "\" for send");
    if (o != "--text" && o != "--text-file" && o != "--attach") {
      if (int rc = poCheckHeading(o.substr(2), v)) return dataErr(rc);
    }
  }
  if (head.rcpts.empty()) return usage("send needs at least one --to, --cc or --bcc");
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  int copies = 0;
  if (int rc = poSendMessage(&store, a[1], &head, lines, haveLines, items, &copies))
    return exitFor(rc, exIOERR);
  std::printf("sent a message from %s: %s\n", head.from.c_str(),
              poPlural(copies, "copy", "copies").c_str());
  return poOK;
}

int cmdList(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 2, "list DIR BOX")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poListBox(&store, a[1], stdout), exIOERR);
}

int cmdStatus(std::vector<std::string> a) {
  const bool machine = a.size() == 2 && a[1] == "--machine";
  if (machine) a.pop_back();
  if (int rc = exactArgs(a, 1, "status DIR [--machine]")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poBoxStatus(&store, a[0], machine, stdout), exIOERR);
}

// Reads every item of every message in every box and checks it against its
// row (its length and SHA-256): one line for each damaged message, and 65
// when there is one.
int cmdCheck(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 1, "check DIR")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poCheckBoxes(&store, a[0], stdout), exIOERR);
}

// The message number N of a command line; poOK, or the exit code after its line.
int messageNumber(const std::string& text, std::int64_t* no) {
  if (poParseCount(text, no)) return poOK;
  return poFail(exDATAERR, "\"" + text + "\" is not a message number");
}

int cmdShow(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "show DIR BOX N [--save DIR2]")) return rc;
  std::string saveDir;
  if (a.size() == 5 && a[3] == "--save") saveDir = a[4];
  else if (int rc = exactArgs(a, 3, "show DIR BOX N [--save DIR2]")) return rc;
  std::int64_t no = 0;
  if (int rc = messageNumber(a[2], &no)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  bool cantCreate = false;
  int rc = poShowMessage(&store, a[1], no, a[2], saveDir, stdout, &cantCreate);
  return exitFor(rc, cantCreate ? exCANTCREAT : exIOERR);
}

int manyMessages(const std::vector<std::string>& a, bool move);

int cmdMove(const std::vector<std::string>& a) {
  if (a.size() >= 3 && (a[2] == "--all" || a[2] == "--older-than")) return manyMessages(a, true);
  if (int rc = exactArgs(a, 4, "move DIR BOX N TOBOX")) return rc;
  std::int64_t no = 0;
  if (int rc = messageNumber(a[2], &no)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poMoveMessage(&store, a[1], no, a[2], a[3], stdout), exIOERR);
}

int cmdDelete(const std::vector<std::string>& a) {
  if (a.size() >= 3 && (a[2] == "--all" || a[2] == "--older-than")) return manyMessages(a, false);
  if (int rc = exactArgs(a, 3, "delete DIR BOX N")) return rc;
  std::int64_t no = 0;
  if (int rc = messageNumber(a[2], &no)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poDeleteOne(&store, a[1], no, a[2], stdout), exIOERR);
}

// move DIR BOX --all|--older-than DAYS TOBOX, delete DIR BOX --all|--older-than
// DAYS: every message of the box, or those dated more than DAYS days ago.
int manyMessages(const std::vector<std::string>& a, bool move) {
  const char* form = move ? "move DIR BOX --all|--older-than DAYS TOBOX"
                          : "delete DIR BOX --all|--older-than DAYS";
  bool all = a[2] == "--all";
  if (int rc = exactArgs(a, (all ? 3 : 4) + (move ? 1 : 0), form)) return rc;
  std::int64_t days = 0;
  if (!all && !poParseCount(a[3], &days))
    return poFail(exDATAERR, "\"" + a[3] + "\" is not a number of days");
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poMoveMany(&store, a[1], all, days, move, a.back(), stdout), exIOERR);
}

// queue DIR: every message of every box (as status orders them), one line
// each; a message of the foreign outbox whose last hand-over failed gets a
// second line with the MTA's reason.
int cmdQueue(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 1, "queue DIR")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  return exitFor(poQueue(&store, stdout), exIOERR);
}

// The records that let a repeated copy of a message be recognised are kept
// for a number of days; IMPORT and relay remove older ones.
int cmdKeep(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "keep DIR [DAYS]")) return rc;
  if (a.size() > 2) return usage("too many words for keep");
  std::int64_t days = 0;
  if (a.size() == 2 && !poParseCount(a[1], &days)) {
    return poFail(exDATAERR, "\"" + a[1] + "\" is not a number of days");
  }
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  if (a.size() == 2) {
    if (int rc = poSetKeepDays(&store, days)) return exitFor(rc, exDATAERR);
    if (int rc = poExpireSeen(&store)) return exitFor(rc, exIOERR);
  }
  if (int rc = poKeepDays(&store, &days)) return exitFor(rc, exIOERR);
  std::int64_t records = 0;
  if (int rc = poCountSeen(&store, &records)) return exitFor(rc, exIOERR);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("records kept %lld days (%lld now)\n", static_cast<long long>(days),
              static_cast<long long>(records));
  return poOK;
}

// The administrator is the local user told of two different messages that
// came with one identity (po_once).
int cmdAdmin(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "admin DIR [USER]")) return rc;
  if (a.size() > 2) return usage("too many words for admin");
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  if (a.size() == 2) {
    if (int rc = poSetAdministrator(&store, a[1])) return exitFor(rc, exIOERR);
  }
  std::string user;
  if (int rc = poAdministrator(&store, &user)) return exitFor(rc, exIOERR);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  if (user.empty())
    std::printf("no administrator is named at post office %s\n", store.name.c_str());
  else std::printf("the administrator of post office %s is %s\n", store.name.c_str(), user.c_str());
  return poOK;
}

// ---- relay ----

int cmdRelay(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "relay MAP [PO-DIR ...]")) return rc;
  std::vector<poRoute> routes;
  if (int rc = poReadNetworkMap(a[0], &routes)) return rc;
  const std::vector<std::string> dirs = poRelayDirs(routes);
  // A post office that the operator expects to be carried but that no route
  // names: its outbox is never read, so its mail would wait without a word.
  int unread = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    bool inRoute = false;
    for (const std::string& d : dirs) inRoute = inRoute || poAbsolute(d) == poAbsolute(a[i]);
    if (inRoute) continue;
    poErrorLine("poadmin", "post office " + a[i] + " is in no route: its outbox was not read");
    ++unread;
  }
  int moved = 0, left = 0, held = 0;
  for (const std::string& d : dirs) {
    if (int rc = poRelayOutbox(d, routes, &moved, &left, &held)) return exitFor(rc, exIOERR);
  }
  std::printf("relayed %d message(s)\n", moved);
  if (held > 0) {
    return poFail(exDATAERR, poPlural(held, "damaged message", "damaged messages") +
                                 " set aside into hold (poadmin status DIR shows them)");
  }
  if (left > 0)
    return poFail(exCONFIG, std::to_string(left) + " message(s) without a route left in outboxes");
  if (unread > 0)
    return poFail(exCONFIG,
                  poPlural(unread, "post office", "post offices") + " in no route of " + a[0]);
  return poOK;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("no subcommand given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    std::fputs(poSUBMIT_HELP, stdout);
    std::fputs(kHelpNotes, stdout);
    return poOK;
  }
  if (cmd == "--version" || cmd == "-V") {
    std::printf("poadmin (PMDORVAN) %s\n", PMD_VERSION);
    return poOK;
  }
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "create") return cmdCreate(a);
  if (cmd == "adduser") return cmdAddUser(a);
  if (cmd == "addpo") return cmdAddPo(a);
  if (cmd == "passwd") return cmdPasswd(a);
  if (cmd == "deluser") return cmdRemove(a, true);
  if (cmd == "delpo") return cmdRemove(a, false);
  if (cmd == "directory") return cmdDirectory(a);
  if (cmd == "status") return cmdStatus(a);
  if (cmd == "check") return cmdCheck(a);
  if (cmd == "send") return cmdSend(a);
  if (cmd == "list") return cmdList(a);
  if (cmd == "show") return cmdShow(a);
  if (cmd == "move") return cmdMove(a);
  if (cmd == "delete") return cmdDelete(a);
  if (cmd == "relay") return cmdRelay(a);
  if (cmd == "keep") return cmdKeep(a);
  if (cmd == "admin") return cmdAdmin(a);
  if (cmd == "queue") return cmdQueue(a);
  if (cmd == "submit") return poSubmit(a);
  return usage("unknown subcommand \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  // A failure of the shared code that no subcommand classified is an
  // input/output error; a code of EXPORT's table never leaks out.
  if (rc != poOK && rc < exUSAGE) rc = exitFor(rc, exIOERR);
  if (rc != poOK) poErrorLine("poadmin", poLastError().empty() ? "failed" : poLastError());
  if (std::fflush(stdout) != 0 && rc == poOK) {
    poErrorLine("poadmin", std::string("cannot write to standard output: ") + std::strerror(errno));
    rc = exIOERR;
  }
  return rc;
}
