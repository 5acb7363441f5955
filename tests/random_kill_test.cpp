// Kills at random moments in the whole two-site round: two of the project's
// post offices (POA served by PMDORVAN, POB by PMDORVN2) and the relay, run in
// rounds as a scheduler would. Each case starts from the same world with fresh
// mail, kills one process at a random moment (a gateway, one of its children,
// a gateway together with its child, or the relay), runs the rounds until the
// world is at rest and then checks it: every message at each of its recipients
// once and byte for byte, every warning about direct mail to the Dorvan-user
// at its sender once, nothing waiting, no work file left anywhere.
//
// The kinds: a gateway, one of its children, a gateway together with its child
// at a moment of the run, a gateway together with its child while the child
// is a mailbox export (which detaches attachments), and the relay. Cases of
// even seeds run the gateways with TMP naming one folder that both share, so
// their temporary work files lie there; it must be empty at rest too.
// Each kind of kill is a test of its own. PMD_SOAK_CASES sets the number of
// cases of each (12 unless told, 4 in a sanitized build), PMD_SOAK_SEED the
// seed of the first case (random unless told; the others follow it). A case
// is replayed from the seed that its failure names, with PMD_SOAK_CASES=1;
// the moment is a time, so a replay aims at the same moment of a run that may
// go a little faster or slower. ./scripts/soak N runs N cases in all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "flow_run.h"

namespace {

using namespace flowrun;
using Clock = std::chrono::steady_clock;

// One piece of mail of a case and where it must end up. A warning about mail
// to the Dorvan-user carries the message, so it must arrive once; the
// administrator's report about it and the undeliverable notices carry no
// copy of what they are about: they must arrive, and their doubles are counted.
struct Mail {
  char side;           // where it is sent
  std::string sender;  // the sending user there
  std::vector<std::string> to;
  std::string cc;
  std::string subject;
  std::string text;
  bool attach = false;
};

struct Arrival {
  char side;
  std::string box;
  std::string subject;
  enum Kind { kMessage, kWarning, kReport, kUndelivered } kind;
  const Mail* mail = nullptr;  // for a message: what it must hold
};

const std::vector<Mail>& mails() {
  static const std::vector<Mail> all = {
      {'a', "ann", {"bob at POB"}, "", "Alpha photo", "Hello Bob, the photo.", true},
      {'a',
       "ann",
       {"bob at POB"},
       "admin at POB",
       "Bravo minutes",
       "Minutes of the meeting.",
       false},
      {'b', "bob", {"ann at POA"}, "admin at POA", "Charlie report", "The report, attached.", true},
      {'b', "bob", {"ann at POA"}, "", "Delta reply", "Thanks, Ann.", false},
      {'a', "ann", {"DORVANA"}, "", "Echo direct", "Is anybody there?", false},
      {'a', "ann", {"nobody at POB"}, "", "Foxtrot lost", "Does this reach anybody?", false},
      {'b', "bob", {"nobody at POA"}, "", "Golf lost", "Or this?", false},
      {'b', "bob", {"DORVANB"}, "", "Hotel direct", "Hello gateway.", false},
  };
  return all;
}

const std::vector<Arrival>& arrivals() {
  static const std::vector<Arrival> all = [] {
    const auto& m = mails();
    const std::string warning = "Warning: No direct mailing to dorvan-user";
    const std::string undelivered = "Undelivered Dorvan Message";
    return std::vector<Arrival>{
        {'b', "bob", m[0].subject, Arrival::kMessage, &m[0]},
        {'b', "bob", m[1].subject, Arrival::kMessage, &m[1]},
        {'b', "admin", m[1].subject, Arrival::kMessage, &m[1]},
        {'a', "ann", m[2].subject, Arrival::kMessage, &m[2]},
        {'a', "admin", m[2].subject, Arrival::kMessage, &m[2]},
        {'a', "ann", m[3].subject, Arrival::kMessage, &m[3]},
        {'a', "ann", warning, Arrival::kWarning, &m[4]},
        {'a', "admin", warning, Arrival::kReport},
        {'a', "ann", undelivered, Arrival::kUndelivered},
        {'b', "bob", undelivered, Arrival::kUndelivered},
        {'b', "bob", warning, Arrival::kWarning, &m[7]},
        {'b', "admin", warning, Arrival::kReport},
    };
  }();
  return all;
}

// The kinds of kill, each a test.
enum class Kill { kGateway, kChild, kGroup, kGroupInExport, kRelay };

const char* killName(Kill k) {
  switch (k) {
    case Kill::kGateway: return "gateway";
    case Kill::kChild: return "child";
    case Kill::kGroup: return "gateway_and_child";
    case Kill::kGroupInExport: return "gateway_and_mailbox_export";
    case Kill::kRelay: return "relay";
  }
  return "?";
}

void PrintTo(Kill k, std::ostream* os) { *os << killName(k); }

// One step of the schedule: gateway 'a', gateway 'b' or the relay 'r'.
struct Step {
  char what;
  long micros = 0;                     // how long it took in the calibration run
  long calls = 0;                      // the utility calls a gateway made in it
  int relayed = 0;                     // the messages the relay moved in it
  std::vector<long> mailboxExports{};  // its calls that exported a message of the Dorvan-user
};

// One kill: which step of the schedule, how long after its start, and for a
// child which utility call of the step.
struct Moment {
  std::size_t step = 0;
  long delayMicros = 0;
  long call = 0;
};

// A case kills once, or in one case of three also the next run of the same
// program, the one that finishes what the first kill left.
struct Plan {
  std::vector<Moment> kills;
};

struct Tally {
  int cases = 0, landed = 0, missed = 0;
  int lost = 0, doubled = 0, extra = 0;  // messages and warnings lost, messages doubled
  int warnings = 0, warningsDoubled = 0;
  int reports = 0, reportsDoubled = 0;
  int notices = 0, noticesDoubled = 0;
  int leftoverCases = 0, leftoverFiles = 0;
  int stuck = 0, laterFailures = 0;  // runs other than the killed one that failed
};

// Cases of each kind in the test command: a sanitized build runs about five
// times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kDefaultCases = 4;
#else
constexpr long kDefaultCases = 12;
#endif

long envNumber(const char* name, long otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : otherwise;
}

class KillAt : public ::testing::TestWithParam<Kill> {
 protected:
  void SetUp() override {
    for (const char* p : {"/poadmin", "/EXPORT.exe", "/IMPORT.exe", "/crash_utility.exe"}) {
      ASSERT_TRUE(fs::exists(kBin + p)) << kBin + p << " is not built";
    }
    // Children of a killed gateway (and the crash utility's killer) are
    // handed to us, so that every process a case started is reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root = testsupport::makeTempDir("/tmp/rk");
    ASSERT_FALSE(root.empty());
    world = root / "c";
    build();
    fs::copy(world, root / "tpl", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    if (!root.empty() && !HasFailure()) fs::remove_all(root);
  }

  // The two post offices, their users and routes, the gateways' folders,
  // configurations and knives, the relay's map.
  void build() {
    fs::create_directories(world / "knife");
    fs::create_symlink(kBin + "/crash_utility.exe", world / "knife" / "EXPORT.exe");
    fs::create_symlink(kBin + "/crash_utility.exe", world / "knife" / "IMPORT.exe");
    for (char side : {'a', 'b'}) {
      const std::string s(1, side), S = side == 'a' ? "A" : "B", other = side == 'a' ? "B" : "A";
      const std::string o = side == 'a' ? "b" : "a";
      admin({"create", po(side), "PO" + S, s + "pw"});
      for (const std::string& user :
           {std::string("admin"), "DORVAN" + S, std::string(side == 'a' ? "ann" : "bob")})
        admin({"adduser", po(side), user, "pw" + user});
      admin({"addpo", po(side), "PO" + other, "DORVAN: dorvan" + o + "@po" + o + ".example"});
      fs::create_directories(world / ("w" + s));
      fs::create_directories(world / "tmp");
      fs::create_directories(world / ("crash" + s));
      writeFile(world / ("cfg" + s),
                testsupport::configText({
                    {"tempDir", (world / ("w" + s)).string()},
                    {"pmdataDir", po(side)},
                    {"locPOname", "PO" + S},
                    {"dorvanUserName", "DORVAN" + S},
                    {"exportPgmLoc", (world / "knife" / "EXPORT").string()},
                    {"importPgmLoc", (world / "knife" / "IMPORT.exe").string()},
                    {"fromAddr", "DORVAN" + S + " at PO" + S},
                    {"subjectString", "Dorvan mail"},
                    {"adminAddr", "admin at PO" + S},
                    {"processOutbound", "yes"},
                    {"processInbound", "yes"},
                    {"logFileName", (world / ("log" + s)).string()},
                    {"logLevel", "3"},
                }));
    }
    writeFile(world / "map", "dorvanb@pob.example " + po('b') + " DORVANB\n" +
                                 "dorvana@poa.example " + po('a') + " DORVANA\n");
  }

  std::string po(char side) const { return (world / (std::string("po") + side)).string(); }

  std::string admin(const std::vector<std::string>& words) {
    RunResult r = startProgram(kBin + "/poadmin", words, {}, root / "admin.out");
    EXPECT_EQ(r.exitCode, 0) << "poadmin " << words[0] << ": " << r.out;
    return r.out;
  }
  std::string list(char side, const std::string& box) { return admin({"list", po(side), box}); }
  // The numbers of the messages in box whose list line holds subject (every
  // message when it is empty).
  std::vector<std::string> numbers(char side, const std::string& box,
                                   const std::string& subject = "") {
    std::vector<std::string> found;
    std::istringstream lines(list(side, box));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string number;
      words >> number;
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
      if (line.find(subject) != std::string::npos) found.push_back(number);
    }
    return found;
  }
  // Messages still on their way: queues, foreign outboxes, Dorvan-user boxes.
  int waiting() {
    int n = 0;
    for (const auto& [side, box] : std::vector<std::pair<char, std::string>>{{'a', "queue:POB"},
                                                                             {'a', "outbox"},
                                                                             {'a', "DORVANA"},
                                                                             {'b', "queue:POA"},
                                                                             {'b', "outbox"},
                                                                             {'b', "DORVANB"}})
      n += static_cast<int>(numbers(side, box).size());
    return n;
  }

  // The attachment of mail m in the case with seed: 1 to 200 KB of bytes of
  // every value, then line ends of both kinds and a NUL.
  static std::string attachment(const Mail& m, unsigned long long seed) {
    std::mt19937_64 bytes(seed * 31 + m.subject.size());
    const std::size_t size = 1000 + bytes() % 200000;
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(bytes() & 0xff));
    return out + std::string("\r\n\n\0end", 7) + m.subject;
  }

  void sendAll(unsigned long long seed) {
    for (const Mail& m : mails()) {
      std::vector<std::string> words = {"send", po(m.side), m.sender};
      for (const std::string& to : m.to) words.insert(words.end(), {"--to", to});
      if (!m.cc.empty()) words.insert(words.end(), {"--cc", m.cc});
      words.insert(words.end(), {"--subject", m.subject, "--text", m.text});
      if (m.attach) {
        const fs::path file = root / "files" / (m.subject.substr(0, m.subject.find(' ')) + ".bin");
        writeFile(file, attachment(m, seed));
        words.insert(words.end(), {"--attach", file.string()});
      }
      admin(words);
    }
  }

  // Starts one step; with a plan for it, kills what the plan says when its
  // moment comes. Returns the step's exit code (1000 + signal when killed).
  int runStep(const Step& step, const Moment* plan, Kill kind, std::string* out,
              bool sharedTmp = false) {
    std::vector<std::string> words, env;
    fs::path console;
    if (step.what == 'r') {
      words = {kBin + "/poadmin", "relay", (world / "map").string()};
      console = root / "relay.out";
    } else {
      const std::string s(1, step.what);
      fs::remove(world / ("crash" + s) / "count");
      fs::remove(world / ("crash" + s) / "killed");
      words = {
          kBin + (step.what == 'a' ? "/PMDORVAN" : "/PMDORVN2"), step.what == 'a' ? "apw" : "bpw",
          std::string("pwDORVAN") + (step.what == 'a' ? "A" : "B"), (world / ("cfg" + s)).string()};
      env = {"CRASH_DIR=" + (world / ("crash" + s)).string(), "CRASH_REAL=" + kBin};
      if (sharedTmp) env.push_back("TMP=" + (world / "tmp").string());
      if (plan != nullptr && (kind == Kill::kChild || kind == Kill::kGroupInExport)) {
        env.insert(env.end(), {"CRASH_KILL_AT=" + std::to_string(plan->call),
                               kind == Kill::kChild ? "CRASH_KILL_MODE=during"
                                                    : "CRASH_KILL_MODE=during_group",
                               "CRASH_KILL_DELAY_US=" + std::to_string(plan->delayMicros)});
      }
      console = root / ("console" + s);
    }
    const bool timed = plan != nullptr && kind != Kill::kChild && kind != Kill::kGroupInExport;
    const bool ownGroup = plan != nullptr && (kind == Kill::kGroup || kind == Kill::kGroupInExport);
    const pid_t pid =
        testsupport::startChild(words, testsupport::childEnvironment(env), console, {}, ownGroup);
    if (pid < 0) return -1;
    int code = -1;
    if (timed) {
      const auto deadline = Clock::now() + std::chrono::microseconds(plan->delayMicros);
      for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
          break;
        }
        if (Clock::now() >= deadline) {
          kill(kind == Kill::kGroup ? -pid : pid, SIGKILL);
          code = testsupport::waitChild(pid);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    } else {
      code = testsupport::waitChild(pid);
    }
    // What the step left running (a killed gateway's child, the knife's
    // killer) ends before the next step starts.
    testsupport::reapAll();
    if (out != nullptr) *out = readFile(console);
    return code;
  }

  // The names under dir that a world at rest must not hold: in a gateway's
  // work folder anything but its lock, in the shared TMP anything, anywhere a
  // post office's unfinished output (.po-...).
  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(world)) {
      const std::string name = e.path().filename().string();
      const std::string parent = e.path().parent_path().filename().string();
      if (name.rfind(".po-", 0) == 0 || ((parent == "wa" || parent == "wb") && name != "RUNLOCK") ||
          parent == "tmp")
        found.push_back(e.path().lexically_relative(world).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The schedule of an undisturbed case, with the time and the utility calls
  // of every step, up to the round in which the world is at rest.
  std::vector<Step> calibrate(unsigned long long seed) {
    restore();
    sendAll(seed);
    std::vector<Step> steps;
    for (int round = 0; round < 8; ++round) {
      const int before = waiting();
      for (char what : {'a', 'b', 'r'}) {
        Step step{what};
        std::string out;
        const auto start = Clock::now();
        const int code = runStep(step, nullptr, GetParam(), &out);
        step.micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        EXPECT_EQ(code, 0) << what << ": " << out;
        if (what == 'r') {
          std::sscanf(out.c_str(), "relayed %d", &step.relayed);
        } else {
          const std::string calls = readFile(world / (std::string("crash") + what) / "calls.log");
          step.calls = static_cast<long>(std::count(calls.begin(), calls.end(), '\n'));
          // The mailbox exports that gave a message: each but the last of
          // the step, which finds the mailbox empty.
          std::istringstream lines(calls);
          long n = 0;
          for (std::string line; std::getline(lines, line);)
            if (++n && line.find("FILES/DETACH") != std::string::npos)
              step.mailboxExports.push_back(n);
          if (!step.mailboxExports.empty()) step.mailboxExports.pop_back();
          fs::remove(world / (std::string("crash") + what) / "calls.log");
        }
        steps.push_back(step);
      }
      if (before == 0 && waiting() == 0) break;
    }
    return steps;
  }

  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  void restore() {
    fs::remove_all(world);
    fs::remove_all(root / "files");
    fs::copy(root / "tpl", world, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  Plan choose(const std::vector<Step>& steps, std::mt19937_64& rng) {
    const Kill kind = GetParam();
    std::vector<std::size_t> fit;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const bool fits = kind == Kill::kRelay ? steps[i].what == 'r' && steps[i].relayed > 0
                        : kind == Kill::kGroupInExport ? !steps[i].mailboxExports.empty()
                                                       : steps[i].what != 'r';
      if (fits) fit.push_back(i);
    }
    Plan plan;
    if (fit.empty()) return plan;
    const std::size_t first =
        fit[std::uniform_int_distribution<std::size_t>(0, fit.size() - 1)(rng)];
    plan.kills.push_back(aim(steps, first, first, rng));
    // The program's next run comes a round (three steps) later.
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0)
      plan.kills.push_back(aim(steps, first + 3, std::min(first + 3, steps.size() - 1), rng));
    return plan;
  }

  // A kill in step at a moment drawn from the calibrated step like.
  Moment aim(const std::vector<Step>& steps, std::size_t step, std::size_t like,
             std::mt19937_64& rng) {
    const Kill kind = GetParam();
    Moment plan;
    plan.step = step;
    const Step& s = steps[like];
    if (kind == Kill::kGroupInExport) {
      // Within the export: its share of the step at most, short delays more often.
      plan.call = s.mailboxExports.empty()
                      ? 1
                      : s.mailboxExports[std::uniform_int_distribution<std::size_t>(
                            0, s.mailboxExports.size() - 1)(rng)];
      const double each =
          static_cast<double>(s.micros) / static_cast<double>(std::max(1L, s.calls));
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      plan.delayMicros = static_cast<long>(each * u * u);
    } else if (kind == Kill::kChild) {
      plan.call = std::uniform_int_distribution<long>(1, std::max(1L, s.calls))(rng);
      // A utility lives for a part of its share of the step only (the
      // gateway's own syncs take the rest), so short delays are drawn more
      // often: the share times the square of a uniform number.
      const double each =
          static_cast<double>(s.micros) / static_cast<double>(std::max(1L, s.calls));
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      plan.delayMicros = static_cast<long>(each * u * u);
    } else {
      plan.delayMicros = std::uniform_int_distribution<long>(0, s.micros - s.micros / 10)(rng);
    }
    return plan;
  }

  // One case: the mail, the schedule with the kill in it, rounds until the
  // world is at rest, the checks.
  void runCase(unsigned long long seed, const std::vector<Step>& calibrated, Tally* t) {
    const Kill kind = GetParam();
    std::mt19937_64 rng(seed);
    const Plan plan = choose(calibrated, rng);
    ASSERT_FALSE(plan.kills.empty()) << "the undisturbed schedule has no step for this kill";
    std::ostringstream what;
    what << "seed " << seed << (seed % 2 == 0 ? " (TMP shared)" : "") << ": kill the "
         << killName(kind);
    for (const Moment& m : plan.kills) {
      what << (&m == &plan.kills[0] ? "" : ", then") << " in step " << m.step << " ("
           << calibrated[m.step % calibrated.size()].what << ")";
      if (kind == Kill::kChild || kind == Kill::kGroupInExport)
        what << " at utility call " << m.call;
      what << " " << m.delayMicros << " us after its start";
    }
    what << "; replay: PMD_SOAK_SEED=" << seed << " PMD_SOAK_CASES=1 " << kBin
         << "/random_kill_tests --gtest_filter='*/" << killName(kind) << "'";
    SCOPED_TRACE(what.str());
    restore();
    sendAll(seed);
    ++t->cases;
    const int partsBefore = failures();

    // At rest: a whole round after the kill's round in which every step
    // ended well, with nothing on its way before it or after it.
    bool atRest = false;
    std::size_t index = 0;
    int killRound = -1;
    std::string history;
    for (int round = 0; round < 12 && !atRest; ++round) {
      const int before = waiting();
      bool allOk = true;
      for (char step : {'a', 'b', 'r'}) {
        const Moment* killHere = nullptr;
        for (const Moment& m : plan.kills)
          if (m.step == index) killHere = &m;
        std::string out;
        const int code = runStep(Step{step}, killHere, kind, &out, seed % 2 == 0);
        history += std::string(1, step) + "=" + std::to_string(code) + " ";
        if (killHere) {
          killRound = round;
          const bool landed = kind == Kill::kChild || kind == Kill::kGroupInExport
                                  ? fs::exists(world / ("crash" + std::string(1, step)) / "killed")
                                  : code == 1000 + SIGKILL;
          ++(landed ? t->landed : t->missed);
        } else if (code != 0) {
          allOk = false;
          ++t->laterFailures;
          ADD_FAILURE() << "step " << index << " (" << step << ") ended with " << code << ": "
                        << out;
        }
        ++index;
      }
      atRest = killRound >= 0 && round > killRound && allOk && before == 0 && waiting() == 0;
    }
    if (!atRest) {
      ++t->stuck;
      ADD_FAILURE() << "the world is not at rest after 12 rounds (" << history << "): " << waiting()
                    << " message(s) waiting";
    }
    check(seed, t);
    if (failures() > partsBefore) {
      const fs::path keep = root / ("failed-" + std::to_string(seed));
      fs::copy(world, keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      std::printf("kept the world of the failed case in %s (steps: %s)\n", keep.c_str(),
                  history.c_str());
    }
  }

  void check(unsigned long long seed, Tally* t) {
    int n = 0;
    for (const Arrival& a : arrivals()) {
      const std::vector<std::string> copies = numbers(a.side, a.box, a.subject);
      const int got = static_cast<int>(copies.size());
      SCOPED_TRACE(std::string(1, a.side) + "/" + a.box + " \"" + a.subject + "\"");
      if (a.kind == Arrival::kReport || a.kind == Arrival::kUndelivered) {
        int& all = a.kind == Arrival::kReport ? t->reports : t->notices;
        int& doubled = a.kind == Arrival::kReport ? t->reportsDoubled : t->noticesDoubled;
        ++all;
        if (got > 1) ++doubled;
        EXPECT_GE(got, 1) << list(a.side, a.box);
        continue;
      }
      if (got == 0) ++t->lost;
      if (got > 1 && a.kind == Arrival::kMessage) {
        ++t->doubled;
        t->extra += got - 1;
      }
      if (got > 1 && a.kind == Arrival::kWarning) ++t->warningsDoubled;
      if (a.kind == Arrival::kWarning) ++t->warnings;
      EXPECT_EQ(got, 1) << list(a.side, a.box);
      // Every copy whole: its sender, its text, its attachment byte for byte.
      for (const std::string& number : copies) {
        const fs::path save = root / "saved" / std::to_string(n++);
        fs::remove_all(save);
        fs::create_directories(save);
        const std::string shown =
            admin({"show", po(a.side), a.box, number, "--save", save.string()});
        const Mail& m = *a.mail;
        if (a.kind == Arrival::kWarning) {
          bool carried = false;
          for (const auto& e : fs::directory_iterator(save))
            carried = carried || readFile(e.path()).find(m.text) != std::string::npos;
          EXPECT_TRUE(carried) << shown;
          continue;
        }
        EXPECT_NE(shown.find("from: " + m.sender + " at PO" + (m.side == 'a' ? "A" : "B") + "\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("text item: \n" + m.text + "\n"), std::string::npos) << shown;
        if (m.attach) {
          const std::string file = m.subject.substr(0, m.subject.find(' ')) + ".bin";
          EXPECT_EQ(readFile(save / file), attachment(m, seed)) << shown;
        }
      }
    }
    fs::remove_all(root / "saved");
    // Nothing but the mail above in the users' boxes.
    for (const auto& [side, box] : std::vector<std::pair<char, std::string>>{
             {'a', "ann"}, {'a', "admin"}, {'b', "bob"}, {'b', "admin"}}) {
      std::size_t expected = 0;
      for (const Arrival& a : arrivals())
        if (a.side == side && a.box == box) expected += numbers(side, box, a.subject).size();
      EXPECT_EQ(numbers(side, box).size(), expected)
          << "mail nobody sent in " << side << "/" << box << ":\n"
          << list(side, box);
    }
    const std::vector<std::string> left = leftovers();
    if (!left.empty()) {
      ++t->leftoverCases;
      t->leftoverFiles += static_cast<int>(left.size());
      std::string names;
      for (const std::string& l : left) names += " " + l;
      ADD_FAILURE() << "work files left:" << names;
    }
  }

  fs::path root, world;
};

TEST_P(KillAt, EveryMessageArrivesOnceAndNoWorkFileStays) {
  const long cases = envNumber("PMD_SOAK_CASES", kDefaultCases);
  const unsigned long long first = static_cast<unsigned long long>(
      envNumber("PMD_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::printf("random kills of the %s: %ld case(s) from seed %llu\n", killName(GetParam()), cases,
              first);
  const std::vector<Step> steps = calibrate(first);
  ASSERT_FALSE(HasFailure()) << "the undisturbed round failed";
  std::string shown;
  for (const Step& s : steps)
    shown += " " + std::string(1, s.what) + ":" + std::to_string(s.micros) + "us/" +
             std::to_string(s.what == 'r' ? s.relayed : s.calls);
  std::printf("undisturbed schedule (step:time/calls or messages relayed):%s\n", shown.c_str());
  const std::vector<std::string> idle = leftovers();
  ASSERT_EQ(idle, std::vector<std::string>{}) << "an undisturbed round left work files";
  Tally t;
  for (long i = 0; i < cases; ++i) {
    runCase(first + static_cast<unsigned long long>(i), steps, &t);
    if (HasFatalFailure()) break;
  }
  std::printf(
      "random kills of the %s: %d case(s), %d kill(s) landed, %d missed; messages and warnings: %d lost; "
      "messages: %d doubled (%d extra copies); warnings doubled in %d of %d; administrator's reports doubled in "
      "%d of %d; undeliverable notices doubled in %d of %d; work files left in %d case(s) (%d files); %d not at "
      "rest, %d other run(s) failed\n",
      killName(GetParam()), t.cases, t.landed, t.missed, t.lost, t.doubled, t.extra,
      t.warningsDoubled, t.warnings, t.reportsDoubled, t.reports, t.noticesDoubled, t.notices,
      t.leftoverCases, t.leftoverFiles, t.stuck, t.laterFailures);
}

INSTANTIATE_TEST_SUITE_P(RandomKills, KillAt,
                         ::testing::Values(Kill::kGateway, Kill::kChild, Kill::kGroup,
                                           Kill::kGroupInExport, Kill::kRelay),
                         [](const ::testing::TestParamInfo<Kill>& info) {
                           return std::string(killName(info.param));
                         });

}  // namespace
