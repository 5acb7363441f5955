// poadmin - the post office's admin command: create post offices, users and
// remote post offices, send, list, show and move mail, and relay foreign
// mail between post offices named in a network map.
//
// Every subcommand is one transaction per post office; exit code 0 on
// success, 1 with one line on stderr on failure (relay: one line per message
// left without a route, then the summary line).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_deliver.h"
#include "po_files.h"
#include "po_store.h"

namespace {

// run() prints this text whole on stdout for --help and returns success, while a wrong call gets
// the single stderr line that usage() builds. The short forms passed to needArgs() repeat the
// syntax given here, so a changed option has to be edited in both places.
const char* kHelp = R"(usage: poadmin SUBCOMMAND ...

  create DIR NAME PASSWORD        make a post office NAME in directory DIR
  adduser DIR USER PASSWORD       add a local user and its mailbox
  addpo DIR NAME ADDR [--cmts TEXT] [--locn TEXT]
                                  add a remote post office (ADDR such as
                                  "DORVAN: dorvanb@pob.example") and its queue
  directory DIR                   list the users and remote post offices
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
  relay MAP                       carry the foreign outbox of every post
                                  office in MAP to the mailboxes MAP names
  keep DIR [DAYS]                 show or set how many days the records of
                                  messages taken in are kept (default 30)

BOX is a user's mailbox (USER or mailbox:USER), a queue (queue:PO) or the
foreign outbox (outbox). ADDR is "user at PO", a local user, a remote post
office, or a foreign address holding '@'.

MAP: one route per line, "FOREIGN-ADDRESS POST-OFFICE-DIR MAILBOX"; blank
lines and lines starting with '#' are ignored. Mail in an outbox for
FOREIGN-ADDRESS is delivered into MAILBOX of the post office in
POST-OFFICE-DIR: first into the target, then out of the outbox. A target
that took a message before (a relay stopped in between) takes it no second
time.
)";

// Hands back poFAILED through poFail(), so a caller can leave with "return usage(...)" and needs
// no status of its own.
int usage(const std::string& why) {
  return poFail(poFAILED, why + " (poadmin --help for usage)");
}

// Checks the lower bound alone; words beyond n are up to the command. The vector starts after the
// subcommand, so "create DIR NAME" arrives as two words, 2 < 3, and the form is reported. Callers
// test the result with "if (int rc = ...)", which relies on poOK being zero.
int needArgs(const std::vector<std::string>& a, std::size_t n, const char* form) {
  if (a.size() < n) return usage(std::string("usage: poadmin ") + form);
  return poOK;
}

// Name and password are checked before poCreateStore(), so a refused word ends the command before
// the directory is touched.
int cmdCreate(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "create DIR NAME PASSWORD")) return rc;
  if (a.size() > 3) return usage("too many words for create");
  if (int rc = poCheckName("post-office name", a[1])) return rc;
  if (int rc = poCheckPassword(a[2])) return rc;
  if (int rc = poCreateStore(a[0], a[1], a[2])) return rc;
  std::printf("created post office %s in %s\n", a[1].c_str(), a[0].c_str());
  return poOK;
}

// The pattern of the commands that change a store: check the words, open, begin, change, commit. A
// return in between skips commit(), the step that makes the change last. The transaction is
// declared after the store, so it is destroyed first, while the store it points at still exists.
int cmdAddUser(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "adduser DIR USER PASSWORD")) return rc;
  if (a.size() > 3) return usage("too many words for adduser");
  if (int rc = poCheckName("user name", a[1])) return rc;
  if (int rc = poCheckPassword(a[2])) return rc;
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  if (int rc = poAddUser(&store, a[1], a[2])) return rc;
  return txn.commit();
}

int cmdAddPo(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "addpo DIR NAME ADDR [--cmts TEXT] [--locn TEXT]")) return rc;
  std::string cmts, locn;
  // Options come in pairs after the three fixed words. An option standing last has no value, fails
  // the i + 1 test and is reported as unknown; of two equal options the later one wins.
  for (std::size_t i = 3; i < a.size(); ++i) {
    if ((a[i] == "--cmts" || a[i] == "--locn") && i + 1 < a.size()) {
      (a[i] == "--cmts" ? cmts : locn) = a[i + 1];
      ++i;
    } else {
      return usage("unknown option \"" + a[i] + "\" for addpo");
    }
  }
  if (int rc = poCheckName("post-office name", a[1])) return rc;
  // These three values come out again as single tagged lines in EXPORT's DIRECTORY/P form, such as
  // "addr: ...", so they go through the same check as message headings. Pointers avoid copying the
  // strings into the temporary list.
  for (const std::string* v : std::vector<const std::string*>{&a[2], &cmts, &locn}) {
    if (int rc = poCheckHeading("a directory value", *v)) return rc;
  }
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  if (int rc = poAddRemote(&store, a[1], a[2], cmts, locn)) return rc;
  return txn.commit();
}

// Both lists are read before the first line is printed, so a failed read leaves no partial
// directory on stdout.
int cmdDirectory(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "directory DIR")) return rc;
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  std::vector<std::string> users;
  std::vector<poRemote> remotes;
  if (int rc = poListUsers(&store, &users)) return rc;
  if (int rc = poListRemotes(&store, &remotes)) return rc;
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
  std::FILE* f = std::fopen(path.c_str(), "rb");
  struct stat st {};
  if (!f || ::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (f) std::fclose(f);
    return poFail(poFAILED, "cannot read file " + path);
  }
  // The item belongs to a body the caller has already made, inside the caller's open transaction.
  // The file passes through one buffer of poCHUNK bytes, so memory use does not grow with its
  // size.
  poItemWriter w;
  int rc = w.begin(store, bodyId, seq, kind, name);
  std::string buf(poCHUNK, '\0');
  std::size_t n;
  while (rc == poOK && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) rc = w.write(buf.data(), n);
  // fread() returns 0 at the end of the file and on a read error alike, so the stream has to be
  // asked which it was, and before fclose() ends it. Without this a half-read file would be stored
  // as a complete item.
  if (rc == poOK && std::ferror(f)) rc = poFail(poFAILED, "cannot read file " + path);
  std::fclose(f);
  // finish() is called just for an item written to its end; after an error the first status is
  // returned and the caller leaves without committing.
  return rc ? rc : w.finish();
}

// Words are parsed and checked in full before the store is opened. Then body, items and deliveries
// are made in one transaction, in that order, since items and deliveries both need the body's id.
int cmdSend(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 2, "send DIR USER --to ADDR ...")) return rc;
  poHead head;
  std::string lines;
  bool haveLines = false;
  std::vector<std::pair<std::string, std::string>> items;  // kind, path
  // Every option of send takes a value, so a turn of the loop uses up two words. Lines from --text
  // gather in one string, while --text-file and --attach keep their order in items: "--text a
  // --attach f --text b" gives a text item "a\nb\n" with seq 0 and then f with seq 1.
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& o = a[i];
    // This test comes before the option is recognised, so a last word standing alone is reported
    // as lacking a value even if it is no known option.
    if (i + 1 >= a.size()) return usage("option \"" + o + "\" needs a value");
    const std::string& v = a[++i];
    // The option without its two dashes is the recipient's kind: "--cc" is stored as "cc", the
    // word that show prints before the address.
    if (o == "--to" || o == "--cc" || o == "--bcc") head.rcpts.push_back({o.substr(2), v});
    else if (o == "--subject") head.subject = v;
    else if (o == "--priority") head.priority = v;
    else if (o == "--text") { lines += v + "\n"; haveLines = true; }
    else if (o == "--text-file") items.push_back({"text", v});
    else if (o == "--attach") items.push_back({"file", v});
    else return usage("unknown option \"" + o + "\" for send");
    // Values that become heading lines must pass the heading check. Text and file paths are left
    // out, because they do not end up in a heading.
    if (o != "--text" && o != "--text-file" && o != "--attach") {
      if (int rc = poCheckHeading(o.substr(2), v)) return rc;
    }
  }
  if (head.rcpts.empty()) return usage("send needs at least one --to, --cc or --bcc");
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  // poFindUser() also fills the password hash, which goes unused here: send asks for no password.
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(&store, a[1], &canonical, &hash, &box)) {
    return poFail(poBAD_MAILBOX, "no user \"" + a[1] + "\" at post office " + store.name);
  }
  // The sender is written with the spelling the store holds, not the one typed, followed by the
  // post office's name, as in "alice at POA".
  head.from = canonical + " at " + store.name;
  head.date = poNowDate();
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(&store, head, &bodyId)) return rc;
  int seq = 0;
  // The collected --text lines take the first sequence number, wherever they stood on the command
  // line; the files follow from the next number on.
  if (haveLines) {
    poItemWriter w;
    if (int rc = w.begin(&store, bodyId, seq++, "text", "")) return rc;
    if (int rc = w.write(lines.data(), lines.size())) return rc;
    if (int rc = w.finish()) return rc;
  }
  for (const auto& [kind, path] : items) {
    std::string name = kind == "file" ? poBaseName(path) : "";
    // A path such as "dir/.." has a base name that cannot name a file. The test runs on the raw
    // base name, before poPlainName() below rewrites it and could hide the case.
    if (kind == "file" && (name.empty() || name == "." || name == "..")) {
      return poFail(poFAILED, "\"" + path + "\" does not name a file");
    }
    // The name is made plain when the item is stored, so show, EXPORT and an archive meet the
    // plain form: "a..b c" is kept as "a._b_c".
    if (kind == "file") name = poPlainName(name);
    if (int rc = storeFile(&store, bodyId, seq++, kind, path, name)) return rc;
  }
  std::vector<std::string> und;
  int copies = 0;
  if (int rc = poDeliver(&store, bodyId, poAddresses(head), &und, &copies)) return rc;
  // By now the deliverable copies are already written, but inside the open transaction. Returning
  // before commit() drops them too, so a single bad address keeps the whole message from being
  // sent.
  if (!und.empty()) return poFail(poFAILED, "undeliverable address \"" + und[0] + "\"; nothing sent");
  return txn.commit();
}

int cmdList(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 2, "list DIR BOX")) return rc;
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poBox box;
  if (int rc = poFindBox(&store, a[1], &box)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&store, box.id, 0, &msgs)) return rc;
  // The number in the first column is the message's own number in its box, the N that show and
  // move take, not its position in this list.
  for (const poMessage& m : msgs) {
    std::vector<poItem> items;
    if (int rc = poItems(&store, m.bodyId, &items)) return rc;
    std::printf("%6lld  %-14s  %-24s  %s  [%zu item(s)]\n", static_cast<long long>(m.no),
                m.head.date.c_str(), m.head.from.c_str(), m.head.subject.c_str(), items.size());
  }
  if (msgs.empty()) std::printf("(no messages)\n");
  return poOK;
}

// Accepts exactly three words, or five with --save as the fourth; four words or another option
// give the usage line. Nothing in the store is changed, so there is no transaction.
int cmdShow(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 3, "show DIR BOX N [--save DIR2]")) return rc;
  std::string saveDir;
  if (a.size() == 5 && a[3] == "--save") saveDir = a[4];
  else if (a.size() != 3) return usage("usage: poadmin show DIR BOX N [--save DIR2]");
  std::int64_t no = 0;
  if (!poParseCount(a[2], &no)) return usage("\"" + a[2] + "\" is not a message number");
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poBox box;
  if (int rc = poFindBox(&store, a[1], &box)) return rc;
  poMessage m;
  bool found = false;
  if (int rc = poGetMessage(&store, box.id, no, &m, &found)) return rc;
  if (!found) return poFail(poFAILED, "no message " + a[2] + " in " + a[1]);
  std::printf("from: %s\n", m.head.from.c_str());
  for (const poRecipient& r : m.head.rcpts) std::printf("%s: %s\n", r.kind.c_str(), r.addr.c_str());
  std::printf("subject: %s\ndate: %s\nPriority: %s\n", m.head.subject.c_str(), m.head.date.c_str(),
              m.head.priority.c_str());
  // The envelope holds the addresses this copy was delivered for. They can be fewer than the
  // recipients in the headings above, since relay stores for each mailbox just those that lead to
  // it.
  for (const std::string& e : m.envelope) std::printf("envelope: %s\n", e.c_str());
  std::vector<poItem> items;
  if (int rc = poItems(&store, m.bodyId, &items)) return rc;
  for (const poItem& it : items) {
    if (it.kind == "text") {
      std::printf("text item: \n");
      std::fflush(stdout);
      // The item is handed over in pieces, and a short write makes the callback return an error,
      // which comes back as the status of poReadItem().
      int rc = poReadItem(&store, it.id, [](const char* p, std::size_t n) {
        return std::fwrite(p, 1, n, stdout) == n ? poOK : poFail(poFAILED, "cannot write");
      });
      if (rc) return rc;
      continue;
    }
    std::string shown = it.name;
    if (!saveDir.empty()) {
      // Each attachment gets an output file of its own, which receives its final name in
      // commitFresh() after the last byte is written. A failed read or write returns before that
      // step; attachments saved earlier in the loop stay.
      poOutFile out;
      if (int rc = out.open(saveDir)) return rc;
      std::FILE* s = out.stream();
      int rc = poReadItem(&store, it.id, [s](const char* p, std::size_t n) {
        return std::fwrite(p, 1, n, s) == n ? poOK : poFail(poFAILED, "cannot write");
      });
      if (rc) return rc;
      if (int c = out.commitFresh(saveDir, poPlainName(it.name), &shown)) return c;
      // commitFresh() has put the name really used into shown, which can differ from the item's
      // name, so the line printed below points at the file that was written.
      shown = saveDir + "/" + shown;
    }
    std::printf("file item: %s (%lld bytes)\n", shown.c_str(), static_cast<long long>(it.size));
  }
  return poOK;
}

// The lookups, the new entry and the deletion share one transaction, so the message is not lost or
// doubled if the command stops between them.
int cmdMove(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 4, "move DIR BOX N TOBOX")) return rc;
  std::int64_t no = 0;
  if (!poParseCount(a[2], &no)) return usage("\"" + a[2] + "\" is not a message number");
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  poBox from, to;
  if (int rc = poFindBox(&store, a[1], &from)) return rc;
  if (int rc = poFindBox(&store, a[3], &to)) return rc;
  // Compared by id because one box can be written in two ways: BOB and mailbox:BOB both name the
  // user's mailbox.
  if (from.id == to.id) return usage("the message is in " + a[3] + " already");
  poMessage m;
  bool found = false;
  if (int rc = poGetMessage(&store, from.id, no, &m, &found)) return rc;
  if (!found) return poFail(poFAILED, "no message " + a[2] + " in " + a[1]);
  std::int64_t newNo = 0;
  // The new entry uses the same body, so no item is copied, and it is made before the old entry
  // goes, so the body is at no moment without a message. The envelope travels along because relay
  // chooses its routes from it. The target box gives the message a new number.
  if (int rc = poPutMessage(&store, to.id, m.bodyId, m.envelope, &newNo)) return rc;
  if (int rc = poDeleteMessage(&store, m.id)) return rc;
  if (int rc = txn.commit()) return rc;
  std::printf("moved message %s of %s to %s as number %lld\n", a[2].c_str(), a[1].c_str(),
              a[3].c_str(), static_cast<long long>(newNo));
  return poOK;
}

// The records that let a repeated copy of a message be recognised are kept
// for a number of days; IMPORT and relay remove older ones.
int cmdKeep(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "keep DIR [DAYS]")) return rc;
  if (a.size() > 2) return usage("too many words for keep");
  // First holds the number from the command line, later the one read back from the store, so the
  // printed line shows the stored value whether or not DAYS was given.
  std::int64_t days = 0;
  if (a.size() == 2 && !poParseCount(a[1], &days)) {
    return usage("\"" + a[1] + "\" is not a number of days");
  }
  poStore store;
  if (int rc = poOpenStore(a[0], &store)) return rc;
  poTxn txn(&store);
  if (int rc = txn.begin()) return rc;
  if (a.size() == 2) {
    if (int rc = poSetKeepDays(&store, days)) return rc;
    // A shorter period takes effect at once: records now too old are removed before the count
    // below is taken.
    if (int rc = poExpireSeen(&store)) return rc;
  }
  if (int rc = poKeepDays(&store, &days)) return rc;
  poStmt q(&store, "SELECT count(*) FROM seen");
  if (q.step() != SQLITE_ROW) return poFAILED;
  std::int64_t records = q.i64(0);
  if (int rc = txn.commit()) return rc;
  std::printf("records kept %lld days (%lld now)\n", static_cast<long long>(days),
              static_cast<long long>(records));
  return poOK;
}

// ---- relay ----

struct Route {
  // The fields are cut at white space, so a directory or mailbox containing a blank cannot be
  // written in a map.
  std::string address, dir, mailbox;
};

// Reads the map to its end before any mail is touched, so a bad line anywhere stops the relay at
// the start. Line numbers in messages count blank and comment lines too.
int readMap(const std::string& path, std::vector<Route>* routes) {
  std::ifstream in(path);
  if (!in) return poFail(poFAILED, "cannot read network map " + path);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    Route r;
    // Reading a word skips leading blanks, so an empty line, a line of blanks and an indented '#'
    // line are all passed over here.
    if (!(words >> r.address) || r.address[0] == '#') continue;
    std::string extra;
    // Exactly three words are accepted. A fourth one is an error, and that includes a comment
    // placed after a route.
    if (!(words >> r.dir >> r.mailbox) || (words >> extra)) {
      return poFail(poFAILED, "network map " + path + ", line " + std::to_string(no) +
                                  ": expected FOREIGN-ADDRESS POST-OFFICE-DIR MAILBOX");
    }
    routes->push_back(r);
  }
  // getline() ends the loop at the end of the file and on a read error alike; bad() tells them
  // apart, so a map read in part is not used.
  if (in.bad()) return poFail(poFAILED, "cannot read network map " + path);
  return poOK;
}

// The first matching route wins when an address is listed twice; case does not matter. The result
// points into the vector, so the routes must stay unchanged while it is in use.
const Route* findRoute(const std::vector<Route>& routes, const std::string& addr) {
  for (const Route& r : routes) {
    if (poEqualNoCase(r.address, poTrim(addr))) return &r;
  }
  return nullptr;
}

// Copies one message whole into the target's mailbox, in one transaction
// there, with its record: a message the target took before (the relay was
// stopped before it left the outbox) is not stored again.
int relayInto(poStore* src, const poMessage& m, const Route& r,
              const std::vector<std::string>& addrs) {
  poStore dst;
  if (int rc = poOpenStore(r.dir, &dst)) return rc;
  poTxn txn(&dst);
  if (int rc = txn.begin()) return rc;
  // Old records go before the lookup below, so a repeated copy is recognised just as long as the
  // target's own keep period runs.
  if (int rc = poExpireSeen(&dst)) return rc;
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(&dst, r.mailbox, &canonical, &hash, &box)) {
    return poFail(poFAILED, "no mailbox \"" + r.mailbox + "\" at the post office in " + r.dir);
  }
  bool seen = false;
  // A copy is known by its origin together with the target box, so the same message may still go
  // into a second mailbox of this post office.
  if (int rc = poSeenBefore(&dst, m.head.origin, poBoxKey(box), &seen)) return rc;
  if (int rc = poRecordSeen(&dst, m.head.origin, poBoxKey(box))) return rc;
  // Committing here keeps the expiry and the record although no message is stored. Success is
  // returned, so the caller goes on to remove the message from the outbox.
  if (seen) return txn.commit();
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(&dst, m.head, &bodyId)) return rc;
  std::vector<poItem> items;
  if (int rc = poItems(src, m.bodyId, &items)) return rc;
  int seq = 0;
  for (const poItem& it : items) {
    poItemWriter w;
    if (int rc = w.begin(&dst, bodyId, seq++, it.kind, it.name)) return rc;
    // Each piece read from the source goes straight into the target's item, so a large attachment
    // is not held in memory. A failed write stops the read and arrives here as its status.
    int rc = poReadItem(src, it.id, [&w](const char* p, std::size_t n) { return w.write(p, n); });
    if (rc) return rc;
    if (int c = w.finish()) return c;
  }
  std::int64_t no = 0;
  if (int rc = poPutMessage(&dst, box.id, bodyId, addrs, &no)) return rc;
  return txn.commit();
}

// The outbox is listed in full first, so removing messages in the loop does not disturb the walk.
// A hard error returns at once; messages moved before it stay moved, as each was committed on its
// own.
int relayOutbox(const std::string& dir, const std::vector<Route>& routes, int* moved, int* left) {
  poStore src;
  if (int rc = poOpenStore(dir, &src)) return rc;
  poBox outbox;
  if (int rc = poOutbox(&src, &outbox)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&src, outbox.id, 0, &msgs)) return rc;
  for (const poMessage& m : msgs) {
    std::vector<std::string> addrs = m.envelope.empty() ? poAddresses(m.head) : m.envelope;
    // One copy per target mailbox, its envelope the addresses that lead there.
    std::vector<std::pair<const Route*, std::vector<std::string>>> plan;
    // After a missing route the loop still goes through the remaining addresses, so a single run
    // reports every address of the message that lacks one.
    bool routed = true;
    for (const std::string& addr : addrs) {
      const Route* r = findRoute(routes, addr);
      if (!r) {
        std::fprintf(stderr, "poadmin: no route for \"%s\" (message %lld stays in the outbox of %s)\n",
                     addr.c_str(), static_cast<long long>(m.no), dir.c_str());
        routed = false;
        continue;
      }
      // Directories are compared as spelled, mailbox names without regard to case. Two addresses
      // routed to "bob" and "BOB" in the same directory thus share one plan entry with two
      // envelope addresses, and the mailbox gets one copy.
      auto same = std::find_if(plan.begin(), plan.end(), [r](const auto& p) {
        return p.first->dir == r->dir && poEqualNoCase(p.first->mailbox, r->mailbox);
      });
      if (same == plan.end()) plan.push_back({r, {addr}});
      else same->second.push_back(addr);
    }
    // One address without a route holds the whole message back, even from mailboxes that do have
    // one; it stays complete in the outbox until the map covers it.
    if (!routed) {
      ++*left;
      continue;
    }
    // The copies are safe in their targets before the message leaves the
    // outbox; a target that took it before takes it no second time.
    for (const auto& [r, to] : plan) {
      if (int rc = relayInto(&src, m, *r, to)) return rc;
    }
    poTxn txn(&src);
    if (int rc = txn.begin()) return rc;
    if (int rc = poDeleteMessage(&src, m.id)) return rc;
    if (int rc = txn.commit()) return rc;
    ++*moved;
  }
  return poOK;
}

int cmdRelay(const std::vector<std::string>& a) {
  if (int rc = needArgs(a, 1, "relay MAP")) return rc;
  if (a.size() > 1) return usage("too many words for relay");
  std::vector<Route> routes;
  if (int rc = readMap(a[0], &routes)) return rc;
  std::vector<std::string> dirs;
  // Every directory in the map is both a possible target and a source whose outbox is emptied. A
  // directory named by several routes is visited once, in the order of its first mention.
  for (const Route& r : routes) {
    bool seen = false;
    for (const std::string& d : dirs) seen = seen || d == r.dir;
    if (!seen) dirs.push_back(r.dir);
  }
  int moved = 0, left = 0;
  for (const std::string& d : dirs) {
    // An error other than a missing route ends the relay here, before the summary and before the
    // directories behind this one.
    if (int rc = relayOutbox(d, routes, &moved, &left)) return rc;
  }
  std::printf("relayed %d message(s)\n", moved);
  // Messages left behind make the command fail even though others were moved; the count of those
  // has already gone to stdout.
  if (left > 0) return poFail(poFAILED, std::to_string(left) + " message(s) without a route left in outboxes");
  return poOK;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("no subcommand given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return poOK;
  }
  // Starts behind the subcommand, so a[0] is the first word after it: the directory, or for relay
  // the map.
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "create") return cmdCreate(a);
  if (cmd == "adduser") return cmdAddUser(a);
  if (cmd == "addpo") return cmdAddPo(a);
  if (cmd == "directory") return cmdDirectory(a);
  if (cmd == "send") return cmdSend(a);
  if (cmd == "list") return cmdList(a);
  if (cmd == "show") return cmdShow(a);
  if (cmd == "move") return cmdMove(a);
  if (cmd == "relay") return cmdRelay(a);
  if (cmd == "keep") return cmdKeep(a);
  return usage("unknown subcommand \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  // poadmin knows only success and failure.
  return poReport("poadmin", run(argc, argv)) == poOK ? poOK : poFAILED;
}
