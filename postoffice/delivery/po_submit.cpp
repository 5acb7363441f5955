// po_submit - the foreign outbox handed to the MTA: through a
// sendmail-compatible command, or in one SMTP session with the local MTA.
//
// Each message is first written whole in mail form to a file without a name
// in the post office's directory; only then does the MTA see any of it: the
// sendmail command gets that file as its standard input, the SMTP session
// sends it as the data of one transaction. A submit killed at any point
// therefore never hands over a cut message: the sendmail command reads a
// complete file, and an SMTP session cut before its end of data is
// discarded by the MTA. A message leaves the outbox only after the MTA took
// it (sendmail ended with 0, or the MTA answered 250); a run killed in
// between submits it again at the next run under the same Message-ID, and
// the far side stores it once.
#include "po_submit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>

#include "po_archive.h"
#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_mime.h"
#include "po_route.h"
#include "po_smtp.h"
#include "po_store.h"
#include "po_store_hold.h"
#include "po_sysexits.h"

const char* poSUBMIT_HELP =
    "  submit DIR --bounce ADDR [--smtp HOST[:PORT] | --sendmail COMMAND]\n"
    "         [--max-size BYTES] [--return-after RUNS] [--map MAP]\n"
    "                                  hand the foreign outbox to the MTA, each\n"
    "                                  message written whole first: with --smtp\n"
    "                                  in one SMTP session (out of the outbox\n"
    "                                  once the MTA answered 250; 4xx leaves it\n"
    "                                  for the next run), else to COMMAND\n"
    "                                  (default /usr/sbin/sendmail; words split\n"
    "                                  on blanks, no shell) with -i -f ADDR --\n"
    "                                  and its recipients, out of the outbox\n"
    "                                  once COMMAND ends with 0; 75 leaves it\n"
    "                                  for the next run; larger than BYTES\n"
    "                                  as the MTA counts it (default 10240000)\n"
    "                                  stays, reported; 69 when a message stays\n"
    "                                  for another reason, 75 when the MTA\n"
    "                                  cannot be reached; one refused as too\n"
    "                                  large RUNS runs in a row (default 4)\n"
    "                                  goes back to its sender as undeliverable;\n"
    "                                  a damaged one goes to hold (65);\n"
    "                                  ADDR (where bounces go) may not lead to a\n"
    "                                  Dorvan-user: not a remote's, nor one\n"
    "                                  that MAP (default /etc/pmdorvan/\n"
    "                                  podeliver.map) opens only to peers\n";

namespace {

constexpr const char* kUsageLine =
    "usage: poadmin submit DIR --bounce ADDR [--smtp HOST[:PORT] | --sendmail COMMAND] "
    "[--max-size BYTES] [--return-after RUNS] [--map MAP]";

struct Settings {
  std::string dir;
  std::vector<std::string> command{"/usr/sbin/sendmail"};
  bool commandGiven = false;
  std::string smtp;  // HOST[:PORT], or "" for the sendmail command
  std::string bounce;
  std::int64_t maxSize = 10240000;
  std::int64_t returnAfter = 4;  // runs that refuse a message as too large before it goes back
  std::string map = "/etc/pmdorvan/podeliver.map";  // the delivery map, when there is one
};

int parse(const std::vector<std::string>& a, Settings* s) {
  if (a.empty()) return poFail(exUSAGE, kUsageLine);
  s->dir = a[0];
  for (std::size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return poFail(exUSAGE, "option \"" + a[i] + "\" needs a value");
    const std::string& v = a[i + 1];
    if (a[i] == "--bounce") {
      s->bounce = v;
    } else if (a[i] == "--sendmail") {
      std::istringstream words(v);
      s->command.clear();
      for (std::string w; words >> w;) s->command.push_back(w);
      if (s->command.empty()) return poFail(exUSAGE, "--sendmail needs a command");
      s->commandGiven = true;
    } else if (a[i] == "--smtp") {
      if (v.empty()) return poFail(exUSAGE, "--smtp needs HOST or HOST:PORT");
      s->smtp = v;
    } else if (a[i] == "--return-after") {
      if (!poParseCount(v, &s->returnAfter))
        return poFail(exUSAGE, "--return-after needs a number of runs");
    } else if (a[i] == "--map") {
      s->map = v;
    } else if (a[i] == "--max-size") {
      if (!poParseCount(v, &s->maxSize))
        return poFail(exUSAGE, "--max-size needs a number of bytes");
    } else {
      return poFail(exUSAGE, "unknown option \"" + a[i] + "\" for submit");
    }
  }
  if (s->commandGiven && !s->smtp.empty())
    return poFail(exUSAGE, "submit takes --smtp or --sendmail, not both");
  if (s->bounce.empty())
    return poFail(exUSAGE, "submit needs --bounce ADDR, an address of this site's administrator");
  std::string why;
  if (poCheckForeignAddress(s->bounce, &why) != poOK)
    return poFail(exUSAGE, "--bounce \"" + s->bounce + "\" is no address: " + why);
  return poOK;
}

bool sameDir(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// Bounces must reach a person at this site, never a Dorvan-user: a gateway
// would answer them as misdirected mail. Refused: the address of a remote
// post office's Dorvan-user, and an address that the delivery map (when
// there is one) leads into this post office but opens only to peers, as
// it does for the Dorvan-user's own address (bounces come from any MTA).
int checkBounce(poStore* store, const Settings& s) {
  std::vector<poRemote> remotes;
  if (int rc = poListRemotes(store, &remotes)) return rc;
  std::string fan;
  for (const poRemote& r : remotes) {
    if (poDorvanFan(r.addr, &fan) && poEqualNoCase(poTrim(fan), s.bounce)) {
      return poFail(exUSAGE, "--bounce " + s.bounce +
                                 " is the Dorvan-user's address of remote post office " + r.name +
                                 ": give this site's administrator's address");
    }
  }
  std::ifstream map(s.map);
  std::string line;
  while (map && std::getline(map, line)) {
    std::istringstream words(line);
    std::string addr, dir, mailbox, client, clients;
    if (!(words >> addr >> dir >> mailbox) || addr[0] == '#') continue;
    if (!poEqualNoCase(addr, s.bounce) || !sameDir(dir, s.dir)) continue;
    bool any = false;
    while (words >> client) {
      any = any || client == "any";
      clients += (clients.empty() ? "" : " ") + client;
    }
    if (any) return poOK;
    return poFail(exUSAGE, "--bounce " + s.bounce + " leads to mailbox " + mailbox + ", which " +
                               s.map + " opens only to " + clients +
                               ": that is the Dorvan-user's address; bounces come from any "
                               "MTA, so give the administrator's address (its route ends in any)");
  }
  return poOK;
}

// The foreign addresses a copy in the outbox is for.
std::vector<std::string> recipients(const poMessage& m) {
  std::vector<std::string> out;
  for (const std::string& a : m.envelope.empty() ? poAddresses(m.head) : m.envelope) {
    std::string t = poTrim(a);
    if (t.find('@') != std::string::npos) out.push_back(t);
  }
  return out;
}

// A file without a name, its descriptor closed with it.
struct Unnamed {
  Unnamed() = default;
  Unnamed(const Unnamed&) = delete;
  Unnamed& operator=(const Unnamed&) = delete;
  ~Unnamed() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// A private file without a name in dir (gone with the process that holds
// it); poOK or poFAILED.
int openUnnamed(const std::string& dir, Unnamed* f) {
  f->fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f->fd >= 0) return poOK;
  std::string name = dir + "/.po-mailXXXXXX";
  f->fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (f->fd < 0) return poFailErrno(poFAILED, "cannot make a file in " + dir, errno);
  ::unlink(name.c_str());
  return poOK;
}

// One message in mail form, whole in a file, with the figures the MTA counts.
struct MailFile {
  Unnamed file;
  std::int64_t size = 0;       // bytes, LF line ends
  std::int64_t lines = 0;      // line ends
  std::int64_t longLines = 0;  // lines of 128 bytes or more (and again for 16 KiB or more)
  std::int64_t crlfSize = 0;   // bytes with every bare LF made CR LF
};

// A mail file already open (one of the two SMTP mode keeps for its run) is
// written again from its start and cut to the new message: a file made for
// every message costs more than the message itself where the file system
// looks long for a free inode (many files deleted of late, as in a queue).
int writeMail(poStore* store, const poMessage& m, const poWireOut& out, const std::string& dir,
              MailFile* mail) {
  mail->size = mail->lines = mail->longLines = mail->crlfSize = 0;
  if (mail->file.fd < 0) {
    if (int rc = openUnnamed(dir, &mail->file)) return rc;
  } else if (::lseek(mail->file.fd, 0, SEEK_SET) != 0) {
    return poFailErrno(poFAILED, "cannot rewind the mail file in " + dir, errno);
  }
  errno = 0;
  if (int rc = poWriteWire(store, m, out, mail->file.fd, &mail->size)) {
    // The disk full (or failing) under the mail file: the store cannot take
    // it now, and no message would pass in this run.
    int e = errno;
    if (e == ENOSPC || e == EDQUOT || e == EIO)
      return poFailErrno(poFAILED, "cannot write the mail file in " + dir, e);
    return rc;
  }
  if (::ftruncate(mail->file.fd, mail->size) != 0)
    return poFailErrno(poFAILED, "cannot write the mail file in " + dir, errno);
  if (::lseek(mail->file.fd, 0, SEEK_SET) != 0)
    return poFail(poFAILED, std::string("cannot read the mail file: ") + std::strerror(errno));
  char buf[65536];
  char last = '\0';
  std::int64_t bare = 0, length = 0;
  for (;;) {
    ssize_t n = ::read(mail->file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return poFail(poFAILED, std::string("cannot read the mail file: ") + std::strerror(errno));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++mail->lines;
        if (last != '\r') ++bare;
        mail->longLines += (length >= 128 ? 1 : 0) + (length >= 16384 ? 1 : 0);
        length = 0;
      } else {
        ++length;
      }
      last = buf[i];
    }
  }
  mail->crlfSize = mail->size + bare;
  return ::lseek(mail->file.fd, 0, SEEK_SET) == 0 ? poOK : poFail(poFAILED, "cannot rewind");
}

// What the MTA counts against its size limit, with a margin: Postfix counts
// its queue file, where each line is a record of its bytes without the line
// end and a type and length of two bytes (three from 128 bytes, four from
// 16 KiB), after the envelope and the Received: line it adds; over SMTP the
// SIZE it is told is the mail with CR LF, a byte more a line. Measured with
// a limit of 200000: the sendmail command took 145000 bytes attached
// (whose estimate here is 200 bytes over), SMTP refused them.
std::int64_t mtaSize(const MailFile& mail, const std::string& sender,
                     const std::vector<std::string>& rcpts) {
  std::int64_t n =
      mail.size + mail.lines + mail.longLines + 2048 + static_cast<std::int64_t>(sender.size());
  for (const std::string& r : rcpts) n += static_cast<std::int64_t>(r.size()) + 64;
  return n;
}

// How the MTA answered one message.
enum class Answer { kTaken, kLater, kRefused, kNoMta };

struct HandOver {
  Answer answer = Answer::kRefused;
  std::string reason;     // the MTA's words, or what went wrong
  bool tooLarge = false;  // refused for its size
};

// Whether the words of a refusal say that the message is too large: SMTP's
// 552 or 5.3.4, the sendmail command's "message file too big" (Postfix) or
// "too large".
bool sizeWords(const std::string& reason) {
  std::string low = reason;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.find("too big") != std::string::npos || low.find("too large") != std::string::npos ||
         low.find("5.3.4") != std::string::npos;
}

// The text a child wrote into f, copied to standard error; its last line
// is the reason.
std::string passOn(const Unnamed& f) {
  std::string text;
  char buf[4096];
  if (::lseek(f.fd, 0, SEEK_SET) != 0) return text;
  for (ssize_t n; (n = ::read(f.fd, buf, sizeof buf)) > 0 && text.size() < 65536;)
    text.append(buf, static_cast<std::size_t>(n));
  if (text.empty()) return text;
  std::fwrite(text.data(), 1, text.size(), stderr);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The sendmail command with the mail file as its standard input; poOK with
// *h set, or a failure when it cannot be started or waited for.
int viaSendmail(const Settings& s, const MailFile& mail, const std::vector<std::string>& rcpts,
                const std::string& dir, HandOver* h) {
  std::vector<std::string> words = s.command;
  for (const char* w : {"-i", "-f"}) words.push_back(w);
  words.push_back(s.bounce);
  words.push_back("--");
  words.insert(words.end(), rcpts.begin(), rcpts.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Unnamed said;
  if (openUnnamed(dir, &said) != poOK) return poFail(exUNAVAILABLE, poLastError());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, mail.file.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, said.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return poFail(exUNAVAILABLE, "cannot start " + s.command[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return poFail(exUNAVAILABLE, "cannot wait for " + s.command[0] + ": " + std::strerror(errno));
    }
  }
  std::string words2 = passOn(said);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    h->answer = Answer::kTaken;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == exTEMPFAIL) {
    h->answer = Answer::kLater;
    h->reason = s.command[0] + " ended with 75";
  } else {
    h->answer = Answer::kRefused;
    h->reason = s.command[0] + (WIFEXITED(status)
                                    ? " ended with " + std::to_string(WEXITSTATUS(status))
                                    : " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!words2.empty()) h->reason += ": " + words2;
  // Postfix's sendmail ends with 75 for a message over the limit: it would
  // never pass on a later run.
  if (h->answer != Answer::kTaken && sizeWords(words2)) {
    h->answer = Answer::kRefused;
    h->tooLarge = true;
  }
  return poOK;
}

void viaSmtp(poSmtpSession* session, const Settings& s, const MailFile& mail,
             const std::vector<std::string>& rcpts, HandOver* h) {
  std::string reply;
  int code = poSmtpSend(session, mail.file.fd, mail.crlfSize, s.bounce, rcpts, &reply);
  h->reason = reply;
  if (code == 250) h->answer = Answer::kTaken;
  else if (code >= 400 && code < 500) h->answer = Answer::kLater;
  else if (code >= 500) h->answer = Answer::kRefused;
  else h->answer = Answer::kNoMta;
  // The reply begins with its code; libcurl gives the code alone when the
  // MTA's words were not seen.
  if (code != 250 && code != 0) h->reason = "the MTA answered " + reply;
  h->tooLarge = code == 552 || (code >= 500 && sizeWords(reply));
}

// Keeps why the hand-over of m failed; a refusal for its size counts one
// more run in a row (*runs), any other starts the count again.
int recordFailure(poStore* store, const poMessage& m, const std::string& why, bool tooLarge,
                  std::int64_t* runs) {
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  poHandOver h;
  bool found = false;
  if (int rc = poGetHandOver(store, m.id, &h, &found)) return rc;
  h.tooLarge = tooLarge ? (found ? h.tooLarge : 0) + 1 : 0;
  h.at = static_cast<std::int64_t>(std::time(nullptr));
  h.reason = why;
  if (int rc = poSetHandOver(store, m.id, h)) return rc;
  *runs = h.tooLarge;
  return txn.commit();
}

// The sender that undeliverable mail goes back to: for a wrapper of the
// gateway the sender of the mail it carries (the "original_from" line that
// opens its first text item), else its from heading.
int senderOf(poStore* store, const poMessage& m, std::string* sender) {
  *sender = m.head.from;
  // Read as IMPORT reads it for its notices (po_import's findOriginalFrom).
  std::string first;
  if (int rc = poFirstTextLine(store, m.bodyId, &first)) return rc;
  if (!first.empty() && first.back() == '\r') first.pop_back();
  poLine l = poSplitLine(first);
  if (l.atColumn0 && poIs(l, "original_from") && !poTrim(l.value).empty())
    *sender = poTrim(l.value);
  return poOK;
}

// Sends m back to its sender's mailbox as undeliverable, the way undelivered
// mail comes back in this post office: a notice "Undelivered Dorvan Message"
// that says why, with the message whole in archive form (undeliv.arc), in
// the transaction that takes it out of the outbox. *to gets the sender;
// false in *back when the sender has no mailbox here (m stays).
int returnToSender(poStore* store, const poMessage& m, const Settings& s, const std::string& why,
                   std::int64_t runs, std::string* to, bool* back) {
  if (int rc = senderOf(store, m, to)) return rc;
  poBox box;
  *back = poResolve(store, *to, &box) && box.kind == "mailbox";
  if (!*back) return poOK;
  poMessage whole = m;
  if (int rc = poBodyOrigin(store, m.bodyId, &whole.head.origin)) return rc;
  Unnamed arc;
  if (int rc = openUnnamed(s.dir, &arc)) return rc;
  std::FILE* f = ::fdopen(::dup(arc.fd), "w+b");
  if (!f) return poFail(poFAILED, std::string("cannot write the archive: ") + std::strerror(errno));
  int wrote = poWriteArchive(store, f, {whole});
  if (std::fclose(f) != 0 && wrote == poOK) wrote = poFail(poFAILED, "cannot write the archive");
  if (wrote) return wrote;
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  poHead head;
  head.from = s.bounce;
  head.rcpts.push_back({"to", *to});
  head.subject = "Undelivered Dorvan Message";
  head.date = poNowDate();
  head.priority = m.head.priority;
  std::int64_t bodyId = 0;
  if (int rc = poNewBody(store, head, &bodyId)) return rc;
  std::string rcpts;
  for (const std::string& r : recipients(m)) rcpts += (rcpts.empty() ? "" : ", ") + r;
  std::string text =
      "Your message could not be handed to the mail system: it was refused as "
      "too large on " +
      std::to_string(runs) + " runs in a row.\n" + "reason: " + why + "\n" + "to: " + rcpts +
      "\nsubject: " + m.head.subject + "\ndate: " + m.head.date +
      "\nThe message is attached whole in archive form (undeliv.arc).\n";
  poItemWriter w;
  if (int rc = w.begin(store, bodyId, 0, "text", "")) return rc;
  if (int rc = w.write(text.data(), text.size())) return rc;
  if (int rc = w.finish()) return rc;
  poItemWriter file;
  std::int64_t copied = 0;
  if (int rc = file.begin(store, bodyId, 1, "file", "undeliv.arc")) return rc;
  if (int rc = file.copyFrom(arc.fd, 0, -1, "the archive of the returned message", &copied))
    return rc;
  if (int rc = file.finish()) return rc;
  std::int64_t no = 0;
  if (int rc = poPutMessage(store, box.id, bodyId, {*to}, &no)) return rc;
  if (int rc = poDeleteMessage(store, m.id)) return rc;
  return txn.commit();
}

}  // namespace

int poSubmit(const std::vector<std::string>& args) {
  Settings s;
  if (int rc = parse(args, &s)) return rc;
  poMimeInit();
  ::signal(SIGPIPE, SIG_IGN);
  poSmtpSession session;
  if (!s.smtp.empty()) {
    std::string err;
    if (poSmtpOpen(s.smtp, &session, &err) != poOK) return poFail(exUSAGE, err);
  }
  if (int rc = poCheckOwner(s.dir)) return rc;
  poStore store;
  if (int rc = poOpenStore(s.dir, &store)) return rc;
  if (int rc = checkBounce(&store, s)) return rc;
  poBox outbox;
  if (int rc = poOutbox(&store, &outbox)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&store, outbox.id, 0, &msgs)) return rc;
  int sent = 0, later = 0, failed = 0, returned = 0, held = 0;
  auto say = [&](const poMessage& m, const std::string& what, const std::string& why) {
    poErrorLine("poadmin", "message " + std::to_string(m.no) + " of the outbox of " + s.dir + " " +
                               what + ": " + why);
  };
  // A message that stays: its line, its record, and after enough runs that
  // refused it as too large, back to its sender.
  auto stays = [&](const poMessage& m, const std::string& why, bool tooLarge) {
    ++failed;
    std::int64_t runs = 0;
    if (int rc = recordFailure(&store, m, why, tooLarge, &runs)) return rc;
    if (!tooLarge || runs < s.returnAfter) {
      say(m, "stays there",
          why + (tooLarge ? " (run " + std::to_string(runs) + " of " +
                                std::to_string(s.returnAfter) + " before it goes back)"
                          : ""));
      return poOK;
    }
    std::string to;
    bool back = false;
    if (int rc = returnToSender(&store, m, s, why, runs, &to, &back)) return rc;
    if (!back) {
      say(m, "stays there",
          why + "; it cannot go back: its sender \"" + to +
              "\" has no mailbox here (poadmin move sets it aside)");
      return poOK;
    }
    say(m, "went back to its sender " + to + " as undeliverable", why);
    ++returned;
    return poOK;
  };
  // What the MTA answered for one message: it leaves the outbox only now.
  auto settle = [&](const poMessage& m, const HandOver& h) {
    std::int64_t runs = 0;
    if (h.answer == Answer::kNoMta) {
      std::string why = "cannot hand over to the MTA at " + s.smtp + ": " + h.reason;
      if (int rc = recordFailure(&store, m, why, false, &runs)) return rc;
      std::printf("submitted %d message(s)\n", sent);
      return poFail(exTEMPFAIL, why + "; the outbox waits for the next run");
    }
    if (h.answer == Answer::kLater) {
      if (int rc = recordFailure(&store, m, h.reason, false, &runs)) return rc;
      say(m, "waits for the next run", h.reason);
      ++later;
      return poOK;
    }
    if (h.answer == Answer::kRefused) return stays(m, h.reason, h.tooLarge);
    poTxn txn(&store);
    if (int rc = txn.begin()) return rc;
    if (int rc = poDeleteMessage(&store, m.id)) return rc;
    if (int rc = txn.commit()) return rc;
    ++sent;
    return poOK;
  };
  // SMTP mode: the session is driven by a thread of its own, one message at
  // a time, each from one of two mail files kept for the run. While the MTA
  // takes a message, the next is written whole into the other file, and the
  // commit that takes the one before it out of the outbox (its sync) runs.
  // A message still leaves the outbox only after its 250, and the next goes
  // to the MTA only after that answer came (none after a broken session).
  MailFile kept[2];
  int next = 0;
  const poMessage* flying = nullptr;
  std::future<HandOver> answer;
  auto land = [&]() {
    if (!flying) return poOK;
    const poMessage* m = flying;
    flying = nullptr;
    return settle(*m, answer.get());
  };
  for (const poMessage& m : msgs) {
    std::vector<std::string> rcpts = recipients(m);
    if (rcpts.empty()) {
      if (int rc = land()) return rc;
      if (int rc = stays(m, "it has no foreign address", false)) return rc;
      continue;
    }
    std::string origin;
    if (int rc = poBodyOrigin(&store, m.bodyId, &origin)) return rc;
    poWireOut out{poWireMessageId(origin), s.bounce};
    MailFile fresh;
    MailFile& mail = s.smtp.empty() ? fresh : kept[next];
    store.damage = {};
    if (writeMail(&store, m, out, s.dir, &mail) != poOK) {
      // Kept apart: the answer for the message before it may set them anew.
      auto damage = store.damage;
      std::string why = poLastError();  // NOLINT(performance-unnecessary-copy-initialization)
      poKind kind = poLastKind();
      if (int rc = land()) return rc;
      store.damage = damage;
      // A damaged item (store.damage names it): the message goes to the
      // hold box, as the relay sets it aside, and the others go on.
      std::int64_t heldNo = 0;
      if (store.damage.itemId != 0) {
        if (int rc = poSetAsideDamaged(&store, outbox, m, &heldNo)) return rc;
      }
      if (heldNo != 0) {
        poErrorLine("poadmin", poSetAsideLine(&store, outbox, m.no, store.damage.what, heldNo) +
                                   " of the post office in " + s.dir);
        ++held;
        continue;
      }
      if (kind == poKind::io) {
        std::printf("submitted %d message(s)\n", sent);
        return poFail(exTEMPFAIL, why + "; the outbox waits for the next run");
      }
      if (int rc = stays(m, "it could not be written whole: " + why, false)) return rc;
      continue;
    }
    std::int64_t counted = mtaSize(mail, s.bounce, rcpts);
    if (counted > s.maxSize) {
      if (int rc = land()) return rc;
      std::string why = "it is " + std::to_string(mail.size) + " bytes in mail form, about " +
                        std::to_string(counted) + " as the MTA counts it, more than the limit of " +
                        std::to_string(s.maxSize);
      if (int rc = stays(m, why, true)) return rc;
      continue;
    }
    if (s.smtp.empty()) {
      HandOver h;
      if (int rc = viaSendmail(s, mail, rcpts, s.dir, &h)) return rc;
      if (int rc = settle(m, h)) return rc;
      continue;
    }
    // The answer for the message before this one first; after a broken
    // session this one is not started.
    const poMessage* before = flying;
    HandOver last;
    if (before) last = answer.get();
    flying = nullptr;
    if (before && last.answer == Answer::kNoMta) return settle(*before, last);
    answer = std::async(std::launch::async, [&session, &s, &mail, rcpts] {
      HandOver h;
      viaSmtp(&session, s, mail, rcpts, &h);
      return h;
    });
    flying = &m;
    next ^= 1;
    if (before) {
      if (int rc = settle(*before, last)) return rc;
    }
  }
  if (int rc = land()) return rc;
  std::printf("submitted %d message(s)", sent);
  if (later > 0) std::printf(", %d left for the next run", later);
  if (returned > 0) std::printf(", %d returned to their senders as too large", returned);
  if (held > 0) std::printf(", %d damaged set aside into hold", held);
  std::printf("\n");
  if (failed > returned) {
    return poFail(exUNAVAILABLE,
                  std::to_string(failed - returned) + " message(s) left in the outbox");
  }
  if (returned > 0)
    return poFail(exUNAVAILABLE, std::to_string(returned) + " message(s) returned as too large");
  if (held > 0) {
    return poFail(exDATAERR, std::to_string(held) +
                                 " damaged message(s) set aside into hold (poadmin status DIR "
                                 "shows them)");
  }
  return poOK;
}
