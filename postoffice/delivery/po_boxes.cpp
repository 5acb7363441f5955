// po_boxes - poadmin's reports on the boxes of a post office and its moves
// of the mail in them (see po_boxes.h).
#include "po_boxes.h"

#include <ctime>
#include <map>
#include <vector>

#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_route.h"
#include "po_store_hold.h"
#include "po_sysexits.h"

std::string poPlural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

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
  if (int rc = poItems(store, m.bodyId, &items)) return rc;
  *bytes = 0;
  for (const poItem& it : items) *bytes += it.size;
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

}  // namespace

int poListBox(poStore* store, const std::string& boxName, std::FILE* out) {
  poTxn snapshot(store);
  if (int rc = snapshot.begin(false)) return rc;
  poBox box;
  if (int rc = poFindBox(store, boxName, &box)) return rc;
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(store, box.id, 0, &msgs)) return rc;
  if (msgs.empty()) {
    std::fprintf(out, "(no messages)\n");
    return poOK;
  }
  std::fprintf(out, "%6s  %-16s  %10s  %-22s  %-22s  %s\n", "No", "Date", "Size", "From", "To",
               "Subject");
  long long total = 0;
  for (const poMessage& m : msgs) {
    long long bytes = 0;
    if (int rc = messageBytes(store, m, &bytes)) return rc;
    total += bytes;
    std::fprintf(out, "%6lld  %-16s  %10lld  %-22s  %-22s  %s\n", static_cast<long long>(m.no),
                 visible(isoDate(m.head.date)).c_str(), bytes, visible(m.head.from).c_str(),
                 recipientOf(m.head).c_str(), visible(m.head.subject).c_str());
  }
  std::fprintf(out, "-- %s, %s\n",
               poPlural(static_cast<long long>(msgs.size()), "message", "messages").c_str(),
               poPlural(total, "byte", "bytes").c_str());
  return poOK;
}

namespace {

// After the boxes: each message set aside and still in the hold box, and
// each message elsewhere whose item file is missing, a link, not a regular
// file or of the wrong length (a look at each file: poadmin check reads them).
int showDamage(poStore* store, std::FILE* out) {
  std::vector<poHeld> held;
  if (int rc = poListHeld(store, &held)) return rc;
  for (const poHeld& h : held) {
    std::time_t at = static_cast<std::time_t>(h.at);
    std::tm tm{};
    localtime_r(&at, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M", &tm);
    std::fprintf(out, "held: message %lld of %s (message %lld of %s, set aside %s): %s\n",
                 static_cast<long long>(h.no), poHoldName(store).c_str(),
                 static_cast<long long>(h.fromNo), h.box.c_str(), when, h.why.c_str());
  }
  std::vector<poDamaged> damaged;
  if (int rc = poFindDamagedFiles(store, &damaged)) return rc;
  for (const poDamaged& d : damaged) {
    std::fprintf(out, "damaged: message %lld of %s: %s\n", static_cast<long long>(d.no),
                 d.box.c_str(), d.what.c_str());
  }
  return poOK;
}

// The names of every box of store, as poFindBox takes them: the users'
// mailboxes, the queues, the outbox and (with hold) the hold box.
int boxNames(poStore* store, std::vector<std::string>* names, bool hold) {
  std::vector<std::string> users;
  std::vector<poRemote> remotes;
  if (int rc = poListUsers(store, &users)) return rc;
  if (int rc = poListRemotes(store, &remotes)) return rc;
  for (const std::string& u : users) names->push_back(u);
  for (const poRemote& r : remotes) names->push_back("queue:" + r.name);
  names->push_back("outbox");
  if (hold) names->push_back(poHoldName(store));
  return poOK;
}

}  // namespace

// --machine: "box NAME KIND MESSAGES BYTES OLDEST" for each box, then
// "message BOX NO BYTES DATE FROM" for each message, fields split by tabs,
// dates in seconds since 1970 or "-"; for scripts (pmdorvan-run's metrics).
int poBoxStatus(poStore* store, const std::string& dir, bool machine, std::FILE* out) {
  poTxn snapshot(store);
  if (int rc = snapshot.begin(false)) return rc;
  std::vector<std::string> names;
  if (int rc = boxNames(store, &names, true)) return rc;
  if (!machine) {
    std::fprintf(out, "post office %s in %s\n", store->name.c_str(), dir.c_str());
    std::fprintf(out, "%-28s  %8s  %12s  %s\n", "Box", "Messages", "Size", "Oldest");
  }
  long long allMsgs = 0, allBytes = 0;
  std::string messageLines;
  for (const std::string& n : names) {
    poBox box;
    if (int rc = poFindBox(store, n, &box)) return rc;
    std::vector<poMessage> msgs;
    if (int rc = poListMessages(store, box.id, 0, &msgs)) return rc;
    long long bytes = 0, oldest = -1;
    for (const poMessage& m : msgs) {
      long long b = 0;
      if (int rc = messageBytes(store, m, &b)) return rc;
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
      std::fprintf(out, "box\t%s\t%s\t%zu\t%lld\t%s\n", field(n).c_str(), box.kind.c_str(),
                   msgs.size(), bytes, oldest < 0 ? "-" : std::to_string(oldest).c_str());
    else
      std::fprintf(out, "%-28s  %8zu  %12lld  %s\n", n.c_str(), msgs.size(), bytes,
                   msgs.empty() ? "-" : isoDate(msgs[0].head.date).c_str());
  }
  if (machine) {
    std::fputs(messageLines.c_str(), out);
    return poOK;
  }
  std::fprintf(out, "-- %s, %s, %s\n",
               poPlural(static_cast<long long>(names.size()), "box", "boxes").c_str(),
               poPlural(allMsgs, "message", "messages").c_str(),
               poPlural(allBytes, "byte", "bytes").c_str());
  return showDamage(store, out);
}

namespace {

struct Suspect {
  std::string box;
  poMessage m;
};

}  // namespace

// Reads every item of every message in every box and checks it against its
// row (its length and SHA-256): one line for each damaged message, and 65
// when there is one. The reading takes a snapshot, so that the gateway's
// programs go on meanwhile; what it finds is checked again under the write
// lock, since a message that another program removed meanwhile takes its
// files along.
int poCheckBoxes(poStore* store, const std::string& dir, std::FILE* out) {
  std::vector<std::string> names;
  std::vector<Suspect> suspects;
  long long messages = 0;
  {
    poTxn snapshot(store);
    if (int rc = snapshot.begin(false)) return rc;
    if (int rc = boxNames(store, &names, true)) return rc;
    std::map<std::int64_t, int> bodies;  // the verdict of each body read
    for (const std::string& n : names) {
      poBox box;
      if (int rc = poFindBox(store, n, &box)) return rc;
      std::vector<poMessage> msgs;
      if (int rc = poListMessages(store, box.id, 0, &msgs)) return rc;
      messages += static_cast<long long>(msgs.size());
      for (const poMessage& m : msgs) {
        auto it = bodies.find(m.bodyId);
        int rc = it != bodies.end() ? it->second : poVerifyBody(store, m.bodyId);
        bodies[m.bodyId] = rc;
        if (rc == poDAMAGED) suspects.push_back({box.kind == "hold" ? n : poBoxKey(box), m});
        else if (rc) return rc;
      }
    }
  }
  int damaged = 0;
  if (!suspects.empty()) {
    poTxn locked(store);
    if (int rc = locked.begin()) return rc;
    for (const Suspect& s : suspects) {
      bool there = false;
      if (int rc = poMessageThere(store, s.m.id, &there)) return rc;
      if (!there) continue;
      int rc = poVerifyBody(store, s.m.bodyId);
      if (rc == poOK) continue;
      if (rc != poDAMAGED) return rc;
      std::fprintf(out, "damaged: message %lld of %s: %s\n", static_cast<long long>(s.m.no),
                   s.box.c_str(), store->damage.what.c_str());
      ++damaged;
    }
  }
  std::fprintf(out, "checked %s in %s: %s\n", poPlural(messages, "message", "messages").c_str(),
               poPlural(static_cast<long long>(names.size()), "box", "boxes").c_str(),
               damaged == 0 ? "every item whole" : poPlural(damaged, "damaged", "damaged").c_str());
  if (damaged > 0) {
    return poFail(exDATAERR,
                  poPlural(damaged, "damaged message", "damaged messages") + " in " + dir);
  }
  return poOK;
}

namespace {

// Message no of box; poOK with *m set, or the exit code after its line,
// which names them as the command line gave them (number, boxName).
int findMessage(poStore* store, const poBox& box, std::int64_t no, const std::string& number,
                const std::string& boxName, poMessage* m) {
  bool found = false;
  if (int rc = poGetMessage(store, box.id, no, m, &found)) return rc;
  if (!found) return poFail(exNOINPUT, "no message " + number + " in " + boxName);
  return poOK;
}

}  // namespace

int poShowMessage(poStore* store, const std::string& boxName, std::int64_t no,
                  const std::string& number, const std::string& saveDir, std::FILE* out,
                  bool* cantCreate) {
  poBox box;
  poMessage m;
  if (int rc = poFindBox(store, boxName, &box)) return rc;
  if (int rc = findMessage(store, box, no, number, boxName, &m)) return rc;
  std::fprintf(out, "from: %s\n", visible(m.head.from).c_str());
  for (const poRecipient& r : m.head.rcpts)
    std::fprintf(out, "%s: %s\n", r.kind.c_str(), visible(r.addr).c_str());
  std::fprintf(out, "subject: %s\ndate: %s\nPriority: %s\n", visible(m.head.subject).c_str(),
               visible(m.head.date).c_str(), visible(m.head.priority).c_str());
  for (const std::string& e : m.envelope) std::fprintf(out, "envelope: %s\n", visible(e).c_str());
  std::vector<poItem> items;
  if (int rc = poItems(store, m.bodyId, &items)) return rc;
  for (const poItem& it : items) {
    if (it.kind == "text") {
      std::fprintf(out, "text item: \n");
      std::fflush(out);
      char last = '\n';
      bool cr = false;
      int rc = poReadItem(store, it.id, [&last, &cr, out](const char* p, std::size_t n) {
        last = p[n - 1];
        std::string text = visible(p, n, true, &cr);
        return std::fwrite(text.data(), 1, text.size(), out) == text.size()
                   ? poOK
                   : poFail(exIOERR, "cannot write");
      });
      if (rc) return rc;
      if (cr) std::fprintf(out, "\\x0d");
      // Every item ends its last line, so the next one and the prompt start afresh.
      if (last != '\n') std::fprintf(out, "\n");
      continue;
    }
    std::string shown = it.name;
    if (!saveDir.empty()) {
      poOutFile file;
      *cantCreate = true;
      if (int rc = file.open(saveDir)) return rc;
      *cantCreate = false;
      std::FILE* s = file.stream();
      int rc = poReadItem(store, it.id, [s](const char* p, std::size_t n) {
        return std::fwrite(p, 1, n, s) == n ? poOK : poFail(exIOERR, "cannot write");
      });
      if (rc) return rc;
      *cantCreate = true;
      if (int c = file.commitFresh(saveDir, poPlainName(it.name), &shown)) return c;
      *cantCreate = false;
      shown = saveDir + "/" + shown;
    }
    std::fprintf(out, "file item: %s (%lld bytes)\n", visible(shown).c_str(),
                 static_cast<long long>(it.size));
  }
  return poOK;
}

int poMoveMessage(poStore* store, const std::string& boxName, std::int64_t no,
                  const std::string& number, const std::string& toBox, std::FILE* out) {
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  poBox from, to;
  if (int rc = poFindBox(store, boxName, &from)) return rc;
  if (int rc = poFindBox(store, toBox, &to)) return rc;
  if (from.id == to.id) return poFail(exDATAERR, "the message is in " + toBox + " already");
  poMessage m;
  if (int rc = findMessage(store, from, no, number, boxName, &m)) return rc;
  std::int64_t newNo = 0;
  if (int rc = poPutMessage(store, to.id, m.bodyId, m.envelope, &newNo)) return rc;
  if (int rc = poDeleteMessage(store, m.id)) return rc;
  if (int rc = txn.commit()) return rc;
  std::fprintf(out, "moved message %s of %s to %s as number %lld\n", number.c_str(),
               boxName.c_str(), toBox.c_str(), static_cast<long long>(newNo));
  return poOK;
}

int poDeleteOne(poStore* store, const std::string& boxName, std::int64_t no,
                const std::string& number, std::FILE* out) {
  poTxn txn(store);
  poBox box;
  poMessage m;
  if (int rc = txn.begin()) return rc;
  if (int rc = poFindBox(store, boxName, &box)) return rc;
  if (int rc = findMessage(store, box, no, number, boxName, &m)) return rc;
  if (int rc = poDeleteMessage(store, m.id)) return rc;
  if (int rc = txn.commit()) return rc;
  std::fprintf(out, "deleted message %s of %s at post office %s (\"%s\" from %s)\n", number.c_str(),
               boxName.c_str(), store->name.c_str(), m.head.subject.c_str(), m.head.from.c_str());
  return poOK;
}

namespace {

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

}  // namespace

int poMoveMany(poStore* store, const std::string& boxName, bool all, std::int64_t days, bool move,
               const std::string& toBox, std::FILE* out) {
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  poBox from, to;
  if (int rc = poFindBox(store, boxName, &from)) return rc;
  if (move) {
    if (int rc = poFindBox(store, toBox, &to)) return rc;
    if (from.id == to.id) return poFail(exDATAERR, "the messages are in " + toBox + " already");
  }
  std::vector<poMessage> msgs;
  if (int rc = poListMessages(store, from.id, 0, &msgs)) return rc;
  const long long before = static_cast<long long>(std::time(nullptr)) - days * 86400;
  long long done = 0, undated = 0;
  std::string lines;
  for (const poMessage& m : msgs) {
    if (!all) {
      long long at = dateSeconds(m.head.date);
      if (at < 0) ++undated;
      if (at < 0 || at >= before) continue;
    }
    std::string what = "message " + std::to_string(m.no) + " of " + boxName;
    if (move) {
      std::int64_t newNo = 0;
      if (int rc = poPutMessage(store, to.id, m.bodyId, m.envelope, &newNo)) return rc;
      lines += "moved " + what + " to " + toBox + " as number " + std::to_string(newNo);
    } else {
      lines += "deleted " + what;
    }
    lines += " (\"" + visible(m.head.subject) + "\" from " + visible(m.head.from) + ")\n";
    if (int rc = poDeleteMessage(store, m.id)) return rc;
    ++done;
  }
  if (int rc = txn.commit()) return rc;
  std::fputs(lines.c_str(), out);
  std::fprintf(out, "%s %s of %s%s at post office %s%s\n", move ? "moved" : "deleted",
               poPlural(done, "message", "messages").c_str(), boxName.c_str(),
               move ? (" to " + toBox).c_str() : "", store->name.c_str(),
               all ? "" : (", dated more than " + poPlural(days, "day", "days") + " ago").c_str());
  if (undated > 0) {
    std::fprintf(out, "left %s whose date is not in the stored form\n",
                 poPlural(undated, "message", "messages").c_str());
  }
  return poOK;
}

// queue DIR: every message of every box (as status orders them), one line
// each; a message of the foreign outbox whose last hand-over failed gets a
// second line with the MTA's reason.
int poQueue(poStore* store, std::FILE* out) {
  poTxn snapshot(store);
  if (int rc = snapshot.begin(false)) return rc;
  std::vector<std::string> names;
  if (int rc = boxNames(store, &names, false)) return rc;
  const long long now = static_cast<long long>(std::time(nullptr));
  long long count = 0, bytes = 0;
  for (const std::string& n : names) {
    poBox box;
    if (int rc = poFindBox(store, n, &box)) return rc;
    std::vector<poMessage> msgs;
    if (int rc = poListMessages(store, box.id, 0, &msgs)) return rc;
    for (const poMessage& m : msgs) {
      if (count++ == 0) {
        std::fprintf(out, "%-20s  %6s  %-7s  %10s  %-22s  %s\n", "Box", "No", "Age", "Size", "From",
                     "To");
      }
      long long b = 0;
      if (int rc = messageBytes(store, m, &b)) return rc;
      bytes += b;
      std::string to;
      for (const std::string& r : m.envelope.empty() ? poAddresses(m.head) : m.envelope)
        to += (to.empty() ? "" : ", ") + visible(r);
      std::fprintf(out, "%-20s  %6lld  %-7s  %10lld  %-22s  %s\n", visible(n).c_str(),
                   static_cast<long long>(m.no), ageOf(m.head.date, now).c_str(), b,
                   visible(m.head.from).c_str(), to.c_str());
      poHandOver h;
      bool failed = false;
      if (box.kind == "outbox") {
        if (int rc = poGetHandOver(store, m.id, &h, &failed)) return rc;
      }
      if (!failed) continue;
      char at[32] = "-";
      std::time_t t = static_cast<std::time_t>(h.at);
      std::tm local{};
      if (localtime_r(&t, &local)) std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M", &local);
      std::fprintf(
          out, "%-20s  (last hand-over %s: %s%s)\n", "", at, visible(h.reason).c_str(),
          h.tooLarge > 0
              ? ("; too large " + poPlural(h.tooLarge, "run", "runs") + " in a row").c_str()
              : "");
    }
  }
  if (count == 0) {
    std::fprintf(out, "(no messages)\n");
    return poOK;
  }
  std::fprintf(out, "-- %s, %s\n", poPlural(count, "message", "messages").c_str(),
               poPlural(bytes, "byte", "bytes").c_str());
  return poOK;
}
