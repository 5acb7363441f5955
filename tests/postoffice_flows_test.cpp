// End-to-end tests: two of the project's post offices, a gateway at each (POA
// runs PMDORVAN, POB runs PMDORVN2) and the relay between them. Mail goes
// both ways; misdirected and undeliverable mail comes back; and a gateway
// killed at any utility call delivers every message once and leaves no work
// file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "flow_run.h"

namespace {

using namespace flowrun;

class TwoPostOffices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A killed gateway's child (the knife, or a utility) is handed to us, so
    // that it ends before the next run, which it would keep from the lock.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root = testsupport::makeTempDir("/tmp/po");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "knife");
    fs::create_directories(root / "crash");
    fs::create_symlink(kBin + "/crash_utility.exe", root / "knife" / "EXPORT.exe");
    fs::create_symlink(kBin + "/crash_utility.exe", root / "knife" / "IMPORT.exe");
    for (const char* side : {"a", "b"}) {
      const std::string S = side[0] == 'a' ? "A" : "B";
      const std::string po = (root / ("po" + std::string(side))).string();
      admin({"create", po, "PO" + S, std::string(side) + "pw"});
      for (const std::string& user :
           std::vector<std::string>{"admin", "DORVAN" + S, side[0] == 'a' ? "ann" : "bob"})
        admin({"adduser", po, user, "pw" + user});
      const std::string other = side[0] == 'a' ? "B" : "A";
      admin({"addpo", po, "PO" + other,
             "DORVAN: dorvan" + std::string(side[0] == 'a' ? "b" : "a") + "@po" +
                 (side[0] == 'a' ? "b" : "a") + ".example"});
      fs::create_directories(root / ("w" + std::string(side)));
    }
    writeFile(root / "map", "dorvanb@pob.example " + (root / "pob").string() + " DORVANB\n" +
                                "dorvana@poa.example " + (root / "poa").string() + " DORVANA\n");
    configure('a', false);
    configure('b', false);
  }
  void TearDown() override {
    if (!root.empty() && !HasFailure()) {
      fs::remove_all(root);
      fs::remove_all(root.string() + ".tpl");
    }
  }

  // Gateway side 'a' or 'b'; with knife, its utilities go through crash_utility.
  void configure(char side, bool knife) {
    const std::string s(1, side), S(1, static_cast<char>(side - 'a' + 'A'));
    const std::string bin = knife ? (root / "knife").string() : kBin;
    const std::string lines = testsupport::configText({
        {"tempDir", (root / ("w" + s)).string()},
        {"pmdataDir", (root / ("po" + s)).string()},
        {"locPOname", "PO" + S},
        {"dorvanUserName", "DORVAN" + S},
        {"exportPgmLoc", bin + "/EXPORT"},
        {"importPgmLoc", bin + "/IMPORT.exe"},
        {"fromAddr", "DORVAN" + S + " at PO" + S},
        {"subjectString", "Dorvan mail"},
        {"adminAddr", "admin at PO" + S},
        {"processOutbound", "yes"},
        {"processInbound", "yes"},
        {"logFileName", (root / ("log" + s)).string()},
        {"logLevel", "3"},
    });
    writeFile(root / ("cfg" + s), lines);
  }

  std::string admin(const std::vector<std::string>& words) {
    RunResult r = startProgram(kBin + "/poadmin", words, {}, root / "admin.out");
    EXPECT_EQ(r.exitCode, 0) << "poadmin " << words[0] << ": " << r.out;
    return r.out;
  }
  void send(char side, const std::string& user, std::vector<std::string> words) {
    words.insert(words.begin(), {"send", (root / (std::string("po") + side)).string(), user});
    admin(words);
  }
  std::string list(char side, const std::string& box) {
    return admin({"list", (root / (std::string("po") + side)).string(), box});
  }
  // The number of the first message in box whose list line holds text, or "".
  std::string find(char side, const std::string& box, const std::string& text) {
    std::istringstream lines(list(side, box));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) == std::string::npos) continue;
      std::istringstream words(line);
      std::string number;
      words >> number;
      return number;
    }
    return "";
  }
  int count(char side, const std::string& box, const std::string& text) {
    std::string all = list(side, box);
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::string show(char side, const std::string& box, const std::string& number,
                   const fs::path& save = {}) {
    std::vector<std::string> words = {"show", (root / (std::string("po") + side)).string(), box,
                                      number};
    if (!save.empty()) {
      fs::create_directories(save);
      words.insert(words.end(), {"--save", save.string()});
    }
    return admin(words);
  }
  void relay() { admin({"relay", (root / "map").string()}); }

  RunResult gateway(char side, const std::vector<std::string>& env = {}) {
    const std::string s(1, side);
    std::vector<std::string> all = {"CRASH_DIR=" + (root / "crash").string(), "CRASH_REAL=" + kBin};
    all.insert(all.end(), env.begin(), env.end());
    RunResult r = startProgram(
        side == 'a' ? "PMDORVAN" : "PMDORVN2",
        {side == 'a' ? "apw" : "bpw", "pwDORVAN" + std::string(side == 'a' ? "A" : "B"),
         (root / ("cfg" + s)).string()},
        all, root / ("console" + s));
    testsupport::reapAll();
    return r;
  }
  std::string gatewayLog(char side) { return readFile(root / (std::string("log") + side)); }

  // What a gateway left in its work directory, the lock file aside.
  std::vector<std::string> leftIn(char side) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / (std::string("w") + side)))
      if (e.path().filename() != "RUNLOCK") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The post office's unfinished outputs (.po-...) anywhere under root.
  std::vector<std::string> unfinishedOutputs() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().rfind(".po-", 0) == 0)
        names.push_back(e.path().lexically_relative(root));
    return names;
  }

  fs::path root;
};

// Whether the run lock can be taken within ten seconds (then it is let go).
bool lockFreeSoon(const fs::path& lock) {
  for (int i = 0; i < 1000; ++i) {
    int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0) return true;  // no lock file: no run has held it
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string binaryBytes() {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return bytes + std::string("\r\n\n\0end", 7);
}

TEST_F(TwoPostOffices, MailGoesBothWaysAndComesBackWhenItCannotBeDelivered) {
  writeFile(root / "att.bin", binaryBytes());
  send(
      'a', "ann",
      {"--to", "bob at POB", "--subject", "Hello Bob", "--priority", "HIGH", "--text", "first line",
       "--text", "original_from: not a wrapper", "--attach", (root / "att.bin").string()});
  send('b', "bob",
       {"--to", "ann at POA", "--cc", "admin at POA", "--subject", "Hello Ann", "--text", "reply"});
  send('a', "ann", {"--to", "DORVANA", "--subject", "direct", "--text", "for the gateway"});
  send('a', "ann", {"--to", "nobody at POB", "--subject", "to nobody", "--text", "x"});

  // A sends and answers the direct mail, B sends; the relay carries both ways;
  // each unpacks; B's notice for "nobody" goes out on its next run.
  for (const char* step : {"a", "b", "relay", "a", "b", "b", "relay", "a"}) {
    if (step[0] == 'r') {
      relay();
      continue;
    }
    RunResult r = gateway(step[0]);
    ASSERT_EQ(r.exitCode, 0) << step << " " << r.out << gatewayLog(step[0]);
  }

  // Delivered with its own headings, text and a byte-identical attachment.
  const std::string toBob = find('b', "bob", "Hello Bob");
  ASSERT_NE(toBob, "") << list('b', "bob");
  const std::string shown = show('b', "bob", toBob, root / "saved");
  for (const char* line : {"from: ann at POA\n", "to: bob at POB\n", "subject: Hello Bob\n",
                           "Priority: HIGH\n", "first line\n", "original_from: not a wrapper\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  EXPECT_EQ(readFile(root / "saved" / "att.bin"), binaryBytes());
  const std::string toAnn = find('a', "ann", "Hello Ann");
  ASSERT_NE(toAnn, "") << list('a', "ann");
  const std::string shownAnn = show('a', "ann", toAnn);
  EXPECT_NE(shownAnn.find("from: bob at POB\n"), std::string::npos) << shownAnn;
  EXPECT_NE(shownAnn.find("cc: admin at POA\n"), std::string::npos) << shownAnn;
  EXPECT_EQ(count('a', "admin", "Hello Ann"), 1);  // the cc, delivered at POA too

  // The direct mail to the Dorvan-user: the warning with it attached, the report.
  const std::string warning = find('a', "ann", "Warning: No direct mailing to dorvan-user");
  ASSERT_NE(warning, "") << list('a', "ann");
  const std::string shownWarning = show('a', "ann", warning, root / "warning");
  EXPECT_NE(shownWarning.find("from: admin at POA\n"), std::string::npos) << shownWarning;
  EXPECT_NE(shownWarning.find("Cannot send msg to Dorvan-user directly: \n"), std::string::npos);
  bool attached = false;
  for (const auto& e : fs::directory_iterator(root / "warning"))
    attached = attached || readFile(e.path()).find("for the gateway") != std::string::npos;
  EXPECT_TRUE(attached) << shownWarning;
  const std::string report = find('a', "admin", "Warning: No direct mailing to dorvan-user");
  ASSERT_NE(report, "") << list('a', "admin");
  EXPECT_NE(show('a', "admin", report).find("from: ann at POA\nAbove user has been sending mail"),
            std::string::npos);

  // The unknown user at the far end: the notice comes back to the sender.
  const std::string notice = find('a', "ann", "Undelivered Dorvan Message");
  ASSERT_NE(notice, "") << list('a', "ann");
  const std::string shownNotice = show('a', "ann", notice);
  EXPECT_NE(shownNotice.find("from: admin at POB\n"), std::string::npos) << shownNotice;
  EXPECT_NE(shownNotice.find("> to: nobody at POB\n"), std::string::npos) << shownNotice;

  // Nothing waits anywhere, and no work file is left.
  for (char side : {'a', 'b'}) {
    const std::string S(1, static_cast<char>(side - 'a' + 'A'));
    EXPECT_EQ(list(side, "DORVAN" + S), "(no messages)\n");
    EXPECT_EQ(list(side, "outbox"), "(no messages)\n");
    EXPECT_EQ(list(side, std::string("queue:PO") + (side == 'a' ? "B" : "A")), "(no messages)\n");
    EXPECT_EQ(leftIn(side), std::vector<std::string>{}) << side;
  }
}

// TMP naming a folder of its own at each side: the notice files are named
// there while what they attach lies in tempDir. Mail to an unknown user at
// the far side still comes back to its sender, a direct mail to the
// Dorvan-user is answered once, nothing is left, and a later round moves
// nothing.
TEST_F(TwoPostOffices, UndeliverableMailComesBackWithTmpElsewhere) {
  for (const char* t : {"ta", "tb"}) fs::create_directories(root / t);
  configure('a', true);  // through the knife, which kills nothing here but logs the calls
  configure('b', true);
  auto run = [&](char side) {
    RunResult r = gateway(side, {"TMP=" + (root / (std::string("t") + side)).string()});
    EXPECT_EQ(r.exitCode, 0) << side << " " << r.out << gatewayLog(side);
  };
  send('a', "ann", {"--to", "nobody at POB", "--subject", "to nobody", "--text", "x"});
  send('a', "ann", {"--to", "DORVANA", "--subject", "direct", "--text", "for the gateway"});
  for (const char* step : {"a", "relay", "b", "b", "relay", "a"})
    step[0] == 'r' ? relay() : run(step[0]);

  const std::string notice = find('a', "ann", "Undelivered Dorvan Message");
  ASSERT_NE(notice, "") << list('a', "ann") << gatewayLog('b');
  const std::string shown = show('a', "ann", notice, root / "saved");
  EXPECT_NE(shown.find("from: admin at POB\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("> to: nobody at POB\n"), std::string::npos) << shown;
  EXPECT_EQ(count('a', "ann", "Warning: No direct mailing to dorvan-user"), 1) << list('a', "ann");

  // Another round: nothing is imported, and nothing comes twice.
  const std::size_t before = readFile(root / "crash" / "calls.log").size();
  for (const char* step : {"a", "b", "relay", "a", "b"}) step[0] == 'r' ? relay() : run(step[0]);
  const std::string later = readFile(root / "crash" / "calls.log").substr(before);
  EXPECT_EQ(later.find("IMPORT"), std::string::npos) << later;
  EXPECT_EQ(count('a', "ann", "Undelivered Dorvan Message"), 1) << list('a', "ann");
  for (char side : {'a', 'b'}) {
    const std::string S(1, static_cast<char>(side - 'a' + 'A'));
    EXPECT_EQ(list(side, "DORVAN" + S), "(no messages)\n");
    EXPECT_EQ(list(side, std::string("queue:PO") + (side == 'a' ? "B" : "A")), "(no messages)\n");
    EXPECT_EQ(leftIn(side), std::vector<std::string>{}) << side;
    EXPECT_TRUE(fs::is_empty(root / (std::string("t") + side))) << side;
  }
}

// With TMP elsewhere the notice is named in TMP and the file it attaches lies
// in tempDir. A run killed right before or right after the notice's import
// (PELMAR.UND is gone by then) leaves the notice in TMP alone: the next run
// completes it, it arrives once, and nothing is left. Notices planted in the
// shared TMP that are not plainly the gateway's own (open to others, a link,
// another user's) are never imported.
TEST_F(TwoPostOffices, ANoticeLeftInTmpIsCompletedOnce) {
  for (const char* t : {"ta", "tb"}) fs::create_directories(root / t);
  configure('b', true);
  const std::string tmpA = "TMP=" + (root / "ta").string(), tmpB = "TMP=" + (root / "tb").string();
  send('a', "ann", {"--to", "nobody at POB", "--subject", "to nobody", "--text", "x"});
  ASSERT_EQ(gateway('a', {tmpA}).exitCode, 0) << gatewayLog('a');
  relay();
  const fs::path tpl = root.string() + ".tpl";
  fs::remove_all(tpl);
  fs::copy(root, tpl, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto restore = [&] {
    fs::remove_all(root);
    fs::copy(tpl, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  auto calls = [&] { return readFile(root / "crash" / "calls.log"); };

  // An uninterrupted run gives the number of the notice's import.
  ASSERT_EQ(gateway('b', {tmpB}).exitCode, 0) << gatewayLog('b');
  long noticeCall = 0;
  {
    std::istringstream in(calls());
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (line.rfind("IMPORT", 0) == 0 &&
          line.find((root / "tb" / "impU").string()) != std::string::npos)
        noticeCall = n;
    }
  }
  ASSERT_NE(noticeCall, 0) << calls();

  auto plant = [&](const fs::path& path, const std::string& subject) {
    writeFile(
        path,
        "message: \nfrom: admin at POB\ndate: 1 Jan 2026\nto: ann at POA\nPriority: LOW\nsubject: " +
            subject + "\ncontents: \ntext item: \nplanted\n");
  };
  for (const char* mode : {"before", "after"}) {
    SCOPED_TRACE(mode);
    restore();
    RunResult killed = gateway('b', {tmpB, "CRASH_KILL_AT=" + std::to_string(noticeCall),
                                     std::string("CRASH_KILL_MODE=") + mode});
    ASSERT_EQ(killed.exitCode, 1000 + SIGKILL) << killed.out << gatewayLog('b');
    ASSERT_TRUE(lockFreeSoon(root / "wb" / "RUNLOCK")) << "the run lock is still held";
    EXPECT_FALSE(fs::exists(root / "wb" / "PELMAR.UND"));

    // Planted beside the left notice, each named as a notice.
    std::vector<std::string> planted = {"impU7001", "impU7002"};
    plant(root / "tb" / "impU7001", "Planted open");
    fs::permissions(root / "tb" / "impU7001",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    plant(root / "linked", "Planted link");
    fs::permissions(root / "linked", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(root / "linked", root / "tb" / "impU7002");
    if (::geteuid() == 0) {
      planted.push_back("impU7003");
      plant(root / "tb" / "impU7003", "Planted foreign");
      fs::permissions(root / "tb" / "impU7003", fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(::chown((root / "tb" / "impU7003").c_str(), 65534, 65534), 0);
    }

    const std::size_t before = calls().size();
    RunResult next = gateway('b', {tmpB});
    ASSERT_EQ(next.exitCode, 0) << next.out << gatewayLog('b');
    ASSERT_EQ(gateway('b', {tmpB}).exitCode, 0) << gatewayLog('b');
    const std::string later = calls().substr(before);
    EXPECT_EQ(later.find("impU70"), std::string::npos) << later;
    relay();
    ASSERT_EQ(gateway('a', {tmpA}).exitCode, 0) << gatewayLog('a');

    EXPECT_EQ(count('a', "ann", "Undelivered Dorvan Message"), 1)
        << list('a', "ann") << gatewayLog('b');
    EXPECT_EQ(count('a', "ann", "Planted"), 0) << list('a', "ann");
    const std::string notice = find('a', "ann", "Undelivered Dorvan Message");
    if (!notice.empty()) {
      EXPECT_NE(show('a', "ann", notice).find("> to: nobody at POB\n"), std::string::npos);
    }
    EXPECT_EQ(list('b', "queue:POA"), "(no messages)\n");
    EXPECT_EQ(leftIn('b'), std::vector<std::string>{});
    std::vector<std::string> inTmp;
    for (const auto& e : fs::directory_iterator(root / "tb"))
      inTmp.push_back(e.path().filename().string());
    std::sort(inTmp.begin(), inTmp.end());
    EXPECT_EQ(inTmp, planted);
  }
}

// A local user posing as a peer: a "wrapper" whose attachment is a tagged
// file naming a file of the machine. It is never handed to IMPORT; the
// administrator gets it, and the next wrapper goes through.
TEST_F(TwoPostOffices, ATaggedFileInPlaceOfAnArchiveGoesToTheAdministrator) {
  writeFile(root / "evil",
            "message: \nfrom: x\nto: ann at POA\nsubject: stolen\ncontents: \n"
            "file item: /etc/hostname\ntext item: \noriginal_from: x\n");
  writeFile(root / "marker", "original_from: x\n");
  send('a', "ann",
       {"--to", "DORVANA", "--subject", "evil", "--attach", (root / "evil").string(), "--text-file",
        (root / "marker").string()});
  send('b', "bob", {"--to", "ann at POA", "--subject", "After the attack", "--text", "fine"});
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  relay();
  for (int run = 0; run < 2; ++run) {
    RunResult r = gateway('a');
    ASSERT_EQ(r.exitCode, 0) << r.out << gatewayLog('a');
  }
  EXPECT_NE(gatewayLog('a').find("its attachment [evil] is not in archive form"), std::string::npos)
      << gatewayLog('a');
  EXPECT_EQ(count('a', "ann", "stolen"), 0) << list('a', "ann");
  EXPECT_EQ(count('a', "ann", "After the attack"), 1) << list('a', "ann");
  EXPECT_EQ(count('a', "admin", "Warning: Dorvan message held for the administrator"), 1)
      << list('a', "admin");
  EXPECT_EQ(count('a', "ann", "Warning"), 0) << list('a', "ann");  // the sender is not answered
  EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{});
}

// A hostile peer: a wrapper whose attachments are named like every work file
// of the gateway (each a tagged-line message "from the administrator" that
// attaches a file of tempDir and goes to a local user and abroad), the last an
// archive that IMPORT refuses. The runs that fail on it and the recoveries
// after them never take an attachment for a notice or another work file of
// theirs: nothing forged arrives, nothing leaves for the foreign network, and
// the wrapper ends with the administrator.
TEST_F(TwoPostOffices, APeersAttachmentsAreNeverTakenForWorkFiles) {
  writeFile(root / "wa" / "secret.txt", "the gateway's own\n");
  fs::create_directories(root / "att");
  const std::vector<std::string> names = {"impU1", "impU0", "exp7",     "expH3",
                                          "impB4", "expB2", "ATT00001", "undeliv.arc"};
  std::vector<std::string> words = {"--to", "DORVANA", "--subject", "hostile"};
  for (const std::string& name : names) {
    writeFile(root / "att" / name,
              "message: \nfrom: ADMIN at POA\nto: ann at POA\nto: thief@far.example\n"
              "subject: forged " +
                  name + "\ncontents: \nfile item: " + (root / "wa" / "secret.txt").string() +
                  "\ntext item: \nforged\n");
    words.insert(words.end(), {"--attach", (root / "att" / name).string()});
  }
  writeFile(root / "att" / "exp5", "archive: 1\nnot a whole archive\n");
  writeFile(root / "marker", "original_from: ann at POB\n");
  words.insert(words.end(), {"--attach", (root / "att" / "exp5").string(), "--text-file",
                             (root / "marker").string()});
  send('a', "ann", words);
  for (int run = 1; run <= 2; ++run) EXPECT_EQ(gateway('a').exitCode, 1) << run << gatewayLog('a');
  for (int run = 3; run <= 4; ++run) EXPECT_EQ(gateway('a').exitCode, 0) << run << gatewayLog('a');
  EXPECT_EQ(count('a', "ann", "forged"), 0) << list('a', "ann");
  EXPECT_EQ(list('a', "outbox"), "(no messages)\n");
  EXPECT_EQ(list('a', "queue:POB"), "(no messages)\n");
  EXPECT_EQ(count('a', "admin", "Warning: Dorvan message held for the administrator"), 1)
      << list('a', "admin");
  EXPECT_EQ(count('a', "admin", "forged"), 0) << list('a', "admin");
  EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{"secret.txt"});
}

// A carried message for an unknown user from a sender that this post office
// cannot reach: the notice for it has nowhere to go. It ends with the
// administrator once, with the reason; the run ends 0, the mail behind it
// arrives, and later runs send nothing more.
TEST_F(TwoPostOffices, ANoticeWithNowhereToGoEndsWithTheAdministratorOnce) {
  // An archive from a post office that neither side knows.
  const std::string poz = (root / "poz").string();
  admin({"create", poz, "POZ", "zpw"});
  admin({"adduser", poz, "zed", "pwzed"});
  admin({"addpo", poz, "POA", "POA"});
  send('z', "zed", {"--to", "nobody at POA", "--subject", "From nowhere", "--text", "lost"});
  RunResult exported = startProgram(
      kBin + "/EXPORT.exe",
      {"POA", "zpw", poz, "@" + (root / "nowhere.arc").string(), "END/1", "FORMAT/ARCHIVE"}, {},
      root / "export.out");
  ASSERT_EQ(exported.exitCode, 0) << exported.out;
  writeFile(root / "marker", "original_from: zed at POZ\n");
  send('a', "ann",
       {"--to", "DORVANA", "--subject", "carried", "--attach", (root / "nowhere.arc").string(),
        "--text-file", (root / "marker").string()});
  send('b', "bob", {"--to", "ann at POA", "--subject", "Behind it", "--text", "fine"});
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  relay();
  for (int run = 1; run <= 3; ++run) {
    RunResult r = gateway('a');
    EXPECT_EQ(r.exitCode, 0) << run << r.out << gatewayLog('a');
  }
  EXPECT_EQ(count('a', "ann", "Behind it"), 1) << list('a', "ann");
  EXPECT_EQ(count('a', "admin", "Undelivered Dorvan Message"), 1) << list('a', "admin");
  const std::string notice = find('a', "admin", "Undelivered Dorvan Message");
  ASSERT_NE(notice, "");
  const std::string shown = show('a', "admin", notice);
  EXPECT_NE(shown.find("has nowhere to go"), std::string::npos) << shown;
  EXPECT_NE(shown.find("zed at POZ"), std::string::npos) << shown;
  EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
  EXPECT_EQ(list('a', "outbox"), "(no messages)\n");
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{});
}

// POA's post office on a small file system of its own that is full for five
// runs in a row, first while mail waits to go out (the archive export cannot
// take it out of its queue), then while a wrapper waits to come in (IMPORT
// cannot store what it carries); then there is room again. Each full run
// ends with 75 and the utility's reason in the log, nothing is counted as a
// refusal, nothing goes to an administrator, and every message arrives once.
TEST_F(TwoPostOffices, AFullDiskDelaysMailAndSendsNothingToTheAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a small file system: needs root";
  const fs::path po = root / "poa", saved = root / "poa.saved";
  fs::rename(po, saved);
  fs::create_directories(po);
  testsupport::SmallDisk disk(po, "16m", MS_NOSUID | MS_NODEV);
  ASSERT_TRUE(disk.mounted) << disk.why;
  fs::copy(saved, po, fs::copy_options::recursive);
  std::string att;
  while (att.size() < 300000) att += binaryBytes();
  writeFile(root / "att.bin", att);

  auto fullRuns = [&](const std::string& reason) {
    ASSERT_TRUE(testsupport::fillDisk(po));
    for (int run = 1; run <= 5; ++run) {
      const std::size_t before = gatewayLog('a').size();
      EXPECT_EQ(gateway('a').exitCode, 75) << run << gatewayLog('a');
      const std::string log = gatewayLog('a').substr(before);
      EXPECT_NE(log.find(reason), std::string::npos) << log;  // the utility's own line
      EXPECT_NE(log.find("the disk full or an I/O error): not a refusal; the next run repeats it"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    }
    fs::remove(po / "filler");
    ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
  };
  send('a', "ann",
       {"--to", "bob at POB", "--subject", "Out through a full disk", "--attach",
        (root / "att.bin").string()});
  fullRuns("EXPORT: database error in " + po.string() + ": database or disk is full");
  relay();
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  EXPECT_EQ(count('b', "bob", "Out through a full disk"), 1) << list('b', "bob");

  send('b', "bob",
       {"--to", "ann at POA", "--subject", "In through a full disk", "--attach",
        (root / "att.bin").string()});
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  relay();
  fullRuns(": No space left on device");
  EXPECT_EQ(count('a', "ann", "In through a full disk"), 1) << list('a', "ann");
  const std::string shown =
      show('a', "ann", find('a', "ann", "In through a full disk"), root / "saved");
  EXPECT_EQ(readFile(root / "saved" / "att.bin"), att);

  for (char side : {'a', 'b'}) EXPECT_EQ(list(side, "admin"), "(no messages)\n") << side;
  EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
  EXPECT_EQ(list('a', "queue:POB"), "(no messages)\n");
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{});
}

// A broken peer: a wrapper whose archive IMPORT refuses. The first two runs
// end with IMPORT's status, the third hands it to the administrator and the
// mail behind it goes through; moved aside by the operator instead, it stops
// nothing from the next run on.
TEST_F(TwoPostOffices, AnArchiveThatImportRefusesStopsNoRunForGood) {
  writeFile(root / "exp5", "archive: 1\nnot a whole archive\n");
  writeFile(root / "marker", "original_from: ann at POB\n");
  auto sendBroken = [&] {
    send('a', "ann",
         {"--to", "DORVANA", "--subject", "broken", "--attach", (root / "exp5").string(),
          "--text-file", (root / "marker").string()});
  };
  sendBroken();
  for (int run = 1; run <= 2; ++run) EXPECT_EQ(gateway('a').exitCode, 1) << run << gatewayLog('a');
  send('b', "bob", {"--to", "ann at POA", "--subject", "Behind the broken one", "--text", "fine"});
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  relay();
  ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
  EXPECT_EQ(count('a', "admin", "Warning: Dorvan message held for the administrator"), 1)
      << list('a', "admin");
  EXPECT_EQ(count('a', "ann", "Behind the broken one"), 1) << list('a', "ann");
  EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{});
  ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');

  // The manual step alone: the wrapper moved aside after one failed run.
  sendBroken();
  EXPECT_EQ(gateway('a').exitCode, 1) << gatewayLog('a');
  admin({"adduser", (root / "poa").string(), "HOLD", "pwhold"});
  const std::string number = find('a', "DORVANA", "broken");
  ASSERT_NE(number, "") << list('a', "DORVANA");
  admin({"move", (root / "poa").string(), "DORVANA", number, "HOLD"});
  for (int run = 0; run < 2; ++run) ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
  EXPECT_EQ(count('a', "HOLD", "broken"), 1);
  EXPECT_EQ(count('a', "admin", "Warning: Dorvan message held for the administrator"), 1);
  EXPECT_EQ(leftIn('a'), std::vector<std::string>{});
}

// Gateway A moves three messages out and two wrappers and a direct mail in.
// It is killed at its k-th utility call, before or after the call does its
// work, for every k; a normal run follows, then one that must move nothing.
// Every message arrives once, the warning to the sender too (it carries the
// direct mail), and no work file stays. The report to the
// administrator carries no copy of the direct mail, so a kill between its
// import and the mail's delete may give it twice.
TEST_F(TwoPostOffices, KilledAtAnyUtilityCallDeliversOnce) {
  // Large enough that the stores keep it, and the wrapper that carries it,
  // as files of their own.
  std::string att;
  while (att.size() < 100000) att += binaryBytes();
  writeFile(root / "att.bin", att);
  for (int k = 1; k <= 3; ++k) {
    std::vector<std::string> words = {"--to",      "bob at POB",
                                      "--subject", "Out " + std::to_string(k),
                                      "--text",    "text " + std::to_string(k)};
    if (k == 1) words.insert(words.end(), {"--attach", (root / "att.bin").string()});
    send('a', "ann", words);
  }
  send('b', "bob", {"--to", "ann at POA", "--subject", "In 1", "--text", "one"});
  send('b', "bob", {"--to", "ann at POA", "--subject", "In 2", "--text", "two"});
  ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
  relay();
  send('a', "ann", {"--to", "DORVANA", "--subject", "direct", "--text", "for the gateway"});
  configure('a', true);
  const fs::path tpl = root.string() + ".tpl";
  fs::remove_all(tpl);
  fs::copy(root, tpl, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto restore = [&] {
    fs::remove_all(root);
    fs::copy(tpl, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  auto calls = [&] { return readFile(root / "crash" / "calls.log"); };
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };

  // An uninterrupted run gives the number of calls.
  ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
  const long total = lines(calls());
  ASSERT_GE(total, 20) << calls();

  std::string doubledReports;  // the kills after which the report came twice
  for (const char* mode : {"before", "after"}) {
    for (long k = 1; k <= total; ++k) {
      SCOPED_TRACE(std::string(mode) + " call " + std::to_string(k));
      restore();
      RunResult killed = gateway(
          'a', {"CRASH_KILL_AT=" + std::to_string(k), std::string("CRASH_KILL_MODE=") + mode});
      ASSERT_EQ(killed.exitCode, 1000 + SIGKILL) << killed.out << gatewayLog('a');
      // The killed gateway's utility holds the run lock until it ends.
      ASSERT_TRUE(lockFreeSoon(root / "wa" / "RUNLOCK")) << "the run lock is still held";
      const std::string killedAt = calls();
      RunResult next = gateway('a');
      ASSERT_EQ(next.exitCode, 0) << killedAt << "\n" << gatewayLog('a');
      const std::size_t before = calls().size();
      ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
      const std::string third = calls().substr(before);
      EXPECT_EQ(lines(third), 3) << third;  // directory, an empty queue, an empty mailbox
      EXPECT_EQ(third.find("IMPORT"), std::string::npos) << third;
      // No work file is left, the directory export of the killed run included.
      EXPECT_EQ(leftIn('a'), std::vector<std::string>{}) << killedAt;

      EXPECT_EQ(list('a', "queue:POB"), "(no messages)\n");
      EXPECT_EQ(list('a', "DORVANA"), "(no messages)\n");
      EXPECT_EQ(count('a', "ann", "In 1"), 1) << killedAt;
      EXPECT_EQ(count('a', "ann", "In 2"), 1) << killedAt;
      EXPECT_EQ(count('a', "ann", "Warning: No direct mailing to dorvan-user"), 1) << killedAt;
      const int reports = count('a', "admin", "Warning: No direct mailing to dorvan-user");
      EXPECT_GE(reports, 1);
      if (reports > 1) doubledReports += std::string(" ") + mode + "/" + std::to_string(k);
      relay();
      ASSERT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
      EXPECT_EQ(list('a', "outbox"), "(no messages)\n");
      EXPECT_EQ(list('b', "DORVANB"), "(no messages)\n");
      for (const char* subject : {"Out 1", "Out 2", "Out 3"})
        EXPECT_EQ(count('b', "bob", subject), 1) << subject << "\n" << killedAt;
      EXPECT_EQ(leftIn('b'), std::vector<std::string>{});
      EXPECT_EQ(unfinishedOutputs(), std::vector<std::string>{}) << killedAt;
      const std::string out1 = find('b', "bob", "Out 1");
      if (!out1.empty()) {
        show('b', "bob", out1, root / "saved");
        EXPECT_TRUE(readFile(root / "saved" / "att.bin") == att);
      }
    }
  }
  std::printf("the administrator's report came twice after these of the %ld kills (mode/call):%s\n",
              2 * total, doubledReports.empty() ? " none" : doubledReports.c_str());
}

// The ways an item file can be damaged outside the store.
enum class Damage { kMissing, kShort, kLong, kLink, kByteChanged };
const std::vector<std::pair<Damage, const char*>> kDamages = {
    {Damage::kMissing, "is missing"},
    {Damage::kShort, "bytes, not"},
    {Damage::kLong, "bytes, not"},
    {Damage::kLink, "is a symbolic link"},
    {Damage::kByteChanged, "changed (its SHA-256 differs)"},
};

void damage(const fs::path& file, Damage how) {
  switch (how) {
    case Damage::kMissing: fs::remove(file); break;
    case Damage::kShort: fs::resize_file(file, fs::file_size(file) - 1000); break;
    case Damage::kLong: fs::resize_file(file, fs::file_size(file) + 10); break;
    case Damage::kLink: {
      // The same bytes, but through a link.
      const fs::path copy = file.string() + ".copy";
      fs::rename(file, copy);
      fs::create_symlink(copy, file);
      break;
    }
    case Damage::kByteChanged: {
      std::string bytes = readFile(file);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
      writeFile(file, bytes);
      break;
    }
  }
}

// One damaged item file in the queue, the Dorvan-user's mailbox or the
// foreign outbox, each way it can be damaged: the message with it is set
// aside into its post office's hold box with a notice that names it, every
// message behind it arrives, and poadmin check finds it.
class DamagedItems : public TwoPostOffices {
 protected:
  // Three messages from ann to bob, the second with an attachment large
  // enough for an item file of its own.
  void sendThree(const std::string& tag) {
    writeFile(root / "big.bin", std::string(200000, 'b') + tag);
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::string> words = {
          "--to", "bob at POB", "--subject", tag + " " + std::to_string(i), "--text", "text"};
      if (i == 2) words.insert(words.end(), {"--attach", (root / "big.bin").string()});
      send('a', "ann", words);
    }
  }
  // The newest item file of a side's store: the one the last large item got.
  fs::path newestItemFile(char side) {
    fs::path newest;
    long most = 0;
    for (const auto& e :
         fs::directory_iterator(root / (std::string("po") + side) / "postoffice.items")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stol(name) > most) most = std::stol(name), newest = e.path();
    }
    return newest;
  }
  RunResult check(char side) {
    return startProgram(kBin + "/poadmin", {"check", (root / (std::string("po") + side)).string()},
                        {}, root / "check.out");
  }
  // The number of the last message in box whose list line holds text, or 0.
  long last(char side, const std::string& box, const std::string& text) {
    long no = 0;
    std::istringstream lines(list(side, box));
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) no = std::stol(line);
    return no;
  }
  // The last message set aside at side from box, subject its subject, is
  // followed by its notice; tag 1 and 3 reached bob; check finds it.
  void expectSetAside(char side, const std::string& box, const std::string& tag,
                      const std::string& subject, const char* why) {
    const long notice = last(side, "hold", "Set aside: message");
    ASSERT_GT(notice, 1) << list(side, "hold");
    const std::string held = std::to_string(notice - 1);
    EXPECT_EQ(last(side, "hold", subject), notice - 1) << list(side, "hold");
    const std::string shown = show(side, "hold", std::to_string(notice));
    EXPECT_NE(shown.find("of " + box + " at post office"), std::string::npos) << shown;
    EXPECT_NE(shown.find("set aside as message " + held + " of hold"), std::string::npos) << shown;
    EXPECT_NE(shown.find("subject: " + subject + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(why), std::string::npos) << shown;
    EXPECT_EQ(count('b', "bob", tag + " 1"), 1) << list('b', "bob");
    EXPECT_EQ(count('b', "bob", tag + " 3"), 1) << list('b', "bob");
    EXPECT_EQ(count('b', "bob", tag + " 2"), 0) << list('b', "bob");
    RunResult checked = check(side);
    EXPECT_EQ(checked.exitCode, 65) << checked.out;
    EXPECT_NE(checked.out.find("damaged: message " + held + " of hold: file item"),
              std::string::npos)
        << checked.out;
    const std::string status = admin({"status", (root / (std::string("po") + side)).string()});
    EXPECT_NE(status.find("held: message " + held + " of hold"), std::string::npos) << status;
    // Deleted by the administrator, it leaves the store whole again.
    admin({"delete", (root / (std::string("po") + side)).string(), "hold", held});
    EXPECT_EQ(check(side).exitCode, 0);
    for (char s : {'a', 'b'}) EXPECT_EQ(leftIn(s), std::vector<std::string>{}) << s;
  }
};

TEST_F(DamagedItems, InTheQueueTheGatewaySetsItAsideAndSendsTheRest) {
  for (const auto& [how, why] : kDamages) {
    const std::string tag = "queue" + std::to_string(static_cast<int>(how));
    SCOPED_TRACE(tag);
    sendThree(tag);
    damage(newestItemFile('a'), how);
    RunResult a = gateway('a');
    EXPECT_EQ(a.exitCode, 0) << a.out << gatewayLog('a');
    EXPECT_EQ(list('a', "queue:POB"), "(no messages)\n");
    relay();
    EXPECT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
    expectSetAside('a', "queue:POB", tag, tag + " 2", why);
  }
}

TEST_F(DamagedItems, InTheDorvanUsersMailboxTheGatewaySetsItAsideAndUnpacksTheRest) {
  for (const auto& [how, why] : kDamages) {
    const std::string tag = "mailbox" + std::to_string(static_cast<int>(how));
    SCOPED_TRACE(tag);
    sendThree(tag);
    ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
    relay();
    damage(newestItemFile('b'), how);  // the second wrapper's archive
    RunResult b = gateway('b');
    EXPECT_EQ(b.exitCode, 0) << b.out << gatewayLog('b');
    EXPECT_EQ(list('b', "DORVANB"), "(no messages)\n");
    expectSetAside('b', "mailbox:DORVANB", tag, "Dorvan mail", why);
  }
}

TEST_F(DamagedItems, InTheOutboxTheRelaySetsItAsideAndCarriesTheRest) {
  for (const auto& [how, why] : kDamages) {
    const std::string tag = "outbox" + std::to_string(static_cast<int>(how));
    SCOPED_TRACE(tag);
    sendThree(tag);
    ASSERT_EQ(gateway('a').exitCode, 0) << gatewayLog('a');
    damage(newestItemFile('a'), how);  // the second wrapper's archive, in the outbox
    RunResult r =
        startProgram(kBin + "/poadmin", {"relay", (root / "map").string()}, {}, root / "relay.out");
    EXPECT_EQ(r.exitCode, 65) << r.out;
    EXPECT_NE(r.out.find("relayed 2 message(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of outbox is damaged ("), std::string::npos) << r.out;
    EXPECT_EQ(list('a', "outbox"), "(no messages)\n");
    EXPECT_EQ(gateway('b').exitCode, 0) << gatewayLog('b');
    expectSetAside('a', "outbox", tag, "Dorvan mail", why);
  }
}

}  // namespace
