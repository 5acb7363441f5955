// po_submit - the foreign outbox handed to a sendmail-compatible command.
//
// Each message leaves the outbox only after the command has ended with 0:
// the MTA has it queued. A run killed in between submits it again at the
// next run under the same Message-ID, and the far side stores it once.
#include "po_submit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "po_base.h"
#include "po_mime.h"
#include "po_route.h"
#include "po_store.h"
#include "po_sysexits.h"

const char* poSUBMIT_HELP =
    "  submit DIR --bounce ADDR [--sendmail COMMAND] [--max-size BYTES]\n"
    "                                  hand the foreign outbox to the MTA:\n"
    "                                  each message in mail form to COMMAND\n"
    "                                  (default /usr/sbin/sendmail; words split\n"
    "                                  on blanks, no shell) with -i -f ADDR --\n"
    "                                  and its recipients, out of the outbox\n"
    "                                  once COMMAND ends with 0; 75 leaves it\n"
    "                                  for the next run; larger than BYTES\n"
    "                                  (default 10240000) stays, reported;\n"
    "                                  69 when a message stays for another reason\n";

namespace {

struct Settings {
  std::string dir;
  std::vector<std::string> command{"/usr/sbin/sendmail"};
  std::string bounce;
  std::int64_t maxSize = 10240000;
};

int parse(const std::vector<std::string>& a, Settings* s) {
  if (a.empty())
    return poFail(
        exUSAGE, "usage: poadmin submit DIR --bounce ADDR [--sendmail COMMAND] [--max-size BYTES]");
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
    } else if (a[i] == "--max-size") {
      if (!poParseCount(v, &s->maxSize))
        return poFail(exUSAGE, "--max-size needs a number of bytes");
    } else {
      return poFail(exUSAGE, "unknown option \"" + a[i] + "\" for submit");
    }
  }
  // Bounces must reach a person at this site, never the Dorvan-user: the
  // gateway would answer them as misdirected mail.
  if (s->bounce.find('@') == std::string::npos ||
      s->bounce.find_first_of(" \t\r\n") != std::string::npos) {
    return poFail(exUSAGE, "submit needs --bounce ADDR, an address of this site's administrator");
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

// Starts the command with the mail on a pipe; its exit status, or -1 when it
// cannot be started or waited for (*err says why). *wrote is false when the
// mail could not be written whole.
int handOver(poStore* store, const poMessage& m, const poWireOut& out, const Settings& s,
             const std::vector<std::string>& rcpts, bool* wrote, std::string* err) {
  std::vector<std::string> words = s.command;
  for (const char* w : {"-i", "-f"}) words.push_back(w);
  words.push_back(s.bounce);
  words.push_back("--");
  words.insert(words.end(), rcpts.begin(), rcpts.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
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
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    *err = "cannot start " + s.command[0] + ": " + std::strerror(rc);
    return -1;
  }
  *wrote = poWriteWire(store, m, out, fds[1]) == poOK;
  // A message that could not be written whole must not reach the queue: the
  // command is ended before it sees the end of its input.
  if (!*wrote) ::kill(pid, SIGKILL);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *err = std::string("cannot wait for ") + s.command[0] + ": " + std::strerror(errno);
      return -1;
    }
  }
  return status;
}

}  // namespace

int poSubmit(const std::vector<std::string>& args) {
  Settings s;
  if (int rc = parse(args, &s)) return rc;
  poMimeInit();
  ::signal(SIGPIPE, SIG_IGN);
  poStore store;
  if (int rc = poOpenStore(s.dir, &store)) return rc;
  poBox outbox;
  if (int rc = poOutbox(&store, &outbox)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(&store, outbox.id, 0, &msgs)) return rc;
  int sent = 0, later = 0, failed = 0;
  auto leave = [&](const poMessage& m, const std::string& why) {
    poErrorLine("poadmin", "message " + std::to_string(m.no) + " of the outbox of " + s.dir +
                               " stays there: " + why);
    ++failed;
  };
  for (const poMessage& m : msgs) {
    std::vector<std::string> rcpts = recipients(m);
    if (rcpts.empty()) {
      leave(m, "it has no foreign address");
      continue;
    }
    std::string origin;
    if (int rc = poBodyOrigin(&store, m.bodyId, &origin)) return rc;
    poWireOut out{poWireMessageId(origin), s.bounce};
    std::int64_t size = 0;
    if (int rc = poWireSize(&store, m, out, &size)) return rc;
    if (size > s.maxSize) {
      leave(m, "it is " + std::to_string(size) + " bytes in mail form, more than the limit of " +
                   std::to_string(s.maxSize));
      continue;
    }
    bool wrote = false;
    std::string err;
    int status = handOver(&store, m, out, s, rcpts, &wrote, &err);
    if (status < 0) return poFail(exUNAVAILABLE, err);
    if (WIFEXITED(status) && WEXITSTATUS(status) == exTEMPFAIL) {
      ++later;
      continue;
    }
    if (!wrote && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      leave(m, "it could not be written whole (" + poLastError() + "); " + s.command[0] +
                   " was stopped");
      continue;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      leave(m, s.command[0] + (WIFEXITED(status)
                                   ? " ended with " + std::to_string(WEXITSTATUS(status))
                                   : " was ended by signal " + std::to_string(WTERMSIG(status))));
      continue;
    }
    if (!wrote) {
      leave(m, s.command[0] + " ended with 0 before it took the whole message");
      continue;
    }
    poTxn txn(&store);
    if (int rc = txn.begin()) return rc;
    if (int rc = poDeleteMessage(&store, m.id)) return rc;
    if (int rc = txn.commit()) return rc;
    ++sent;
  }
  std::printf("submitted %d message(s)", sent);
  if (later > 0) std::printf(", %d left for the next run", later);
  std::printf("\n");
  if (failed > 0)
    return poFail(exUNAVAILABLE, std::to_string(failed) + " message(s) left in the outbox");
  return poOK;
}
