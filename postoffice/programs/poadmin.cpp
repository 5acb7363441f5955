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
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_files.h"
#include "po_hash.h"
#include "po_lines.h"
#include "po_once.h"
#include "po_relay.h"
#include "po_route.h"
#include "po_store.h"
#include "po_store_hold.h"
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

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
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

// "MM/DD/YY HH:MM" as ISO 8601 ("2026-12-24T09:30"); any other text as it is.
std::string isoDate(const std::string& d) {
  static const char kShape[] = "99/99/99 99:99";
  if (d.size() != sizeof kShape - 1) return d.empty() ? "-" : d;
  for (std::size_t i = 0; i < d.size(); ++i) {
    bool digit = d[i] >= '0' && d[i] <= '9';
    if (kShape[i] == '9' ? !digit : d[i] != kShape[i]) return d;
  }
  std::string century = d[6] < '7' ? "20" : "19";
  return century + d.substr(6, 2) + "-" + d.substr(0, 2) + "-" + d.substr(3, 2) + "T" +
         d.substr(9, 5);
}

// The stored date (MM/DD/YY HH:MM, local time) in seconds since 1970; -1
// for a date of another shape.
long long dateSeconds(const std::string& d) {
  if (d.size() != 14 || isoDate(d) == d) return -1;
  std::tm t{};
  t.tm_mon = std::stoi(d.substr(0, 2)) - 1;
  t.tm_mday = std::stoi(d.substr(3, 2));
  t.tm_year = std::stoi(d.substr(6, 2));
  if (t.tm_year < 70) t.tm_year += 100;
  t.tm_hour = std::stoi(d.substr(9, 2));
  t.tm_min = std::stoi(d.substr(12, 2));
  t.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&t));
}

// A field of a --machine line: tabs and line ends would split it.
std::string field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

int messageBytes(poStore* store, const poMessage& m, long long* bytes) {
  std::vector<poItem> items;
  if (int rc = poItems(store, m.bodyId, &items)) return exitFor(rc, exIOERR);
  *bytes = 0;
  for (const poItem& it : items) *bytes += it.size;
  return poOK;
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
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  std::string canonical, old, what;
  poBox box;
  if (poEqualNoCase(a[1], store.name)) {
    if (int rc = poSetPoPasswordHash(&store, hash)) return exitFor(rc, exIOERR);
    what = "post office " + store.name;
  } else if (poFindUser(&store, a[1], &canonical, &old, &box)) {
    if (int rc = poSetUserPasswordHash(&store, canonical, hash)) return exitFor(rc, exIOERR);
    what = "user " + canonical + " of post office " + store.name;
  } else if (poFindRemote(&store, a[1], &canonical, &box)) {
    return poFail(exDATAERR, "remote post office " + canonical + " has no password here");
  } else {
    return poFail(exNOINPUT, "no user \"" + a[1] + "\" at post office " + store.name);
  }
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("changed the password of %s\n", what.c_str());
  return poOK;
}

// Removes a box with its directory entry (user or remote) and, with force,
// the mail in it; a box that holds mail is kept otherwise.
int removeEntry(poStore* store, const poBox& box, const std::string& what, bool force,
                long long* dropped) {
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(store, box.id, 0, &msgs)) return exitFor(rc, exIOERR);
  if (!msgs.empty() && !force) {
    return poFail(exDATAERR,
                  what + " holds " +
                      plural(static_cast<long long>(msgs.size()), "message", "messages") +
                      ": delete or move the mail first, or give --force");
  }
  for (const poMessage& m : msgs) {
    if (int rc = poDeleteMessage(store, m.id)) return exitFor(rc, exIOERR);
  }
  *dropped = static_cast<long long>(msgs.size());
  return exitFor(poRemoveBox(store, box), exIOERR);
}

int cmdRemove(const std::vector<std::string>& a, bool user) {
  const char* form = user ? "deluser DIR USER [--force]" : "delpo DIR NAME [--force]";
  bool force = a.size() == 3 && a[2] == "--force";
  if (int rc = exactArgs(a, force ? 3 : 2, form)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  std::string canonical, hash, what;
  poBox box;
  bool found = user ? poFindUser(&store, a[1], &canonical, &hash, &box)
                    : poFindRemote(&store, a[1], &canonical, &box);
  if (!found) {
    return poFail(exNOINPUT, std::string(user ? "no user \"" : "no remote post office \"") + a[1] +
                                 "\" at post office " + store.name);
  }
  what = (user ? "the mailbox of " : "the queue of ") + canonical;
  long long dropped = 0;
  if (int rc = removeEntry(&store, box, what, force, &dropped)) return rc;
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf(
      "removed %s %s from post office %s%s\n", user ? "user" : "remote post office",
      canonical.c_str(), store.name.c_str(),
      dropped ? (", and " + plural(dropped, "message", "messages") + " with it").c_str() : "");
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

int storeFile(poStore* store, std::int64_t bodyId, int seq, const std::string& kind,
              const std::string& path, const std::string& name) {
  // Opened without waiting and never through a link: a FIFO, device or
  // socket is refused at once.
  int fd = -1;
  std::int64_t size = 0;
  poFileProblem problem = poFileProblem::kNone;
  if (poOpenFileItem(path, &fd, &size, &problem) != poOK) {
    bool denied = problem == poFileProblem::kUnreadable && errno == EACCES;
    return poFail(denied ? exNOPERM : exNOINPUT, poLastError());
  }
  poItemWriter w;
  int rc = w.begin(store, bodyId, seq, kind, name);
  std::int64_t copied = 0;
  if (rc == poOK) rc = w.copyFrom(fd, 0, -1, "file " + path, &copied);
  ::close(fd);
  return exitFor(rc ? rc : w.finish(), exIOERR);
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
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(&store, a[1], &canonical, &hash, &box)) {
    return poFail(exNOINPUT, "no user \"" + a[1] + "\" at post office " + store.name);
  }
  head.from = canonical + " at " + store.name;
  head.date = poNowDate();
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(&store, head, &bodyId)) return exitFor(rc, exIOERR);
  int seq = 0;
  if (haveLines) {
    poItemWriter w;
    if (int rc = w.begin(&store, bodyId, seq++, "text", "")) return exitFor(rc, exIOERR);
    if (int rc = w.write(lines.data(), lines.size())) return exitFor(rc, exIOERR);
    if (int rc = w.finish()) return exitFor(rc, exIOERR);
  }
  for (const auto& [kind, path] : items) {
    std::string name = kind == "file" ? poBaseName(path) : "";
    if (kind == "file" && (name.empty() || name == "." || name == "..")) {
      return poFail(exDATAERR, "\"" + path + "\" does not name a file");
    }
    if (kind == "file") name = poPlainName(name);
    if (int rc = storeFile(&store, bodyId, seq++, kind, path, name)) return rc;
  }
  std::vector<std::string> und;
  int copies = 0;
  if (int rc = poDeliver(&store, bodyId, poAddresses(head), &und, &copies))
    return exitFor(rc, exIOERR);
  if (!und.empty())
    return poFail(exDATAERR, "undeliverable address \"" + und[0] + "\"; nothing sent");
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("sent a message from %s: %s\n", head.from.c_str(),
              plural(copies, "copy", "copies").c_str());
  return poOK;
}

// Text from mail as it is shown on a terminal: a control character (C0 but
// the tab, and DEL) as \xHH, so that no mail can steer the terminal; the
// rest unchanged. lines keeps line ends (LF, and CR before LF) for a text
// item; *cr carries a CR from the end of one piece to the next.
std::string visible(const char* p, std::size_t n, bool lines = false, bool* cr = nullptr) {
  std::string out;
  out.reserve(n);
  auto esc = [&out](unsigned char c) {
    static const char* const hex = "0123456789abcdef";
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (cr && *cr) {
      *cr = false;
      if (c == '\n') out += "\r";
      else esc('\r');
    }
    if (lines && c == '\r' && cr) *cr = true;
    else if ((c < 0x20 && c != '\t' && !(lines && c == '\n')) || c == 0x7f) esc(c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}
std::string visible(const std::string& s) { return visible(s.data(), s.size()); }

// The first recipient, and how many more there are.
std::string recipientOf(const poHead& h) {
  if (h.rcpts.empty()) return "-";
  std::string r = visible(h.rcpts[0].addr);
  if (h.rcpts.size() > 1) r += " +" + std::to_string(h.rcpts.size() - 1);
  return r;
}

int cmdList(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 2, "list DIR BOX")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn snapshot(&store);
  if (int rc = snapshot.begin(false)) return exitFor(rc, exIOERR);
  poBox box;
  if (int rc = poFindBox(&store, a[1], &box)) return exitFor(rc, exIOERR);
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&store, box.id, 0, &msgs)) return exitFor(rc, exIOERR);
  if (msgs.empty()) {
    std::printf("(no messages)\n");
    return poOK;
  }
  std::printf("%6s  %-16s  %10s  %-22s  %-22s  %s\n", "No", "Date", "Size", "From", "To",
              "Subject");
  long long total = 0;
  for (const poMessage& m : msgs) {
    long long bytes = 0;
    if (int rc = messageBytes(&store, m, &bytes)) return rc;
    total += bytes;
    std::printf("%6lld  %-16s  %10lld  %-22s  %-22s  %s\n", static_cast<long long>(m.no),
                visible(isoDate(m.head.date)).c_str(), bytes, visible(m.head.from).c_str(),
                recipientOf(m.head).c_str(), visible(m.head.subject).c_str());
  }
  std::printf("-- %s, %s\n",
              plural(static_cast<long long>(msgs.size()), "message", "messages").c_str(),
              plural(total, "byte", "bytes").c_str());
  return poOK;
}

// After the boxes: each message set aside and still in the hold box, and
// each message elsewhere whose item file is missing, a link, not a regular
// file or of the wrong length (a look at each file: poadmin check reads them).
int showDamage(poStore* store) {
  std::vector<poHeld> held;
  if (int rc = poListHeld(store, &held)) return exitFor(rc, exIOERR);
  for (const poHeld& h : held) {
    std::time_t at = static_cast<std::time_t>(h.at);
    std::tm tm{};
    localtime_r(&at, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M", &tm);
    std::printf("held: message %lld of %s (message %lld of %s, set aside %s): %s\n",
                static_cast<long long>(h.no), poHoldName(store).c_str(),
                static_cast<long long>(h.fromNo), h.box.c_str(), when, h.why.c_str());
  }
  std::vector<poDamaged> damaged;
  if (int rc = poFindDamagedFiles(store, &damaged)) return exitFor(rc, exIOERR);
  for (const poDamaged& d : damaged) {
    std::printf("damaged: message %lld of %s: %s\n", static_cast<long long>(d.no), d.box.c_str(),
                d.what.c_str());
  }
  return poOK;
}

// The names of every box of store, as poFindBox takes them: the users'
// mailboxes, the queues, the outbox and (with hold) the hold box.
int boxNames(poStore* store, std::vector<std::string>* names, bool hold = true) {
  std::vector<std::string> users;
  std::vector<poRemote> remotes;
  if (int rc = poListUsers(store, &users)) return exitFor(rc, exIOERR);
  if (int rc = poListRemotes(store, &remotes)) return exitFor(rc, exIOERR);
  for (const std::string& u : users) names->push_back(u);
  for (const poRemote& r : remotes) names->push_back("queue:" + r.name);
  names->push_back("outbox");
  if (hold) names->push_back(poHoldName(store));
  return poOK;
}

int cmdStatus(std::vector<std::string> a) {
  // --machine: "box NAME KIND MESSAGES BYTES OLDEST" for each box, then
  // "message BOX NO BYTES DATE FROM" for each message, fields split by tabs,
  // dates in seconds since 1970 or "-"; for scripts (pmdorvan-run's metrics).
  const bool machine = a.size() == 2 && a[1] == "--machine";
  if (machine) a.pop_back();
  if (int rc = exactArgs(a, 1, "status DIR [--machine]")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn snapshot(&store);
  if (int rc = snapshot.begin(false)) return exitFor(rc, exIOERR);
  std::vector<std::string> names;
  if (int rc = boxNames(&store, &names)) return rc;
  if (!machine) {
    std::printf("post office %s in %s\n", store.name.c_str(), a[0].c_str());
    std::printf("%-28s  %8s  %12s  %s\n", "Box", "Messages", "Size", "Oldest");
  }
  long long allMsgs = 0, allBytes = 0;
  std::string messageLines;
  for (const std::string& n : names) {
    poBox box;
    if (int rc = poFindBox(&store, n, &box)) return exitFor(rc, exIOERR);
    std::vector<poMessage> msgs;
    if (int rc = poListMessages(&store, box.id, 0, &msgs)) return exitFor(rc, exIOERR);
    long long bytes = 0, oldest = -1;
    for (const poMessage& m : msgs) {
      long long b = 0;
      if (int rc = messageBytes(&store, m, &b)) return rc;
      bytes += b;
      const long long at = dateSeconds(m.head.date);
      if (at >= 0 && (oldest < 0 || at < oldest)) oldest = at;
      if (machine)
        messageLines += "message\t" + field(n) + "\t" + std::to_string(m.no) + "\t" +
                        std::to_string(b) + "\t" + (at < 0 ? "-" : std::to_string(at)) + "\t" +
                        field(m.head.from) + "\n";
    }
    allMsgs += static_cast<long long>(msgs.size());
    allBytes += bytes;
    if (machine)
      std::printf("box\t%s\t%s\t%zu\t%lld\t%s\n", field(n).c_str(), box.kind.c_str(), msgs.size(),
                  bytes, oldest < 0 ? "-" : std::to_string(oldest).c_str());
    else
      std::printf("%-28s  %8zu  %12lld  %s\n", n.c_str(), msgs.size(), bytes,
                  msgs.empty() ? "-" : isoDate(msgs[0].head.date).c_str());
  }
  if (machine) {
    std::fputs(messageLines.c_str(), stdout);
    return poOK;
  }
  std::printf(
      "-- %s, %s, %s\n", plural(static_cast<long long>(names.size()), "box", "boxes").c_str(),
      plural(allMsgs, "message", "messages").c_str(), plural(allBytes, "byte", "bytes").c_str());
  return showDamage(&store);
}

struct Suspect {
  std::string box;
  poMessage m;
};

// Reads every item of every message in every box and checks it against its
// row (its length and SHA-256): one line for each damaged message, and 65
// when there is one. The reading takes a snapshot, so that the gateway's
// programs go on meanwhile; what it finds is checked again under the write
// lock, since a message that another program removed meanwhile takes its
// files along.
int cmdCheck(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 1, "check DIR")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  std::vector<std::string> names;
  std::vector<Suspect> suspects;
  long long messages = 0;
  {
    poTxn snapshot(&store);
    if (int rc = snapshot.begin(false)) return exitFor(rc, exIOERR);
    if (int rc = boxNames(&store, &names)) return rc;
    std::map<std::int64_t, int> bodies;  // the verdict of each body read
    for (const std::string& n : names) {
      poBox box;
      if (int rc = poFindBox(&store, n, &box)) return exitFor(rc, exIOERR);
      std::vector<poMessage> msgs;
      if (int rc = poListMessages(&store, box.id, 0, &msgs)) return exitFor(rc, exIOERR);
      messages += static_cast<long long>(msgs.size());
      for (const poMessage& m : msgs) {
        auto it = bodies.find(m.bodyId);
        int rc = it != bodies.end() ? it->second : poVerifyBody(&store, m.bodyId);
        bodies[m.bodyId] = rc;
        if (rc == poDAMAGED) suspects.push_back({box.kind == "hold" ? n : poBoxKey(box), m});
        else if (rc) return exitFor(rc, exIOERR);
      }
    }
  }
  int damaged = 0;
  if (!suspects.empty()) {
    poTxn locked(&store);
    if (int rc = locked.begin()) return exitFor(rc, exIOERR);
    for (const Suspect& s : suspects) {
      bool there = false;
      if (int rc = poMessageThere(&store, s.m.id, &there)) return exitFor(rc, exIOERR);
      if (!there) continue;
      int rc = poVerifyBody(&store, s.m.bodyId);
      if (rc == poOK) continue;
      if (rc != poDAMAGED) return exitFor(rc, exIOERR);
      std::printf("damaged: message %lld of %s: %s\n", static_cast<long long>(s.m.no),
                  s.box.c_str(), store.damage.what.c_str());
      ++damaged;
    }
  }
  std::printf("checked %s in %s: %s\n", plural(messages, "message", "messages").c_str(),
              plural(static_cast<long long>(names.size()), "box", "boxes").c_str(),
              damaged == 0 ? "every item whole" : plural(damaged, "damaged", "damaged").c_str());
  if (damaged > 0) {
    return poFail(exDATAERR,
                  plural(damaged, "damaged message", "damaged messages") + " in " + a[0]);
  }
  return poOK;
}

// The message number N of a command line; poOK, or the exit code after its line.
int messageNumber(const std::string& text, std::int64_t* no) {
  if (poParseCount(text, no)) return poOK;
  return poFail(exDATAERR, "\"" + text + "\" is not a message number");
}

// Message no of box; poOK with *m set, or the exit code after its line,
// which names them as the command line gave them (number, boxName).
int findMessage(poStore* store, const poBox& box, std::int64_t no, const std::string& number,
                const std::string& boxName, poMessage* m) {
  bool found = false;
  if (int rc = poGetMessage(store, box.id, no, m, &found)) return exitFor(rc, exIOERR);
  if (!found) return poFail(exNOINPUT, "no message " + number + " in " + boxName);
  return poOK;
}

// Opens the post office in dir and finds message number of boxName there,
// inside txn (begun for writing) when one is given; poOK, or the exit code
// after its line.
int openMessage(const std::string& dir, const std::string& boxName, const std::string& number,
                poStore* store, poTxn* txn, poBox* box, poMessage* m) {
  std::int64_t no = 0;
  if (int rc = messageNumber(number, &no)) return rc;
  if (int rc = openStore(dir, store)) return rc;
  if (txn != nullptr) {
    if (int rc = txn->begin()) return exitFor(rc, exIOERR);
  }
  if (int rc = poFindBox(store, boxName, box)) return exitFor(rc, exIOERR);
  return findMessage(store, *box, no, number, boxName, m);
}

int cmdShow(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "show DIR BOX N [--save DIR2]")) return rc;
  std::string saveDir;
  if (a.size() == 5 && a[3] == "--save") saveDir = a[4];
  else if (int rc = exactArgs(a, 3, "show DIR BOX N [--save DIR2]")) return rc;
  poStore store;
  poBox box;
  poMessage m;
  if (int rc = openMessage(a[0], a[1], a[2], &store, nullptr, &box, &m)) return rc;
  std::printf("from: %s\n", visible(m.head.from).c_str());
  for (const poRecipient& r : m.head.rcpts)
    std::printf("%s: %s\n", r.kind.c_str(), visible(r.addr).c_str());
  std::printf("subject: %s\ndate: %s\nPriority: %s\n", visible(m.head.subject).c_str(),
              visible(m.head.date).c_str(), visible(m.head.priority).c_str());
  for (const std::string& e : m.envelope) std::printf("envelope: %s\n", visible(e).c_str());
  std::vector<poItem> items;
  if (int rc = poItems(&store, m.bodyId, &items)) return exitFor(rc, exIOERR);
  for (const poItem& it : items) {
    if (it.kind == "text") {
      std::printf("text item: \n");
      std::fflush(stdout);
      char last = '\n';
      bool cr = false;
      int rc = poReadItem(&store, it.id, [&last, &cr](const char* p, std::size_t n) {
        last = p[n - 1];
        std::string text = visible(p, n, true, &cr);
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size()
                   ? poOK
                   : poFail(exIOERR, "cannot write");
      });
      if (rc) return exitFor(rc, exIOERR);
      if (cr) std::printf("\\x0d");
      // Every item ends its last line, so the next one and the prompt start afresh.
      if (last != '\n') std::printf("\n");
      continue;
    }
    std::string shown = it.name;
    if (!saveDir.empty()) {
      poOutFile out;
      if (int rc = out.open(saveDir)) return exitFor(rc, exCANTCREAT);
      std::FILE* s = out.stream();
      int rc = poReadItem(&store, it.id, [s](const char* p, std::size_t n) {
        return std::fwrite(p, 1, n, s) == n ? poOK : poFail(exIOERR, "cannot write");
      });
      if (rc) return exitFor(rc, exIOERR);
      if (int c = out.commitFresh(saveDir, poPlainName(it.name), &shown))
        return exitFor(c, exCANTCREAT);
      shown = saveDir + "/" + shown;
    }
    std::printf("file item: %s (%lld bytes)\n", visible(shown).c_str(),
                static_cast<long long>(it.size));
  }
  return poOK;
}

int manyMessages(const std::vector<std::string>& a, bool move);

int cmdMove(const std::vector<std::string>& a) {
  if (a.size() >= 3 && (a[2] == "--all" || a[2] == "--older-than")) return manyMessages(a, true);
  if (int rc = exactArgs(a, 4, "move DIR BOX N TOBOX")) return rc;
  std::int64_t no = 0;
  if (int rc = messageNumber(a[2], &no)) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  poBox from, to;
  if (int rc = poFindBox(&store, a[1], &from)) return exitFor(rc, exIOERR);
  if (int rc = poFindBox(&store, a[3], &to)) return exitFor(rc, exIOERR);
  if (from.id == to.id) return poFail(exDATAERR, "the message is in " + a[3] + " already");
  poMessage m;
  if (int rc = findMessage(&store, from, no, a[2], a[1], &m)) return rc;
  std::int64_t newNo = 0;
  if (int rc = poPutMessage(&store, to.id, m.bodyId, m.envelope, &newNo))
    return exitFor(rc, exIOERR);
  if (int rc = poDeleteMessage(&store, m.id)) return exitFor(rc, exIOERR);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("moved message %s of %s to %s as number %lld\n", a[2].c_str(), a[1].c_str(),
              a[3].c_str(), static_cast<long long>(newNo));
  return poOK;
}

int cmdDelete(const std::vector<std::string>& a) {
  if (a.size() >= 3 && (a[2] == "--all" || a[2] == "--older-than")) return manyMessages(a, false);
  if (int rc = exactArgs(a, 3, "delete DIR BOX N")) return rc;
  poStore store;
  poTxn txn(&store);
  poBox box;
  poMessage m;
  if (int rc = openMessage(a[0], a[1], a[2], &store, &txn, &box, &m)) return rc;
  if (int rc = poDeleteMessage(&store, m.id)) return exitFor(rc, exIOERR);
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::printf("deleted message %s of %s at post office %s (\"%s\" from %s)\n", a[2].c_str(),
              a[1].c_str(), store.name.c_str(), m.head.subject.c_str(), m.head.from.c_str());
  return poOK;
}

// How long ago a stored date was: "45m", "5h12m", "3d4h"; "-" for a date
// that is not in the stored form.
std::string ageOf(const std::string& date, long long now) {
  long long at = dateSeconds(date);
  if (at < 0) return "-";
  constexpr long long kDay = 24LL * 60;  // minutes
  long long m = (now > at ? now - at : 0) / 60;
  if (m < 60) return std::to_string(m) + "m";
  if (m < kDay) return std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m";
  return std::to_string(m / kDay) + "d" + std::to_string(m / 60 % 24) + "h";
}

// move DIR BOX --all|--older-than DAYS TOBOX, delete DIR BOX --all|--older-than
// DAYS: every message of the box, or those dated more than DAYS days ago, in
// one transaction; a line for each message, then one that sums up.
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
  poTxn txn(&store);
  if (int rc = txn.begin()) return exitFor(rc, exIOERR);
  poBox from, to;
  if (int rc = poFindBox(&store, a[1], &from)) return exitFor(rc, exIOERR);
  if (move) {
    if (int rc = poFindBox(&store, a.back(), &to)) return exitFor(rc, exIOERR);
    if (from.id == to.id) return poFail(exDATAERR, "the messages are in " + a.back() + " already");
  }
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&store, from.id, 0, &msgs)) return exitFor(rc, exIOERR);
  const long long before = static_cast<long long>(std::time(nullptr)) - days * 86400;
  long long done = 0, undated = 0;
  std::string lines;
  for (const poMessage& m : msgs) {
    if (!all) {
      long long at = dateSeconds(m.head.date);
      if (at < 0) ++undated;
      if (at < 0 || at >= before) continue;
    }
    std::string what = "message " + std::to_string(m.no) + " of " + a[1];
    if (move) {
      std::int64_t newNo = 0;
      if (int rc = poPutMessage(&store, to.id, m.bodyId, m.envelope, &newNo))
        return exitFor(rc, exIOERR);
      lines += "moved " + what + " to " + a.back() + " as number " + std::to_string(newNo);
    } else {
      lines += "deleted " + what;
    }
    lines += " (\"" + visible(m.head.subject) + "\" from " + visible(m.head.from) + ")\n";
    if (int rc = poDeleteMessage(&store, m.id)) return exitFor(rc, exIOERR);
    ++done;
  }
  if (int rc = txn.commit()) return exitFor(rc, exIOERR);
  std::fputs(lines.c_str(), stdout);
  std::printf("%s %s of %s%s at post office %s%s\n", move ? "moved" : "deleted",
              plural(done, "message", "messages").c_str(), a[1].c_str(),
              move ? (" to " + a.back()).c_str() : "", store.name.c_str(),
              all ? "" : (", dated more than " + plural(days, "day", "days") + " ago").c_str());
  if (undated > 0) {
    std::printf("left %s whose date is not in the stored form\n",
                plural(undated, "message", "messages").c_str());
  }
  return poOK;
}

// queue DIR: every message of every box (as status orders them), one line
// each; a message of the foreign outbox whose last hand-over failed gets a
// second line with the MTA's reason.
int cmdQueue(const std::vector<std::string>& a) {
  if (int rc = exactArgs(a, 1, "queue DIR")) return rc;
  poStore store;
  if (int rc = openStore(a[0], &store)) return rc;
  poTxn snapshot(&store);
  if (int rc = snapshot.begin(false)) return exitFor(rc, exIOERR);
  std::vector<std::string> names;
  if (int rc = boxNames(&store, &names, false)) return rc;
  const long long now = static_cast<long long>(std::time(nullptr));
  long long count = 0, bytes = 0;
  for (const std::string& n : names) {
    poBox box;
    if (int rc = poFindBox(&store, n, &box)) return exitFor(rc, exIOERR);
    std::vector<poMessage> msgs;
    if (int rc = poListMessages(&store, box.id, 0, &msgs)) return exitFor(rc, exIOERR);
    for (const poMessage& m : msgs) {
      if (count++ == 0) {
        std::printf("%-20s  %6s  %-7s  %10s  %-22s  %s\n", "Box", "No", "Age", "Size", "From",
                    "To");
      }
      long long b = 0;
      if (int rc = messageBytes(&store, m, &b)) return rc;
      bytes += b;
      std::string to;
      for (const std::string& r : m.envelope.empty() ? poAddresses(m.head) : m.envelope)
        to += (to.empty() ? "" : ", ") + visible(r);
      std::printf("%-20s  %6lld  %-7s  %10lld  %-22s  %s\n", visible(n).c_str(),
                  static_cast<long long>(m.no), ageOf(m.head.date, now).c_str(), b,
                  visible(m.head.from).c_str(), to.c_str());
      poHandOver h;
      bool failed = false;
      if (box.kind == "outbox") {
        if (int rc = poGetHandOver(&store, m.id, &h, &failed)) return exitFor(rc, exIOERR);
      }
      if (!failed) continue;
      char at[32] = "-";
      std::time_t t = static_cast<std::time_t>(h.at);
      std::tm local{};
      if (localtime_r(&t, &local)) std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M", &local);
      std::printf("%-20s  (last hand-over %s: %s%s)\n", "", at, visible(h.reason).c_str(),
                  h.tooLarge > 0
                      ? ("; too large " + plural(h.tooLarge, "run", "runs") + " in a row").c_str()
                      : "");
    }
  }
  if (count == 0) {
    std::printf("(no messages)\n");
    return poOK;
  }
  std::printf("-- %s, %s\n", plural(count, "message", "messages").c_str(),
              plural(bytes, "byte", "bytes").c_str());
  return poOK;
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
    return poFail(exDATAERR, plural(held, "damaged message", "damaged messages") +
                                 " set aside into hold (poadmin status DIR shows them)");
  }
  if (left > 0)
    return poFail(exCONFIG, std::to_string(left) + " message(s) without a route left in outboxes");
  if (unread > 0)
    return poFail(exCONFIG,
                  plural(unread, "post office", "post offices") + " in no route of " + a[0]);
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
