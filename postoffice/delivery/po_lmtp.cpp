// po_lmtp - podeliver's LMTP server (see po_lmtp.h).
#include "po_lmtp.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "po_base.h"
#include "po_deliver.h"
#include "po_sysexits.h"

namespace {

// Answers are kept until the server would wait for input (PIPELINING: a
// client sends a group of commands and reads their answers together).
struct Out {
  int fd = -1;
  std::string buf;
  bool broken = false;
};

bool flush(Out* out) {
  std::size_t at = 0;
  while (!out->broken && at < out->buf.size()) {
    ssize_t w = ::write(out->fd, out->buf.data() + at, out->buf.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) out->broken = true;
    else at += static_cast<std::size_t>(w);
  }
  out->buf.clear();
  return !out->broken;
}

void reply(Out* out, const std::string& line) { out->buf += line + "\r\n"; }

struct In {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(poCHUNK);
  std::size_t pos = 0, end = 0;
  bool error = false;
};

enum class Got { line, tooLong, end };

// The next line through its LF, without CR LF, at most max bytes with them;
// a longer one is read to its end and answered tooLong. A last line
// without LF is the connection's end.
Got readLine(In* in, Out* out, std::size_t max, std::string* line) {
  line->clear();
  bool tooLong = false;
  for (;;) {
    if (in->pos == in->end) {
      if (!flush(out)) return Got::end;
      ssize_t n = ::read(in->fd, in->buf.data(), in->buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        in->error = n < 0;
        return Got::end;
      }
      in->pos = 0;
      in->end = static_cast<std::size_t>(n);
    }
    const char* at = in->buf.data() + in->pos;
    std::size_t avail = in->end - in->pos;
    const void* lf = std::memchr(at, '\n', avail);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - at) + 1 : avail;
    if (!tooLong && line->size() + take > max) {
      tooLong = true;
      line->clear();
    }
    if (!tooLong) line->append(at, take);
    in->pos += take;
    if (lf) break;
  }
  if (tooLong) return Got::tooLong;
  line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Got::line;
}

// Text of an answer: one line, no control characters.
std::string oneLine(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return s;
}

bool startsNoCase(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return s.size() >= n && poEqualNoCase(s.substr(0, n), prefix);
}

// The address of "FROM:<addr> PARAMS" or "TO:<addr> PARAMS" after the
// prefix; false for one without its angle brackets.
bool pathOf(const std::string& rest, std::string* addr, std::string* params) {
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  if (i >= rest.size() || rest[i] != '<') return false;
  std::size_t close = rest.find('>', i);
  if (close == std::string::npos) return false;
  *addr = rest.substr(i + 1, close - i - 1);
  // A source route (@a,@b:user@host) leads to the last part.
  if (!addr->empty() && (*addr)[0] == '@') {
    std::size_t colon = addr->find(':');
    *addr = colon == std::string::npos ? "" : addr->substr(colon + 1);
  }
  *params = rest.substr(close + 1);
  return true;
}

// xtext: "+XX" stands for the byte of hex XX.
std::string unXtext(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Rcpt {
  std::string addr;
  poRoute route;
};

struct Session {
  Session(const std::string& m, const poLmtpLimits& l) : map(m), lim(l) {}
  const std::string& map;
  const poLmtpLimits& lim;
  In in;
  Out out;
  poStores stores;
  bool greeted = false;
  // The client of this message: a local sender unless XFORWARD ADDR names
  // one (the MTA sends no XFORWARD for mail submitted on this machine);
  // unknown after ADDR=[TEMPUNAVAIL].
  bool clientKnown = true;
  std::string client;
  bool inMail = false;
  std::vector<Rcpt> rcpts;
  poSpool spool;
  // A message was stored since the last look at whether a store's WAL is
  // full and wants its checkpoint.
  bool checkpointDue = false;
};

void endMail(Session* s) {
  s->inMail = false;
  s->rcpts.clear();
  s->clientKnown = true;
  s->client.clear();
  poSpoolClear(&s->spool);
  if (s->lim.idle > 0) ::alarm(s->lim.idle);
}

void onXforward(Session* s, const std::string& args) {
  if (s->inMail) return reply(&s->out, "503 5.5.1 XFORWARD in the middle of a message");
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') ++i;
    std::size_t e = args.find(' ', i);
    if (e == std::string::npos) e = args.size();
    std::string attr = args.substr(i, e - i);
    i = e;
    std::size_t eq = attr.find('=');
    if (eq == std::string::npos) continue;
    if (!poEqualNoCase(attr.substr(0, eq), "ADDR")) continue;
    std::string v = unXtext(attr.substr(eq + 1));
    if (poEqualNoCase(v, "[UNAVAILABLE]")) {
      s->client.clear();  // submitted on this machine
      s->clientKnown = true;
    } else if (poEqualNoCase(v, "[TEMPUNAVAIL]")) {
      s->clientKnown = false;
    } else {
      if (startsNoCase(v, "IPV6:")) v = v.substr(5);
      s->client = v;
      s->clientKnown = true;
    }
  }
  reply(&s->out, "250 2.0.0 Ok");
}

void onMail(Session* s, const std::string& rest) {
  if (!s->greeted) return reply(&s->out, "503 5.5.1 LHLO first");
  if (s->inMail) return reply(&s->out, "503 5.5.1 a message is open already");
  std::string addr, params;
  if (!pathOf(rest, &addr, &params))
    return reply(&s->out, "501 5.5.4 expected MAIL FROM:<address>");
  // SIZE=n: refused at once when it is over the limit.
  std::istringstream words(params);
  for (std::string w; words >> w;) {
    std::int64_t n = 0;
    if (startsNoCase(w, "SIZE=") && poParseCount(w.substr(5), &n) && n > s->lim.sizeMax)
      return reply(&s->out, "552 5.3.4 the message is larger than " +
                                std::to_string(s->lim.sizeMax) + " bytes");
  }
  s->inMail = true;
  if (s->lim.deadline > 0) ::alarm(s->lim.deadline);
  reply(&s->out, "250 2.1.0 Ok");
}

void onRcpt(Session* s, const std::string& rest) {
  if (!s->inMail) return reply(&s->out, "503 5.5.1 MAIL first");
  std::string addr, params;
  if (!pathOf(rest, &addr, &params)) return reply(&s->out, "501 5.5.4 expected RCPT TO:<address>");
  if (s->rcpts.size() >= s->lim.rcptMax) return reply(&s->out, "452 4.5.3 too many recipients");
  const std::string rcpt = poTrim(addr);
  Rcpt r{rcpt, {}};
  std::string why;
  int rc = 0;
  if (s->clientKnown) {
    rc = poCheckRoute(s->map, rcpt, s->client, &r.route, &why);
  } else {
    rc = poRouteOf(s->map, rcpt, &r.route, &why);
    if (rc == 0 && !poClientAllowed(r.route, "\x01")) {
      // Only "any" takes mail from a client whose address the MTA does not know now.
      return reply(&s->out, "451 4.7.0 podeliver: mail for " + oneLine(rcpt) +
                                " needs the client's address, which the MTA does not know now");
    }
  }
  switch (rc) {
    case 0: s->rcpts.push_back(std::move(r)); return reply(&s->out, "250 2.1.5 Ok");
    case exNOUSER: return reply(&s->out, "550 5.1.1 podeliver: " + oneLine(why));
    case exNOPERM: return reply(&s->out, "550 5.7.1 podeliver: " + oneLine(why));
    default: return reply(&s->out, "451 4.3.0 podeliver: " + oneLine(why));
  }
}

// DATA: the message to its lone dot, dots unstuffed, lines ended with LF as
// the MTA's pipe hands them; then one answer for each recipient. false when
// the connection ended before the dot.
bool onData(Session* s) {
  if (!s->inMail || s->rcpts.empty()) {
    reply(&s->out, "503 5.5.1 no valid recipients");
    return true;
  }
  reply(&s->out, "354 End data with <CR><LF>.<CR><LF>");
  s->spool.dir = s->rcpts[0].route.dir;
  std::string refused, line;
  std::int64_t size = 0;
  for (;;) {
    Got g = readLine(&s->in, &s->out, s->lim.dataLineMax, &line);
    if (g == Got::end) return false;
    if (g == Got::tooLong) {
      if (refused.empty())
        refused = "554 5.6.0 podeliver: a line of the message is longer than " +
                  std::to_string(s->lim.dataLineMax) + " bytes";
      continue;
    }
    if (line == ".") break;
    if (!refused.empty()) continue;
    const char* text = line.data();
    std::size_t n = line.size();
    if (n > 0 && line[0] == '.') ++text, --n;
    size += static_cast<std::int64_t>(n) + 1;
    if (size > s->lim.sizeMax) {
      refused = "552 5.3.4 the message is larger than " + std::to_string(s->lim.sizeMax) + " bytes";
      poSpoolClear(&s->spool);
      continue;
    }
    if (!poSpoolAdd(&s->spool, text, n) || !poSpoolAdd(&s->spool, "\n", 1)) {
      refused = "451 4.3.0 podeliver: cannot keep the message in " + oneLine(s->spool.dir) + ": " +
                std::strerror(errno);
      poSpoolClear(&s->spool);
    }
  }
  for (const Rcpt& r : s->rcpts) {
    if (!refused.empty()) {
      reply(&s->out, refused);
      continue;
    }
    std::string why;
    int rc = poDeliver(&s->stores, r.route, r.addr, s->spool, &why);
    if (rc == 0) reply(&s->out, "250 2.0.0 stored for " + oneLine(r.addr));
    else if (rc == exDATAERR) reply(&s->out, "554 5.6.0 podeliver: " + oneLine(why));
    else reply(&s->out, "451 4.3.0 podeliver: " + oneLine(why));
    // Each answer leaves at once: the client may act on it while the next
    // recipient's delivery waits for its store.
    if (!flush(&s->out)) return false;
  }
  // A full WAL is copied once the client is idle after its answers (the
  // main loop), so that neither the answers nor the client's next command
  // wait for the copy; one that never is idle has it after the next
  // message's answers.
  if (s->checkpointDue) poCheckpointStores(&s->stores);
  s->checkpointDue = true;
  endMail(s);
  return true;
}

// The answers out, and no command comes within ms: the client is idle (a
// client that keeps its connection for the next message sends RSET or
// nothing at once).
bool idleFor(Session* s, int ms) {
  if (s->in.pos != s->in.end || !flush(&s->out)) return false;
  struct pollfd p {};
  p.fd = s->in.fd;
  p.events = POLLIN;
  return ::poll(&p, 1, ms) == 0;
}

constexpr int kIdleMs = 2;

std::string hostName() {
  char h[256] = {0};
  if (::gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') return "localhost";
  return h;
}

}  // namespace

int poLmtpServe(int in, int out, const std::string& map, const poLmtpLimits& limits) {
  Session s(map, limits);
  s.stores.checkpointLater = true;
  s.in.fd = in;
  s.out.fd = out;
  const std::string host = hostName();
  if (limits.idle > 0) ::alarm(limits.idle);
  reply(&s.out, "220 " + host + " LMTP podeliver");
  std::string line;
  for (;;) {
    if (s.checkpointDue && idleFor(&s, kIdleMs)) {
      poCheckpointStores(&s.stores);
      s.checkpointDue = false;
    }
    Got g = readLine(&s.in, &s.out, limits.lineMax, &line);
    if (g == Got::end) break;
    if (g == Got::tooLong) {
      reply(&s.out, "500 5.5.2 line too long");
      continue;
    }
    std::size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp),
                rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (poEqualNoCase(verb, "LHLO")) {
      endMail(&s);
      s.greeted = true;
      reply(&s.out, "250-" + host);
      reply(&s.out, "250-PIPELINING");
      reply(&s.out, "250-SIZE " + std::to_string(limits.sizeMax));
      reply(&s.out, "250-ENHANCEDSTATUSCODES");
      reply(&s.out, "250-8BITMIME");
      reply(&s.out, "250 XFORWARD NAME ADDR PROTO HELO SOURCE");
    } else if (poEqualNoCase(verb, "XFORWARD")) {
      onXforward(&s, rest);
    } else if (poEqualNoCase(verb, "MAIL") && startsNoCase(rest, "FROM:")) {
      onMail(&s, rest.substr(5));
    } else if (poEqualNoCase(verb, "RCPT") && startsNoCase(rest, "TO:")) {
      onRcpt(&s, rest.substr(3));
    } else if (poEqualNoCase(verb, "DATA") && rest.empty()) {
      if (!onData(&s)) break;
    } else if (poEqualNoCase(verb, "RSET")) {
      endMail(&s);
      reply(&s.out, "250 2.0.0 Ok");
    } else if (poEqualNoCase(verb, "NOOP")) {
      reply(&s.out, "250 2.0.0 Ok");
    } else if (poEqualNoCase(verb, "QUIT")) {
      reply(&s.out, "221 2.0.0 Bye");
      flush(&s.out);
      if (s.checkpointDue) poCheckpointStores(&s.stores);
      return s.out.broken ? 1 : 0;
    } else if (poEqualNoCase(verb, "HELO") || poEqualNoCase(verb, "EHLO")) {
      reply(&s.out, "500 5.5.1 this is LMTP: LHLO");
    } else {
      reply(&s.out, "500 5.5.2 command not recognized");
    }
  }
  flush(&s.out);
  if (s.checkpointDue) poCheckpointStores(&s.stores);
  return s.inMail || s.in.error || s.out.broken ? 1 : 0;
}
