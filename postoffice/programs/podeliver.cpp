// podeliver - the MTA's delivery command: one message on standard input for
// one recipient, stored into the post office and mailbox that the map names.
//
//   podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT
//   podeliver [--deadline SECONDS] --lmtp MAP
//
// With --lmtp it is an LMTP server for one connection of the MTA on
// standard input and output (po_lmtp.h): many messages, each store kept
// open between them; the deadline counts for each message.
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
#include <string>
#include <vector>

#include "po_base.h"
#include "po_deliver.h"
#include "po_lmtp.h"
#include "po_mime.h"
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

// Standard input, into *spool; false on failure.
bool spoolInput(poSpool* spool) {
  std::vector<char> buf(poCHUNK);
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return true;
    if (!poSpoolAdd(spool, buf.data(), static_cast<std::size_t>(n))) break;
  }
  int err = errno;
  poSpoolClear(spool);
  errno = err;
  return false;
}

// The LMTP server on standard input and output, for one connection. Under
// the MTA's spawn(8), standard error is the connection too: the error texts
// go into the answers, and stderr to /dev/null.
int serveLmtp(const std::string& map, long deadline) {
  struct stat st {};
  if (::fstat(2, &st) == 0 && S_ISSOCK(st.st_mode)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, onDeadline);
  poMimeInit();
  poLmtpLimits limits;
  limits.deadline = static_cast<unsigned>(deadline);
  return poLmtpServe(0, 1, map, limits) == 0 ? kOk : exTEMPFAIL;
}

const char kHelp[] = R"(usage: podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT
       podeliver [--deadline SECONDS] --lmtp MAP
The MTA's delivery command: stores the mail on standard input for RECIPIENT
into the post office and mailbox that MAP names for it, once, whatever the
number of copies. MAP lines: ADDRESS POST-OFFICE-DIR MAILBOX CLIENT...
(CLIENT: a peer MTA's address, local or any). Exit codes: 0 stored or stored
before, 65 mail that can never be stored, 67 a recipient not in MAP, 77 a
client MAP does not name for it, 75 anything else (the MTA retries).
With --lmtp: an LMTP server for one connection on standard input and
output (the MTA's spawn service), many messages, each recipient answered
250 (stored), 4xx (try again) or 5xx (never).
)";

int run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : exTEMPFAIL;
  }
  long deadline = 600;
  std::string client;
  bool lmtp = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& opt, std::string* out) {
      if (a == opt && i + 1 < argc) return *out = argv[++i], true;
      if (a.rfind(opt + "=", 0) == 0) return *out = a.substr(opt.size() + 1), true;
      return false;
    };
    std::string v;
    if (a == "--lmtp") {
      lmtp = true;
      continue;
    }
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
  if (lmtp) {
    if (words.size() != 1 || !client.empty())
      return fail(exTEMPFAIL, "usage: podeliver [--deadline SECONDS] --lmtp MAP");
    return serveLmtp(words[0], deadline);
  }
  if (words.size() != 2)
    return fail(exTEMPFAIL, "usage: podeliver [--deadline SECONDS] [--client ADDR] MAP RECIPIENT");
  ::signal(SIGALRM, onDeadline);
  ::alarm(static_cast<unsigned>(deadline));
  const std::string rcpt = poTrim(words[1]);
  poRoute r;
  std::string why;
  if (int rc = poCheckRoute(words[0], rcpt, client, &r, &why)) return fail(rc, why);
  poMimeInit();
  poSpool spool;
  spool.dir = r.dir;
  if (!spoolInput(&spool))
    return fail(exTEMPFAIL, "cannot keep the message in " + r.dir + ": " + std::strerror(errno));
  poStores stores;
  if (int rc = poDeliver(&stores, r, rcpt, spool, &why)) return fail(rc, why);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  // Never 1: the MTA would bounce on what may be a passing trouble.
  return rc == kOk || rc == exDATAERR || rc == exNOUSER || rc == exNOPERM ? rc : exTEMPFAIL;
}
