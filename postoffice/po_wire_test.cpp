// po_wire_test - poadmin submit and podeliver as programs: what the MTA is
// handed and when a message leaves the outbox; the exit codes the MTA acts on
// and a message delivered twice stored once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// PMD_BIN_DIR is a macro, not a variable, so the directory is fixed when the test is compiled. The
// two paths below are built from kBin during static initialisation, which runs in order of
// definition within a file, so kBin must stay first.
const std::string kBin = PMD_BIN_DIR;
const std::string kAdmin = kBin + "/poadmin";
const std::string kDeliver = kBin + "/podeliver";

// Each test gets two post offices in a fresh directory: mail leaves POA through submit, lands in
// the fake sendmail's calls directory, and is fed from there, or from a handwritten file, to
// podeliver, which files it in POB. Because gtest builds a new fixture per test, message counts
// and call numbers start from zero every time.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("/tmp/powire");
    // A fatal failure here makes gtest skip the test body, so no test runs against half-made post
    // offices.
    ASSERT_EQ(admin({"create", po("a"), "POA", "secret"}).exitCode, 0);
    ASSERT_EQ(admin({"create", po("b"), "POB", "secret"}).exitCode, 0);
    ASSERT_EQ(admin({"adduser", po("a"), "alice", "pw"}).exitCode, 0);
    ASSERT_EQ(admin({"adduser", po("a"), "carol", "pw"}).exitCode, 0);
    ASSERT_EQ(admin({"adduser", po("b"), "DORVAN", "pw"}).exitCode, 0);
    // The stand-in MTA: keeps its words and the mail of each call, and ends
    // with the code in the file "code" (0 when there is none).
    writeFile(dir_ / "sendmail", "#!/bin/sh\nd=" + dir_.string() +
                                     "\nmkdir -p $d/calls\nn=$(ls $d/calls | grep -c args)\n"
                                     "echo \"$@\" > $d/calls/$n.args\ncat > $d/calls/$n.mail\n"
                                     "[ -f $d/code ] && exit $(cat $d/code)\nexit 0\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(dir_ / "sendmail", fs::perms::owner_all);
    // The two addresses share one mailbox but differ in the clients they accept: dorvan takes two
    // named ones, admin takes any. The refusal cases depend on that difference.
    writeFile(dir_ / "map", "# address dir mailbox clients\ndorvan@b.example " + po("b") +
                                " DORVAN 10.0.0.1 10.0.0.9\nadmin@b.example " + po("b") +
                                " DORVAN any\n");
  }
  void TearDown() override {
    // After a failure the directory stays, with the captured output and the sendmail calls in it.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string po(const std::string& name) { return (dir_ / name).string(); }
  testsupport::RunResult admin(std::vector<std::string> words) {
    words.insert(words.begin(), kAdmin);
    return testsupport::runProgram(words, testsupport::childEnvironment(), dir_ / "out",
                                   dir_ / "err");
  }
  testsupport::RunResult submit(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> w = {"submit",          po("a"),      "--bounce",
                                  "admin@a.example", "--sendmail", (dir_ / "sendmail").string()};
    w.insert(w.end(), extra.begin(), extra.end());
    return admin(w);
  }
  // podeliver with the mail in file on standard input.
  testsupport::RunResult deliver(const fs::path& mail, const std::string& rcpt,
                                 const std::string& client) {
    // The shell is there only to redirect standard input. Values travel as positional parameters,
    // so quoting inside them cannot alter the script, and exec replaces the shell, so the exit
    // code is podeliver's own.
    return testsupport::runProgram(
        {"/bin/sh", "-c", "exec \"$0\" --client=\"$1\" \"$2\" \"$3\" < \"$4\"", kDeliver, client,
         (dir_ / "map").string(), rcpt, mail.string()},
        testsupport::childEnvironment(), dir_ / "dout", dir_ / "derr");
  }
  int count(const std::string& box) {
    std::string out = admin({"list", po("b"), box}).out;
    std::size_t p = out.find("\n-- ");
    // Skips the four characters of the marker and lets atoi stop at the first non-digit, so "\n--
    // 1 ..." gives 1. A listing without the marker counts as 0.
    return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 4);
  }
  // Calls are numbered from 0, since the script counts the .args files before it adds its own.
  std::string call(int n, const char* ext) {
    return readFile(dir_ / "calls" / (std::to_string(n) + ext));
  }
  fs::path dir_;
};

TEST_F(WireTest, SubmitLeavesTheOutboxOnlyWhenTheMtaTookTheMessage) {
  fs::path file = dir_ / "photo.bin";
  // 3000 bytes are enough to exceed the limit of 1000 used later, and the same size must reappear
  // once the attachment has been delivered.
  writeFile(file, std::string(3000, '\x01'));
  ASSERT_EQ(
      admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--bcc", "hidden@b.example",
             "--to", "carol at POA", "--subject", "Hi", "--attach", file.string()})
          .exitCode,
      0);
  // With 75 the message stays queued and submit itself still succeeds; with 70 below it stays
  // queued too, but submit reports 69.
  writeFile(dir_ / "code", "75");
  auto r = submit();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("1 left for the next run"), std::string::npos) << r.out;
  writeFile(dir_ / "code", "70");
  r = submit();
  EXPECT_EQ(r.exitCode, 69);
  EXPECT_NE(r.err.find("ended with 70"), std::string::npos) << r.err;
  r = submit({"--max-size", "1000"});
  EXPECT_EQ(r.exitCode, 69);
  EXPECT_NE(r.err.find("more than the limit of 1000"), std::string::npos) << r.err;
  // The runs with 75 and 70 made calls 0 and 1, so a handover here would have created number 2.
  // That number goes to the successful run below.
  EXPECT_FALSE(fs::exists(dir_ / "calls" / "2.mail")) << "a message too large was handed over";
  fs::remove(dir_ / "code");
  r = submit();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(admin({"list", po("a"), "outbox"}).out.find("(no messages)"), std::string::npos);
  // The foreign recipients of the envelope, the bounce address as sender.
  EXPECT_EQ(call(2, ".args"), "-i -f admin@a.example -- dorvan@b.example hidden@b.example\n");
  std::string first = call(0, ".mail"), last = call(2, ".mail");
  // Returns the header from its name to the end of the line. Two mails lacking it would both give
  // "none" and compare equal, which is why the domain is checked as well.
  auto id = [](const std::string& mail) {
    std::size_t p = mail.find("Message-Id: <");
    return p == std::string::npos ? std::string("none") : mail.substr(p, mail.find('\n', p) - p);
  };
  EXPECT_EQ(id(first), id(last)) << "a retry must carry the same Message-ID";
  EXPECT_NE(id(last).find("@pmdorvan.invalid>"), std::string::npos) << id(last);
  EXPECT_EQ(last.find("hidden"), std::string::npos);

  // Delivered twice, stored once; a damaged copy is never stored.
  fs::path mail = dir_ / "calls" / "2.mail";
  EXPECT_EQ(deliver(mail, "dorvan@b.example", "10.0.0.9").exitCode, 0);
  // The second delivery differs in the case of the recipient and in the client, yet both must
  // match the same map line and the message must still count as a duplicate.
  EXPECT_EQ(deliver(mail, "DORVAN@b.example", "10.0.0.1").exitCode, 0);
  EXPECT_EQ(count("DORVAN"), 1);
  std::string shown = admin({"show", po("b"), "DORVAN", "1"}).out;
  // carol is local to POA and so missing from the envelope, but the recipient list the reader sees
  // must still name her.
  EXPECT_NE(shown.find("to: carol at POA"), std::string::npos) << shown;
  EXPECT_NE(shown.find("photo.bin (3000 bytes)"), std::string::npos) << shown;
}

TEST_F(WireTest, PodeliverExitCodesAreThoseTheMtaActsOn) {
  fs::path ours = dir_ / "ours", foreign = dir_ / "foreign", damaged = dir_ / "damaged";
  writeFile(foreign,
            "From: MAILER-DAEMON@a.example\nTo: admin@b.example\nSubject: Returned\n\nSorry.\n");
  writeFile(damaged, "X-Dorvan-Form: 1\nX-Dorvan-Heading: from ***\nFrom: x@a.example\n\nbody\n");
  // This line stops after the directory, leaving out the mailbox and the clients.
  writeFile(dir_ / "badmap", "dorvan@b.example " + po("b") + "\n");
  writeFile(dir_ / "nopo", "dorvan@b.example " + po("none") + " DORVAN any\n");
  struct Case {
    const char* what;
    fs::path mail;
    std::string rcpt, client, map;
    int code;
  } cases[] = {
      {"not in the map", foreign, "nobody@b.example", "10.0.0.1", "map", 67},
      {"a client the map does not name", foreign, "dorvan@b.example", "10.6.6.6", "map", 77},
      {"a local sender for a peers' address", foreign, "dorvan@b.example", "", "map", 77},
      {"damaged mail of our form", damaged, "dorvan@b.example", "10.0.0.1", "map", 65},
      {"a broken map line", foreign, "dorvan@b.example", "10.0.0.1", "badmap", 75},
      {"no post office there", foreign, "dorvan@b.example", "10.0.0.1", "nopo", 75},
      {"a bounce from anywhere", foreign, "admin@b.example", "", "map", 0},
  };
  for (const Case& c : cases) {
    // One fixed name is reused for each case, so overwriting must be allowed: copy_file would
    // otherwise throw on the second round.
    fs::copy_file(dir_ / c.map, dir_ / "map.use", fs::copy_options::overwrite_existing);
    auto r = testsupport::runProgram(
        {"/bin/sh", "-c", "exec \"$0\" --client=\"$1\" \"$2\" \"$3\" < \"$4\"", kDeliver, c.client,
         (dir_ / "map.use").string(), c.rcpt, c.mail.string()},
        testsupport::childEnvironment(), dir_ / "dout", dir_ / "derr");
    EXPECT_EQ(r.exitCode, c.code) << c.what << ": " << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.err.find("podeliver: "), std::string::npos) << c.what;
    }
  }
  // Of the seven cases only the last ends with 0, so a count of 1 also proves that no refused
  // message was stored.
  EXPECT_EQ(count("DORVAN"), 1);
  std::string shown = admin({"show", po("b"), "DORVAN", "1"}).out;
  EXPECT_NE(shown.find("subject: Returned"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Sorry."), std::string::npos) << shown;
}

TEST_F(WireTest, PodeliverEndsWith75AtItsDeadline) {
  // Standard input that never ends: the deadline must answer before the MTA's.
  const std::string script =
      "mkfifo \"$2\" && exec \"$0\" --deadline 1 --client=10.0.0.1 \"$1\" dorvan@b.example <> \"$2\"";
  // Opening the fifo with <> gives podeliver a write end of its own, so the open does not block
  // and reading never meets end of file. A plain < would hang in the shell, before podeliver and
  // its one-second deadline had started.
  auto r = testsupport::runProgram(
      {"/bin/sh", "-c", script, kDeliver, (dir_ / "map").string(), (dir_ / "fifo").string()},
      testsupport::childEnvironment(), dir_ / "dout", dir_ / "derr");
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_NE(r.err.find("deadline"), std::string::npos) << r.err;
}

}  // namespace
