// podeliver - the MTA's delivery command: one message on standard input for
// one recipient, stored into the post office and mailbox that the map names.
//
//   podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT
//
// MAP: one route a line, "ADDRESS POST-OFFICE-DIR MAILBOX CLIENT...", where
// the CLIENT words are the addresses of the MTAs that may send mail for
// ADDRESS ("local" for mail submitted on this machine, "any" for every
// client: for the administrator's address that bounces come to); blank lines and lines starting
// with '#' are ignored.
//
// Exit codes, which the MTA acts on: 0 stored, or stored before; 65 mail
// that can never be stored; 67 a recipient not in the map; 77 a client the
// map does not name for the recipient; 75 any other trouble, which the MTA
// retries (also when the deadline passes, before the MTA's own limit).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_map.h"
#include "po_mime.h"
#include "po_once.h"
#include "po_store.h"
#include "po_sysexits.h"

namespace {

constexpr int kOk = 0;

// The error line written with write(2) alone: a signal handler may not use
// stdio (poErrorLine).
void onDeadline(int) {
  const char msg[] = "podeliver: deadline passed; try again later\n";
  ssize_t n = ::write(2, msg, sizeof msg - 1);
  (void)n;
  ::_exit(exTEMPFAIL);
}

int fail(int code, const std::string& why) {
  poErrorLine("podeliver", why);
  return code;
}

int readMap(const std::string& path, std::vector<poRoute>* routes) {
  poMapError e;
  if (poReadMap(path, true, routes, &e) == poOK) return kOk;
  if (e.what == poMapError::badLine) {
    return fail(exTEMPFAIL, "map " + path + ", line " + std::to_string(e.line) +
                                ": expected ADDRESS POST-OFFICE-DIR MAILBOX CLIENT...");
  }
  return fail(exTEMPFAIL, "cannot read the map " + path);
}

bool clientAllowed(const poRoute& r, const std::string& client) {
  for (const std::string& c : r.clients) {
    if (c == "any" || (c == "local" && client.empty()) || poEqualNoCase(c, client)) return true;
  }
  return false;
}

// Writes all of data to fd; false on failure.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Mail up to this size is kept in memory; larger mail goes into a file, so
// that memory stays flat with a large attachment.
constexpr std::size_t kInMemory = std::size_t{256} * 1024;

// Standard input, kept in *mail when it ends within kInMemory bytes (*fd
// -1), else copied whole into an unnamed file in dir (*fd), which the
// parser may seek in. False on failure.
bool spool(const std::string& dir, std::string* mail, int* fd) {
  *fd = -1;
  std::vector<char> buf(poCHUNK);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return true;
    if (*fd < 0 && mail->size() + static_cast<std::size_t>(n) <= kInMemory) {
      mail->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (*fd < 0) {
      *fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (*fd < 0) {
        std::string name = dir + "/.po-mailXXXXXX";
        *fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (*fd < 0) return false;
        ::unlink(name.c_str());
      }
      if (!writeAll(*fd, mail->data(), mail->size())) break;
      mail->clear();
    }
    if (!writeAll(*fd, buf.data(), static_cast<std::size_t>(n))) break;
  }
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
  return false;
}

// The record key of a message: its origin when the Message-ID is one of
// ours (*origin set), else the Message-ID itself; "" when it has none.
std::string recordKey(const std::string& messageId, std::string* origin) {
  if (poWireOrigin(messageId, origin)) return *origin;
  return messageId.empty() ? "" : "mid:" + messageId;
}

int deliver(const poRoute& r, const std::string& rcpt, const std::string& mail, int fd) {
  poWireIn in;
  if (int rc = fd >= 0 ? poReadWire(fd, &in) : poReadWireText(mail, &in)) {
    return fail(rc == poBAD_WIRE ? exDATAERR : exTEMPFAIL, poLastError());
  }
  poStore store;
  if (poOpenStore(r.dir, &store) != poOK || poDeferSync(&store) != poOK) {
    return fail(exTEMPFAIL, poLastError());
  }
  std::string canonical, hash;
  poBox box;
  if (!poFindUser(&store, r.mailbox, &canonical, &hash, &box)) {
    return fail(exTEMPFAIL, "no mailbox \"" + r.mailbox + "\" at the post office in " + r.dir);
  }
  std::string origin;
  std::string key = recordKey(in.messageId, &origin);
  std::string boxName = poBoxKey(box);
  // Mail of our form keeps the origin it carries; other mail gets a new one.
  if (in.ours) in.head.origin = origin;
  // Everything that needs no lock is done before the lock: the statements
  // are prepared (the group commit maps its counters before it waits).
  if (poPrepareWrites(&store) != poOK) return fail(exTEMPFAIL, poLastError());
  poGroupCommit group;
  if (group.lock(&store) != poOK) return fail(exTEMPFAIL, poLastError());
  poTxn txn(&store);
  if (txn.begin() != poOK) return fail(exTEMPFAIL, poLastError());
  // Stored first: whether it is a repeat depends on its contents as well.
  std::int64_t bodyId = 0, no = 0;
  if (int rc = poStoreWire(&store, in, &bodyId)) {
    return fail(rc == poBAD_WIRE ? exDATAERR : exTEMPFAIL, poLastError());
  }
  std::string digest;
  poSeen seen = poSeen::kNew;
  if (!key.empty() && (poBodyDigest(&store, bodyId, &digest) != poOK ||
                       poCheckSeen(&store, key, boxName, digest, &seen) != poOK)) {
    return fail(exTEMPFAIL, poLastError());
  }
  if (seen == poSeen::kRepeat) {
    // Stored by an earlier delivery of the same message, whose commit may
    // not be durable yet (it may have died before its sync).
    txn.rollback();
    return group.durable() == poOK ? kOk : fail(exTEMPFAIL, poLastError());
  }
  // Another message under an identity that one had before: kept, and the
  // administrator told.
  if (poPutMessage(&store, box.id, bodyId, {rcpt}, &no) != poOK ||
      (!key.empty() && poRecordSeen(&store, key, boxName, digest) != poOK) ||
      (seen == poSeen::kOther &&
       poTellSameIdentity(&store, "podeliver", key, boxName, no) != poOK) ||
      poExpireSeen(&store) != poOK || txn.commit() != poOK) {
    return fail(exTEMPFAIL, poLastError().empty() ? "cannot store the message" : poLastError());
  }
  return group.durable() == poOK ? kOk : fail(exTEMPFAIL, poLastError());
}

const char kHelp[] = R"(usage: podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT
The MTA's delivery command: stores the mail on standard input for RECIPIENT
into the post office and mailbox that MAP names for it, once, whatever the
number of copies. MAP lines: ADDRESS POST-OFFICE-DIR MAILBOX CLIENT...
(CLIENT: a peer MTA's address, local or any). Exit codes: 0 stored or stored
before, 65 mail that can never be stored, 67 a recipient not in MAP, 77 a
client MAP does not name for it, 75 anything else (the MTA retries).
)";

int run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : exTEMPFAIL;
  }
  long deadline = 600;
  std::string client;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& opt, std::string* out) {
      if (a == opt && i + 1 < argc) return *out = argv[++i], true;
      if (a.rfind(opt + "=", 0) == 0) return *out = a.substr(opt.size() + 1), true;
      return false;
    };
    std::string v;
    if (value("--client", &client)) continue;
    if (value("--deadline", &v)) {
      std::int64_t n = 0;
      if (!poParseCount(v, &n) || n > 86400)
        return fail(exTEMPFAIL, "--deadline needs a number of seconds");
      deadline = static_cast<long>(n);
      continue;
    }
    words.push_back(a);
  }
  if (words.size() != 2)
    return fail(exTEMPFAIL, "usage: podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT");
  ::signal(SIGALRM, onDeadline);
  ::alarm(static_cast<unsigned>(deadline));
  const std::string rcpt = poTrim(words[1]);
  std::vector<poRoute> routes;
  if (int rc = readMap(words[0], &routes)) return rc;
  const poRoute* route = poFindRoute(routes, rcpt);
  if (route == nullptr) return fail(exNOUSER, "no mailbox for " + rcpt + " here");
  const poRoute& r = *route;
  if (!clientAllowed(r, client)) {
    return fail(exNOPERM, "mail for " + rcpt + " is not taken from " +
                              (client.empty() ? "a local sender" : client));
  }
  poMimeInit();
  std::string mail;
  int fd = -1;
  if (!spool(r.dir, &mail, &fd))
    return fail(exTEMPFAIL, "cannot keep the message in " + r.dir + ": " + std::strerror(errno));
  int rc = deliver(r, rcpt, mail, fd);
  if (fd >= 0) ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  // Never 1: the MTA would bounce on what may be a passing trouble.
  return rc == kOk || rc == exDATAERR || rc == exNOUSER || rc == exNOPERM ? rc : exTEMPFAIL;
}
