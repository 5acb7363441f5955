// po_wire_test - poadmin submit and podeliver as programs: what the MTA is
// handed and when a message leaves the outbox; the exit codes the MTA acts on
// and a message delivered twice stored once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string kBin = PMD_BIN_DIR;
const std::string kAdmin = kBin + "/poadmin";
const std::string kDeliver = kBin + "/podeliver";

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("/tmp/powire");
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
    fs::permissions(dir_ / "sendmail", fs::perms::owner_all);
    writeFile(dir_ / "map", "# address dir mailbox clients\ndorvan@b.example " + po("b") +
                                " DORVAN 10.0.0.1 10.0.0.9\nadmin@b.example " + po("b") +
                                " DORVAN any\n");
  }
  void TearDown() override {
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
    return testsupport::runProgram(
        {"/bin/sh", "-c", "exec \"$0\" --client=\"$1\" \"$2\" \"$3\" < \"$4\"", kDeliver, client,
         (dir_ / "map").string(), rcpt, mail.string()},
        testsupport::childEnvironment(), dir_ / "dout", dir_ / "derr");
  }
  int count(const std::string& box) {
    std::string out = admin({"list", po("b"), box}).out;
    std::size_t p = out.find("\n-- ");
    return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 4);
  }
  // podeliver started with the mail in file on standard input; not waited for.
  pid_t startDeliver(const fs::path& mail, const std::string& tag) {
    return testsupport::startChild(
        {"/bin/sh", "-c", "exec \"$0\" --client=10.0.0.1 \"$1\" dorvan@b.example < \"$2\"",
         kDeliver, (dir_ / "map").string(), mail.string()},
        testsupport::childEnvironment(), dir_ / ("out." + tag), dir_ / ("err." + tag));
  }
  // Mail of our form for dorvan@b.example, one per subject, as the MTA hands it over.
  std::vector<fs::path> oursMail(const std::vector<std::string>& subjects) {
    for (const std::string& s : subjects) {
      EXPECT_EQ(
          admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", s}).exitCode,
          0);
    }
    EXPECT_EQ(submit().exitCode, 0);
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      out.push_back(dir_ / "calls" / (std::to_string(i) + ".mail"));
    }
    return out;
  }
  // Polls until done() holds, for up to 20 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  std::string call(int n, const char* ext) {
    return readFile(dir_ / "calls" / (std::to_string(n) + ext));
  }
  fs::path dir_;
};

// A message of the outbox whose item file is damaged is set aside into the
// hold box with its notice; the others are handed over.
TEST_F(WireTest, SubmitSetsADamagedMessageAsideAndHandsOverTheOthers) {
  writeFile(dir_ / "big.bin", std::string(200000, 'x'));
  for (const char* subject : {"one", "two", "three"}) {
    std::vector<std::string> w = {"send",      po("a"), "alice", "--to", "dorvan@b.example",
                                  "--subject", subject};
    if (std::string(subject) == "two") w.insert(w.end(), {"--attach", (dir_ / "big.bin").string()});
    ASSERT_EQ(admin(w).exitCode, 0);
  }
  std::string item = readFile(dir_ / "a" / "postoffice.items" / "1");
  item[1000] = 'y';
  writeFile(dir_ / "a" / "postoffice.items" / "1", item);
  auto r = submit();
  EXPECT_EQ(r.exitCode, 65) << r.err;
  EXPECT_NE(r.err.find("message 2 of outbox is damaged (file item \"big.bin\": its file "
                       "postoffice.items/1 changed (its SHA-256 differs)): set aside as message 1 "
                       "of hold"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("submitted 2 message(s), 1 damaged set aside into hold"), std::string::npos)
      << r.out;
  EXPECT_NE(admin({"list", po("a"), "outbox"}).out.find("(no messages)"), std::string::npos);
  EXPECT_NE(admin({"list", po("a"), "hold"}).out.find("Set aside: message 2 of outbox"),
            std::string::npos);
}

TEST_F(WireTest, SubmitLeavesTheOutboxOnlyWhenTheMtaTookTheMessage) {
  fs::path file = dir_ / "photo.bin";
  writeFile(file, std::string(3000, '\x01'));
  ASSERT_EQ(
      admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--bcc", "hidden@b.example",
             "--to", "carol at POA", "--subject", "Hi", "--attach", file.string()})
          .exitCode,
      0);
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
  EXPECT_FALSE(fs::exists(dir_ / "calls" / "2.mail")) << "a message too large was handed over";
  fs::remove(dir_ / "code");
  r = submit();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(admin({"list", po("a"), "outbox"}).out.find("(no messages)"), std::string::npos);
  // The foreign recipients of the envelope, the bounce address as sender.
  EXPECT_EQ(call(2, ".args"), "-i -f admin@a.example -- dorvan@b.example hidden@b.example\n");
  std::string first = call(0, ".mail"), last = call(2, ".mail");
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
  EXPECT_EQ(deliver(mail, "DORVAN@b.example", "10.0.0.1").exitCode, 0);
  EXPECT_EQ(count("DORVAN"), 1);
  std::string shown = admin({"show", po("b"), "DORVAN", "1"}).out;
  EXPECT_NE(shown.find("to: carol at POA"), std::string::npos) << shown;
  EXPECT_NE(shown.find("photo.bin (3000 bytes)"), std::string::npos) << shown;
}

// The SMTP mode against a listener that answers each end of data as told:
// 4xx waits, 5xx stays with exit 69, 250 leaves the outbox; the mail it got
// is the mail form whole (podeliver stores it); a second run takes the rest
// in one session; no listener at all is 75, the outbox kept.
TEST_F(WireTest, SubmitOverSmtpActsOnTheMtaAnswers) {
  // The first message is far longer than the others: each is written over
  // the one before it in the run's mail file and must not carry its tail.
  writeFile(dir_ / "long.bin", std::string(200000, 'x'));
  for (const char* s : {"Later", "Refused", "Taken"}) {
    std::vector<std::string> send{"send",      po("a"), "alice", "--to", "dorvan@b.example",
                                  "--subject", s};
    if (std::string(s) == "Later")
      send.insert(send.end(), {"--attach", (dir_ / "long.bin").string()});
    ASSERT_EQ(admin(send).exitCode, 0);
  }
  fs::path mta = dir_ / "mta";
  fs::create_directory(mta);
  pid_t server = testsupport::startChild(
      {PMD_FAKE_SMTP, mta.string(), "451 4.3.0 try again later", "554 5.7.1 not here"},
      testsupport::childEnvironment(), dir_ / "mta.out", dir_ / "mta.err");
  ASSERT_TRUE(eventually([&] { return fs::exists(mta / "port"); }));
  std::string at = "127.0.0.1:" + readFile(mta / "port");
  auto smtp = [&](const std::string& where) {
    return admin({"submit", po("a"), "--bounce", "admin@a.example", "--smtp", where});
  };
  auto r = smtp(at);
  EXPECT_EQ(r.exitCode, 69) << r.err;
  EXPECT_NE(r.err.find("message 1 of the outbox of " + po("a") +
                       " waits for the next run: the MTA answered 451 4.3.0 try again later"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("message 2 of the outbox of " + po("a") +
                       " stays there: the MTA answered 554 5.7.1 not here"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("submitted 1 message(s), 1 left for the next run"), std::string::npos)
      << r.out;
  // What the MTA took, with LF line ends as an MTA hands it to its delivery command.
  std::string mail = readFile(mta / "2.mail"), lf;
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (!(mail[i] == '\r' && i + 1 < mail.size() && mail[i + 1] == '\n')) lf.push_back(mail[i]);
  }
  EXPECT_EQ(lf.find('\r'), std::string::npos);
  std::size_t b = lf.find("boundary=\"");
  ASSERT_NE(b, std::string::npos) << lf;
  std::string boundary = lf.substr(b + 10, lf.find('"', b + 10) - b - 10);
  EXPECT_TRUE(lf.ends_with("--" + boundary + "--\n")) << "ends with the message's own last part";
  EXPECT_LT(lf.size(), 100000u);
  writeFile(dir_ / "taken.mail", lf);
  EXPECT_EQ(deliver(dir_ / "taken.mail", "dorvan@b.example", "10.0.0.1").exitCode, 0);
  EXPECT_NE(admin({"show", po("b"), "DORVAN", "1"}).out.find("subject: Taken"), std::string::npos);
  std::string before = readFile(mta / "sessions");
  r = smtp(at);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("submitted 2 message(s)"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(mta / "sessions").size() - before.size(), std::string("session\n").size())
      << "one session for the whole outbox";
  ::kill(server, SIGTERM);
  testsupport::waitChild(server);
  ASSERT_EQ(admin({"send", po("a"), "alice", "--to", "dorvan@b.example"}).exitCode, 0);
  r = smtp(at);
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_NE(r.err.find("cannot hand over to the MTA at " + at), std::string::npos) << r.err;
  EXPECT_NE(admin({"list", po("a"), "outbox"}).out.find("-- 1 message"), std::string::npos);
  EXPECT_EQ(smtp("127.0.0.1:99999").exitCode, 64);
  EXPECT_EQ(admin({"submit", po("a"), "--bounce", "admin@a.example", "--smtp", at, "--sendmail",
                   "/bin/true"})
                .exitCode,
            64);
}

// A session that breaks before the MTA answered a message's end of data:
// the message stays, and no message after it goes to the MTA in that run,
// although the one before it had its answer while this one was written.
TEST_F(WireTest, SubmitOverSmtpStopsAtABrokenSession) {
  for (const char* s : {"One", "Two", "Three"}) {
    ASSERT_EQ(
        admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", s}).exitCode, 0);
  }
  fs::path mta = dir_ / "mta";
  fs::create_directory(mta);
  pid_t server =
      testsupport::startChild({PMD_FAKE_SMTP, mta.string(), "250 2.0.0 queued", "drop"},
                              testsupport::childEnvironment(), dir_ / "mta.out", dir_ / "mta.err");
  ASSERT_TRUE(eventually([&] { return fs::exists(mta / "port"); }));
  std::string at = "127.0.0.1:" + readFile(mta / "port");
  auto r = admin({"submit", po("a"), "--bounce", "admin@a.example", "--smtp", at});
  EXPECT_EQ(r.exitCode, 75) << r.err;
  EXPECT_NE(r.err.find("cannot hand over to the MTA at " + at), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("submitted 1 message(s)"), std::string::npos) << r.out;
  std::string left = admin({"list", po("a"), "outbox"}).out;
  EXPECT_NE(left.find("-- 2 message"), std::string::npos) << left;
  EXPECT_EQ(left.find("One"), std::string::npos) << left;
  EXPECT_TRUE(fs::exists(mta / "1.mail"));
  EXPECT_FALSE(fs::exists(mta / "2.mail")) << "nothing handed over after the broken session";
  EXPECT_EQ(readFile(mta / "sessions"), "session\n");
  r = admin({"submit", po("a"), "--bounce", "admin@a.example", "--smtp", at});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("submitted 2 message(s)"), std::string::npos) << r.out;
  ::kill(server, SIGTERM);
  testsupport::waitChild(server);
}

// A message the MTA refuses as too large is reported on every run, its
// reason kept for poadmin queue, and after --return-after runs in a row it
// goes back to its sender as undeliverable (the sender a wrapper names, when
// it is one), whole in archive form; submit's own size check counts the
// same way, and so does the sendmail command's "message file too big" (75).
TEST_F(WireTest, SubmitReturnsWhatTheMtaKeepsRefusingAsTooLarge) {
  fs::path file = dir_ / "big.bin";
  writeFile(file, std::string(5000, '\x07'));
  ASSERT_EQ(admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", "Big",
                   "--text", "original_from: carol at POA", "--attach", file.string()})
                .exitCode,
            0);
  fs::path mta = dir_ / "mta";
  fs::create_directory(mta);
  const std::string refusal = "552 5.3.4 Message size exceeds fixed limit";
  pid_t server =
      testsupport::startChild({PMD_FAKE_SMTP, mta.string(), refusal, refusal},
                              testsupport::childEnvironment(), dir_ / "mta.out", dir_ / "mta.err");
  ASSERT_TRUE(eventually([&] { return fs::exists(mta / "port"); }));
  std::vector<std::string> smtp = {"submit",         po("a"),
                                   "--bounce",       "admin@a.example",
                                   "--smtp",         "127.0.0.1:" + readFile(mta / "port"),
                                   "--return-after", "3"};
  auto r = admin(smtp);
  EXPECT_EQ(r.exitCode, 69);
  EXPECT_NE(r.err.find("stays there: the MTA answered " + refusal + " (run 1 of 3"),
            std::string::npos)
      << r.err;
  std::string queue = admin({"queue", po("a")}).out;
  EXPECT_NE(queue.find(": the MTA answered " + refusal + "; too large 1 run in a row)"),
            std::string::npos)
      << queue;
  // The sendmail command's way of saying it, then submit's own check.
  writeFile(dir_ / "sendmail",
            "#!/bin/sh\ncat > /dev/null\necho 'sendmail: fatal: "
            "admin@a.example(0): message file too big' >&2\nexit 75\n");
  r = submit({"--return-after", "3"});
  EXPECT_EQ(r.exitCode, 69);
  EXPECT_NE(r.err.find("message file too big (run 2 of 3"), std::string::npos) << r.err;
  r = submit({"--max-size", "5000", "--return-after", "3"});
  EXPECT_EQ(r.exitCode, 69);
  EXPECT_NE(r.err.find("went back to its sender carol at POA as undeliverable: it is "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("as the MTA counts it, more than the limit of 5000"), std::string::npos);
  EXPECT_NE(admin({"list", po("a"), "outbox"}).out.find("(no messages)"), std::string::npos);
  std::string notice = admin({"show", po("a"), "carol", "1", "--save", dir_.string()}).out;
  EXPECT_NE(notice.find("subject: Undelivered Dorvan Message"), std::string::npos) << notice;
  EXPECT_NE(notice.find("refused as too large on 3 runs in a row"), std::string::npos) << notice;
  // The message whole: its archive imports into a post office as it was.
  ASSERT_TRUE(fs::exists(dir_ / "undeliv.arc")) << notice;
  EXPECT_EQ(testsupport::runProgram({kBin + "/IMPORT.exe", "POB", "secret", po("b"),
                                     "@" + (dir_ / "undeliv.arc").string()},
                                    testsupport::childEnvironment(), dir_ / "iout", dir_ / "ierr")
                .exitCode,
            0)
      << readFile(dir_ / "ierr");
  ::kill(server, SIGTERM);
  testsupport::waitChild(server);
}

TEST_F(WireTest, PodeliverExitCodesAreThoseTheMtaActsOn) {
  fs::path ours = dir_ / "ours", foreign = dir_ / "foreign", damaged = dir_ / "damaged";
  writeFile(foreign,
            "From: MAILER-DAEMON@a.example\nTo: admin@b.example\nSubject: Returned\n\nSorry.\n");
  writeFile(damaged, "X-Dorvan-Form: 1\nX-Dorvan-Heading: from ***\nFrom: x@a.example\n\nbody\n");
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
  EXPECT_EQ(count("DORVAN"), 1);
  std::string shown = admin({"show", po("b"), "DORVAN", "1"}).out;
  EXPECT_NE(shown.find("subject: Returned"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Sorry."), std::string::npos) << shown;
}

TEST_F(WireTest, PodeliverEndsWith75AtItsDeadline) {
  // Standard input that never ends: the deadline must answer before the MTA's.
  const std::string script =
      "mkfifo \"$2\" && exec \"$0\" --deadline 1 --client=10.0.0.1 \"$1\" dorvan@b.example <> \"$2\"";
  auto r = testsupport::runProgram(
      {"/bin/sh", "-c", script, kDeliver, (dir_ / "map").string(), (dir_ / "fifo").string()},
      testsupport::childEnvironment(), dir_ / "dout", dir_ / "derr");
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_NE(r.err.find("deadline"), std::string::npos) << r.err;
}

// Many deliveries at once into one post office, each message three times
// over (mail of our form and foreign mail with a Message-ID): every one
// answers 0 and every message is stored once.
TEST_F(WireTest, ConcurrentDeliveriesStoreEachMessageOnce) {
  std::vector<fs::path> mails = oursMail({"ours 1", "ours 2", "ours 3", "ours 4"});
  for (int i = 0; i < 4; ++i) {
    fs::path f = dir_ / ("foreign" + std::to_string(i));
    writeFile(f, "From: someone@c.example\nTo: dorvan@b.example\nSubject: foreign " +
                     std::to_string(i) + "\nMessage-ID: <f" + std::to_string(i) +
                     "@c.example>\n\nHello.\n");
    mails.push_back(f);
  }
  std::vector<pid_t> kids;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < mails.size(); ++i) {
      kids.push_back(startDeliver(mails[i], std::to_string(round) + "." + std::to_string(i)));
    }
  }
  for (pid_t k : kids) EXPECT_EQ(testsupport::waitChild(k), 0);
  EXPECT_EQ(count("DORVAN"), 8);
  std::string listed = admin({"list", po("b"), "DORVAN"}).out;
  for (const char* s : {"ours 1", "ours 4", "foreign 0", "foreign 3"}) {
    std::size_t at = listed.find(s);
    EXPECT_NE(at, std::string::npos) << s << "\n" << listed;
    EXPECT_EQ(listed.find(s, at + 1), std::string::npos) << s << " twice\n" << listed;
  }
}

// A forger (a client the map lets in: the administrator's address takes
// mail from anyone) sends mail under identities copied from real mail and
// under guessed next ones, before the real mail comes: every real message
// is still stored once, every forgery is stored as the message it is, and
// the administrator is told of each identity that came with other contents.
TEST_F(WireTest, ForgedAndGuessedIdentitiesSwallowNoRealMail) {
  ASSERT_EQ(admin({"adduser", po("b"), "ADMIN", "pw"}).exitCode, 0);
  ASSERT_EQ(admin({"admin", po("b"), "ADMIN"}).exitCode, 0);
  for (const char* s : {"real 1", "real 2", "real 3"}) {
    ASSERT_EQ(
        admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", s}).exitCode, 0);
  }
  ASSERT_EQ(submit().exitCode, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    std::string mail = call(i, ".mail");
    ASSERT_TRUE(std::regex_search(
        mail, m,
        std::regex("Message-Id: <(([0-9a-f]{32})\\.[0-9]+\\.[0-9a-f]{32})@pmdorvan\\.invalid>")))
        << mail;
    ids.push_back(m[1]);
  }
  const std::string store = ids[0].substr(0, 32);
  auto forge = [&](const std::string& name, const std::string& id) {
    writeFile(dir_ / name,
              "From: mallory@c.example\nTo: admin@b.example\nSubject: forged\n"
              "Message-ID: <" +
                  id + "@pmdorvan.invalid>\n\nMine now.\n");
    return deliver(dir_ / name, "admin@b.example", "10.6.6.6").exitCode;
  };
  auto real = [&](int i) {
    return deliver(dir_ / "calls" / (std::to_string(i) + ".mail"), "dorvan@b.example", "10.0.0.1")
        .exitCode;
  };
  EXPECT_EQ(real(0), 0);
  EXPECT_EQ(forge("copied", ids[0]), 0);  // copied from mail that came before
  EXPECT_EQ(forge("first", ids[1]), 0);   // seen on its way, and there first
  // Guessed next ones: the older form, and the number with another's random part.
  EXPECT_EQ(forge("next", store + ".3"), 0);
  EXPECT_EQ(forge("nextrandom", store + ".3." + ids[0].substr(ids[0].rfind('.') + 1)), 0);
  for (int i : {1, 2, 1, 2, 0}) EXPECT_EQ(real(i), 0) << readFile(dir_ / "derr");
  const std::string listed = admin({"list", po("b"), "DORVAN"}).out;
  for (const char* s : {"real 1", "real 2", "real 3"}) {
    std::size_t at = listed.find(s);
    EXPECT_NE(at, std::string::npos) << s << "\n" << listed;
    EXPECT_EQ(listed.find(s, at + 1), std::string::npos) << s << " twice\n" << listed;
  }
  EXPECT_EQ(count("DORVAN"), 7);
  EXPECT_EQ(count("ADMIN"), 2);  // the copy of real 1, and real 2 after its forgery
  // Mail from a site of the older form: its Message-ID names no random part.
  std::string old = call(2, ".mail");
  old.replace(old.find(ids[2]), ids[2].size(), store + ".9");
  writeFile(dir_ / "old", old);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(deliver(dir_ / "old", "dorvan@b.example", "10.0.0.1").exitCode, 0);
  EXPECT_EQ(count("DORVAN"), 8);
  EXPECT_EQ(count("ADMIN"), 2);
}

// One that holds podeliver.sync stands in for a delivery that syncs for all
// the others: while it holds it, the ones that committed wait and answer
// nothing; when it dies mid-sync, they sync themselves and answer 0. One
// killed after its commit and before its answer is delivered again by the
// MTA: answered 0, not stored twice.
TEST_F(WireTest, DeliveriesAnswerOnlyAfterASyncAndOutliveADeadSyncer) {
  std::vector<fs::path> mails = oursMail({"m1", "m2", "m3", "m4"});
  ASSERT_EQ(count("DORVAN"), 0);  // the store and its lock files exist
  const std::string syncPath = po("b") + "/podeliver.sync";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t syncer = fork();
  ASSERT_GE(syncer, 0);
  if (syncer == 0) {
    int fd = ::open(syncPath.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  std::vector<pid_t> kids;
  for (std::size_t i = 0; i < mails.size(); ++i)
    kids.push_back(startDeliver(mails[i], std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return count("DORVAN") == 4; })) << count("DORVAN");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (pid_t k : kids) EXPECT_EQ(waitpid(k, nullptr, WNOHANG), 0) << "answered before any sync";

  // The first one dies between its commit and its answer, and the MTA
  // delivers it again: found stored, but the answer still waits for a sync,
  // since the commit that stored it may not be durable.
  kill(kids[0], SIGKILL);
  EXPECT_EQ(testsupport::waitChild(kids[0]), 1000 + SIGKILL);
  kids[0] = startDeliver(mails[0], "again");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(kids[0], nullptr, WNOHANG), 0) << "a repeat answered before any sync";
  kill(syncer, SIGKILL);
  EXPECT_EQ(testsupport::waitChild(syncer), 1000 + SIGKILL);
  for (pid_t k : kids) EXPECT_EQ(testsupport::waitChild(k), 0);
  EXPECT_EQ(count("DORVAN"), 4);
}

// podeliver killed at moments spread over its run, each time with a new
// message: delivered again, as the MTA does, it is there exactly once.
TEST_F(WireTest, KilledDeliveryDeliveredAgainIsStoredOnce) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 20; ++i) subjects.push_back("k" + std::to_string(i));
  std::vector<fs::path> mails = oursMail(subjects);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(deliver(mails[0], "dorvan@b.example", "10.0.0.1").exitCode, 0);
  auto full = std::chrono::steady_clock::now() - t0;
  for (int i = 1; i < static_cast<int>(mails.size()); ++i) {
    SCOPED_TRACE(i);
    pid_t k = startDeliver(mails[i], "kill");
    std::this_thread::sleep_for(full * i / static_cast<int>(mails.size()));
    kill(k, SIGKILL);
    testsupport::waitChild(k);
    EXPECT_EQ(deliver(mails[i], "dorvan@b.example", "10.0.0.1").exitCode, 0)
        << readFile(dir_ / "derr");
    EXPECT_EQ(count("DORVAN"), i + 1);
  }
}

// A message of our form cut short or altered on its way is refused with
// 65 and one line, and leaves no record: the whole copy that follows is
// stored. Both sizes: kept in memory and spooled to a file.
TEST_F(WireTest, CutOrAlteredMailIsRefusedAndTheWholeCopyStored) {
  fs::path file = dir_ / "photo.bin";
  writeFile(file, std::string(std::size_t{400} * 1024, '\x07'));
  ASSERT_EQ(admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", "small",
                   "--text", "A few words."})
                .exitCode,
            0);
  ASSERT_EQ(admin({"send", po("a"), "alice", "--to", "dorvan@b.example", "--subject", "large",
                   "--attach", file.string()})
                .exitCode,
            0);
  ASSERT_EQ(submit().exitCode, 0);
  int stored = 0;
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    const std::string whole = call(n, ".mail");
    std::string altered = whole;
    std::size_t at = whole.find("\n\n", whole.find("X-Dorvan-Sha256")) + 6;
    ASSERT_LT(at, whole.size());
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {whole.substr(0, whole.size() / 2), altered}) {
      writeFile(dir_ / "bad", bad);
      auto r = deliver(dir_ / "bad", "dorvan@b.example", "10.0.0.1");
      EXPECT_EQ(r.exitCode, 65) << r.err;
      EXPECT_EQ(r.err.rfind("podeliver: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_EQ(count("DORVAN"), stored);
    }
    fs::path mail = dir_ / "calls" / (std::to_string(n) + ".mail");
    EXPECT_EQ(deliver(mail, "dorvan@b.example", "10.0.0.1").exitCode, 0);
    EXPECT_EQ(deliver(mail, "dorvan@b.example", "10.0.0.1").exitCode, 0);
    EXPECT_EQ(count("DORVAN"), ++stored);
  }
  EXPECT_NE(admin({"show", po("b"), "DORVAN", "2"}).out.find("photo.bin (409600 bytes)"),
            std::string::npos);
}

// 1.4 million empty parts in 7 MB: refused before the parser builds them,
// at a peak far below what their tree would take (about 1.8 GB).
TEST_F(WireTest, MailOfMillionsOfPartsIsRefusedInLittleMemory) {
  std::string mail =
      "From: x@c.example\nTo: admin@b.example\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
  mail.reserve(mail.size() + 7000010);
  for (int i = 0; i < 1400000; ++i) mail += "--b\n\n";
  mail += "--b--\n";
  writeFile(dir_ / "many", mail);
  writeFile(dir_ / "map.any", "admin@b.example " + po("b") + " DORVAN any\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = ::open((dir_ / "many").c_str(), O_RDONLY);
    int err = ::open((dir_ / "derr").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) _exit(127);
    execl(kDeliver.c_str(), kDeliver.c_str(), (dir_ / "map.any").c_str(), "admin@b.example",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  ASSERT_EQ(wait4(pid, &status, 0, &use), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 65) << readFile(dir_ / "derr");
  EXPECT_NE(readFile(dir_ / "derr").find("more than 10000 MIME parts"), std::string::npos);
  EXPECT_LT(use.ru_maxrss, 50 * 1024) << "peak RSS in KiB";
  EXPECT_EQ(count("DORVAN"), 0);
}

// Control characters that mail brings are shown escaped, never sent to
// the terminal: in a heading, in a text item, at a CR that ends no line.
TEST_F(WireTest, ControlCharactersFromMailAreShownEscaped) {
  writeFile(dir_ / "mail",
            "From: x@c.example\nTo: admin@b.example\nSubject: a\x1b[2Jb\x07\x7f\n\n"
            "line\r\nbell\x07 esc\x1b]0;t\x07 cr\r end\r\n");
  ASSERT_EQ(deliver(dir_ / "mail", "admin@b.example", "").exitCode, 0) << readFile(dir_ / "derr");
  std::string listed = admin({"list", po("b"), "DORVAN"}).out;
  std::string shown = admin({"show", po("b"), "DORVAN", "1"}).out;
  EXPECT_NE(listed.find("a\\x1b[2Jb\\x07\\x7f"), std::string::npos) << listed;
  EXPECT_NE(shown.find("subject: a\\x1b[2Jb\\x07\\x7f\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("line\r\nbell\\x07 esc\\x1b]0;t\\x07 cr\\x0d end"), std::string::npos)
      << shown;
  for (const std::string& out : {listed, shown}) {
    for (unsigned char c : out) {
      EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\n' || c == '\r' || c == '\t') << int(c);
    }
  }
}

// LMTP: mail in one session, dots stuffed, lines ended with CR LF.
std::string lmtpData(const std::string& mail) {
  std::string out;
  std::size_t at = 0;
  while (at < mail.size()) {
    std::size_t lf = mail.find('\n', at);
    std::string line = mail.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    at = lf == std::string::npos ? mail.size() : lf + 1;
    out += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
  }
  return out + ".\r\n";
}

// One LMTP connection, all commands sent at once as a client that
// pipelines does: each message is answered at its RCPT (refusals of the
// map) or after its end (each recipient in turn), with the map's outcomes
// of the pipe form as 2xx, 4xx and 5xx; the store stays open between them
// and a repeat within one connection is stored once.
TEST_F(WireTest, LmtpAnswersEachRecipientAsThePipeFormsExitCode) {
  const std::string foreign =
      "From: MAILER-DAEMON@a.example\nTo: admin@b.example\nSubject: Returned\n\n.Sorry.\n";
  const std::string damaged =
      "X-Dorvan-Form: 1\nX-Dorvan-Heading: from ***\nFrom: x@a.example\n\nbody\n";
  std::vector<fs::path> ours = oursMail({"over lmtp"});
  writeFile(dir_ / "map",
            readFile(dir_ / "map") + "lost@b.example " + po("none") + " DORVAN any\n");
  struct Case {
    const char* what;
    std::string xforward;  // "" none
    std::vector<std::string> rcpts;
    std::string mail;
    std::vector<std::string> answers;  // one for each RCPT, then one for each accepted
  } cases[] = {
      {"ours from a peer",
       "ADDR=10.0.0.9",
       {"dorvan@b.example"},
       readFile(ours[0]),
       {"250 2.1.5", "250 2.0.0"}},
      {"the same again: a repeat",
       "ADDR=10.0.0.9",
       {"dorvan@b.example"},
       readFile(ours[0]),
       {"250 2.1.5", "250 2.0.0"}},
      {"not in the map, a client not named, a bounce from anywhere",
       "ADDR=10.6.6.6",
       {"nobody@b.example", "dorvan@b.example", "admin@b.example"},
       foreign,
       {"550 5.1.1", "550 5.7.1", "250 2.1.5", "250 2.0.0"}},
      {"a local sender for a peers' address",
       "ADDR=[UNAVAILABLE]",
       {"dorvan@b.example"},
       foreign,
       {"550 5.7.1"}},
      {"damaged mail of our form",
       "ADDR=IPV6:10.0.0.1",
       {"dorvan@b.example"},
       damaged,
       {"250 2.1.5", "554 5.6.0"}},
      {"no post office there",
       "ADDR=10.0.0.1",
       {"lost@b.example"},
       foreign,
       {"250 2.1.5", "451 4.3.0"}},
      {"no XFORWARD: a local sender", "", {"dorvan@b.example"}, foreign, {"550 5.7.1"}},
      {"a client's address not known now: retried",
       "ADDR=[TEMPUNAVAIL]",
       {"dorvan@b.example"},
       foreign,
       {"451 4.7.0"}},
  };
  std::string script = "LHLO mta.b.example\r\n";
  std::vector<std::string> expect = {"220 ", "250-", "250-PIPELINING", "250-SIZE",
                                     "250-", "250-", "250 XFORWARD"};
  for (const Case& c : cases) {
    if (!c.xforward.empty()) {
      script += "XFORWARD " + c.xforward + "\r\n";
      expect.push_back("250 2.0.0");
    }
    script += "MAIL FROM:<x@a.example> SIZE=" + std::to_string(c.mail.size()) + "\r\n";
    expect.push_back("250 2.1.0");
    for (const std::string& r : c.rcpts) script += "RCPT TO:<" + r + ">\r\n";
    script += "DATA\r\n";
    bool anyTaken = false;
    for (const std::string& a : c.answers) {
      if (a.rfind("250 2.1.5", 0) == 0) anyTaken = true;
    }
    std::size_t n = 0;
    for (; n < c.rcpts.size(); ++n) expect.push_back(c.answers[n]);
    if (anyTaken) {
      script += lmtpData(c.mail);
      expect.push_back("354 ");
      for (; n < c.answers.size(); ++n) expect.push_back(c.answers[n]);
    } else {
      expect.push_back("503 5.5.1");
      script += "RSET\r\n";
      expect.push_back("250 2.0.0");
    }
  }
  // Limits: a declared size over the limit, a command line too long.
  script +=
      "MAIL FROM:<x@a.example> SIZE=999999999999\r\n" + std::string(5000, 'x') + "\r\nQUIT\r\n";
  expect.insert(expect.end(), {"552 5.3.4", "500 5.5.2", "221 "});
  writeFile(dir_ / "lmtp.in", script);
  auto r = testsupport::runProgram({"/bin/sh", "-c", "exec \"$0\" --lmtp \"$1\" < \"$2\"", kDeliver,
                                    (dir_ / "map").string(), (dir_ / "lmtp.in").string()},
                                   testsupport::childEnvironment(), dir_ / "lout", dir_ / "lerr");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> got;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l.back(), '\r') << l;
    got.push_back(l);
  }
  ASSERT_EQ(got.size(), expect.size()) << r.out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind(expect[i], 0), 0u) << i << ": " << got[i] << " for " << expect[i];
  }
  EXPECT_EQ(count("DORVAN"), 2);  // ours once, the bounce
  EXPECT_NE(admin({"show", po("b"), "DORVAN", "2"}).out.find(".Sorry."), std::string::npos);
}

// A commit that the disk cannot take is answered 4xx and leaves nothing
// behind, in a connection that keeps the store open; with room again the
// same connection stores the message once.
TEST_F(WireTest, LmtpDeliveryOnAFullDiskIsRetriedAndStoredOnce) {
  const fs::path small = dir_ / "small";
  testsupport::SmallDisk disk(small, "1m");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  const std::string poc = (small / "poc").string();
  ASSERT_EQ(admin({"create", poc, "POC", "secret"}).exitCode, 0);
  ASSERT_EQ(admin({"adduser", poc, "DORVAN", "pw"}).exitCode, 0);
  writeFile(dir_ / "map", "full@b.example " + poc + " DORVAN any\n");
  // Text of 40 KiB: pages of the database, written to a WAL that must grow.
  std::string body;
  for (int i = 0; body.size() < 40000; ++i) body += "line " + std::to_string(i) + " of the text\n";
  const std::string mail = lmtpData(
      "From: x@a.example\nTo: full@b.example\nSubject: full\n"
      "Message-ID: <full@a.example>\n\n" +
      body);
  const std::string one =
      "XFORWARD ADDR=10.0.0.1\r\nMAIL FROM:<x@a.example>\r\nRCPT TO:<full@b.example>\r\nDATA\r\n";
  // The client waits for its answer before it frees the disk and sends again.
  const std::string script =
      "printf 'LHLO mta\\r\\n'; cat \"$1\"; sleep 1; rm -f \"$3\"; cat \"$1\"; "
      "printf 'QUIT\\r\\n'";
  writeFile(dir_ / "one.in", one + mail);
  ASSERT_TRUE(testsupport::fillDisk(small));
  auto r = testsupport::runProgram(
      {"/bin/sh", "-c", "(" + script + ") | \"$0\" --lmtp \"$2\"", kDeliver,
       (dir_ / "one.in").string(), (dir_ / "map").string(), (small / "filler").string()},
      testsupport::childEnvironment(), dir_ / "lout", dir_ / "lerr");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> data;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("354 ", 0) == 0) std::getline(lines, l), data.push_back(l);
  }
  ASSERT_EQ(data.size(), 2u) << r.out;
  EXPECT_EQ(data[0].rfind("451 4.", 0), 0u) << r.out;
  EXPECT_EQ(data[1].rfind("250 2.0.0", 0), 0u) << r.out;
  std::string out = admin({"list", poc, "DORVAN"}).out;
  EXPECT_NE(out.find("\n-- 1"), std::string::npos) << out;
  EXPECT_EQ(admin({"check", poc}).exitCode, 0) << readFile(dir_ / "out");
}

// An LMTP connection killed at moments spread over a stream of messages:
// the client sends again every message it had no answer for, and each is
// stored once.
TEST_F(WireTest, KilledLmtpConnectionLosesAndDoublesNothing) {
  std::vector<std::string> subjects;
  for (int i = 0; i < 12; ++i) subjects.push_back("l" + std::to_string(i));
  std::vector<fs::path> mails = oursMail(subjects);
  // A stream as long into another post office times the kills.
  writeFile(dir_ / "map", readFile(dir_ / "map") + "timing@a.example " + po("a") + " carol any\n");
  std::string rcpt = "timing@a.example";
  auto session = [&](std::size_t from) {
    std::string s = "LHLO mta\r\n";
    for (std::size_t i = from; i < mails.size(); ++i) {
      s += "XFORWARD ADDR=10.0.0.1\r\nMAIL FROM:<x@a.example>\r\nRCPT TO:<" + rcpt +
           ">\r\nDATA\r\n" + lmtpData(readFile(mails[i]));
    }
    return s + "QUIT\r\n";
  };
  // The answers "250 2.0.0" say how many messages are stored for sure.
  auto answered = [&](const std::string& tag) {
    std::string out = readFile(dir_ / ("out." + tag));
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("250 2.0.0 stored", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  auto start = [&](std::size_t from, const std::string& tag) {
    writeFile(dir_ / ("in." + tag), session(from));
    return testsupport::startChild({"/bin/sh", "-c", "exec \"$0\" --lmtp \"$1\" < \"$2\"", kDeliver,
                                    (dir_ / "map").string(), (dir_ / ("in." + tag)).string()},
                                   testsupport::childEnvironment(), dir_ / ("out." + tag),
                                   dir_ / ("err." + tag));
  };
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(testsupport::waitChild(start(0, "whole")), 0);
  auto full = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(answered("whole"), mails.size());
  rcpt = "dorvan@b.example";
  std::size_t done = 0;
  for (int k = 1; k <= 8 && done < mails.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string tag = "k" + std::to_string(k);
    pid_t p = start(done, tag);
    std::this_thread::sleep_for(full * k / 8);
    kill(p, SIGKILL);
    testsupport::waitChild(p);
    done += answered(tag);
    EXPECT_GE(count("DORVAN"), static_cast<int>(done));
  }
  ASSERT_EQ(testsupport::waitChild(start(done, "last")), 0);
  EXPECT_EQ(answered("last"), mails.size() - done);
  EXPECT_EQ(count("DORVAN"), static_cast<int>(mails.size()));
}

// A connection that the client keeps open and idle after its messages, as
// the MTA keeps a cached one, copies the full WAL back and starts it over
// while it waits, not only at the client's next message or at its end.
TEST_F(WireTest, AnIdleLmtpConnectionStartsTheFullWalOver) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t kid = ::fork();
  if (kid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    ::execl(kDeliver.c_str(), kDeliver.c_str(), "--lmtp", (dir_ / "map").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(sv[1]);
  auto send = [&](const std::string& text) {
    ASSERT_EQ(::write(sv[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  std::string got;
  auto await = [&](const std::string& text) {
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::read(sv[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    got.erase(0, got.find(text) + text.size());
  };
  // The frames the WAL's index counts (its head, as the library keeps it).
  auto frames = [&] {
    std::uint32_t n = 0;
    std::string shm = readFile(dir_ / "b" / "postoffice.db-shm");
    if (shm.size() >= 20) std::memcpy(&n, shm.data() + 16, sizeof n);
    return n;
  };
  // One message at a time, the client idle after each answer: once it has
  // waited, the WAL is never full (its 512 frames), though the messages
  // fill it several times over.
  send("LHLO mta\r\n");
  constexpr int kMessages = 80;
  std::uint32_t last = 0;
  int startedOver = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "idle." + std::to_string(i);
    send(
        "XFORWARD ADDR=10.0.0.1\r\nMAIL FROM:<x@a.example>\r\nRCPT TO:<dorvan@b.example>\r\n"
        "DATA\r\n" +
        lmtpData("From: x@a.example\nTo: dorvan@b.example\nSubject: " + id + "\nMessage-ID: <" +
                 id + "@a.example>\n\n" + std::string(3000, 'x') + "\n"));
    await("250 2.0.0 stored");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::uint32_t now = frames();
    EXPECT_LT(now, 512u) << "after message " << i;
    if (now < last) ++startedOver;
    last = now;
  }
  EXPECT_GE(startedOver, 1);
  send("QUIT\r\n");
  await("221 ");
  ::close(sv[0]);
  EXPECT_EQ(testsupport::waitChild(kid), 0);
  EXPECT_EQ(count("DORVAN"), kMessages);
}

// Many connections at once deliver a steady stream into one store, as the
// MTA's lmtp client does: every message is answered and stored once, and
// the WAL starts over now and then although a commit is always near (the
// WAL's index stays at its first 32 KiB, some 4000 frames, where the
// stream writes several times that); the store is whole after it.
TEST_F(WireTest, LmtpConnectionsAtOnceKeepTheWalShort) {
  constexpr int kConnections = 8, kMessages = 100;
  std::vector<pid_t> kids;
  for (int c = 0; c < kConnections; ++c) {
    std::string s = "LHLO mta\r\n";
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = std::to_string(c) + "." + std::to_string(i);
      s += "XFORWARD ADDR=10.0.0.1\r\nMAIL FROM:<x@a.example>\r\nRCPT TO:<dorvan@b.example>\r\n"
           "DATA\r\n" +
           lmtpData("From: x@a.example\nTo: dorvan@b.example\nSubject: stream " + id +
                    "\nMessage-ID: <" + id + "@a.example>\n\nline one\nline two\n");
    }
    const std::string tag = "s" + std::to_string(c);
    writeFile(dir_ / ("in." + tag), s + "QUIT\r\n");
    kids.push_back(testsupport::startChild(
        {"/bin/sh", "-c", "exec \"$0\" --lmtp \"$1\" < \"$2\"", kDeliver, (dir_ / "map").string(),
         (dir_ / ("in." + tag)).string()},
        testsupport::childEnvironment(), dir_ / ("out." + tag), dir_ / ("err." + tag)));
  }
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(testsupport::waitChild(kids[c]), 0);
    const std::string out = readFile(dir_ / ("out.s" + std::to_string(c)));
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("250 2.0.0 stored", at)) != std::string::npos; ++at)
      ++n;
    EXPECT_EQ(n, static_cast<std::size_t>(kMessages)) << out;
  }
  EXPECT_EQ(count("DORVAN"), kConnections * kMessages);
  // Each connection read the store's files through their maps once it had
  // read them often: every message is whole.
  auto check = admin({"check", po("b")});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_LE(fs::file_size(dir_ / "b" / "postoffice.db-shm"), 32768u);
}

}  // namespace
