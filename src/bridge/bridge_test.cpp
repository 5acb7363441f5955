// bridge_test - the process start, EXPORT and IMPORT calls, temporary names and
// the address table, with the scripted fake utility as the child. Built twice:
// once with each process-start form (PMD_DOS_FORM tells which).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/address_table.h"
#include "bridge/run_program.h"
#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "config/run_record_reset.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// The name already ends in ".exe", so dvProgramFile takes it as it stands. A test that cuts off
// the last four characters gets the completion rule instead.
const std::string kFake = std::string(PMD_BIN_DIR) + "/fake_utility.exe";

// A fresh work directory, the fake utility steered from <work>/fake, the log
// in <work>/log at level 3, and the configuration of a small post office.
class Bridge : public ::testing::Test {
 protected:
  // As a member it is built before SetUp runs and destroyed after TearDown, so it brackets every
  // change a test makes to the process-wide dvConfig.
  RunRecordReset reset_;
  // Both dvConfig and the environment outlive a test, so the setup writes each setting the tests
  // lean on instead of trusting what the previous test left behind.
  void SetUp() override {
    work = testsupport::makeTempDir("/tmp/bridge_test.");
    ASSERT_FALSE(work.empty());
    fake = work / "fake";
    fs::create_directory(fake);
    fs::create_directory(work / "tmp");
    // The child is started with the gateway's own environ, so a variable set here reaches the fake
    // utility without any argument that would show up in the recorded command line.
    setenv("FAKE_UTIL_DIR", fake.c_str(), 1);
    unsetenv("TMP");
    dvFreeTAT();
    dvConfig.tempDir = (work / "tmp").string();
    dvConfig.pmdataDir = "/po";
    dvConfig.locPOname = "LOCPO";
    dvConfig.localPostOfficePassword = "localpw";
    dvConfig.dorvanUserName = "DUSER";
    dvConfig.dorvanUserPassword = "dupw";
    dvConfig.exportPgmLoc = kFake;
    dvConfig.importPgmLoc = kFake;
    // A log with its own descriptor above 2 is also handed to the child as standard error, so a
    // test that starts a program exercises that path too.
    dvConfig.logStream = std::fopen((work / "log").c_str(), "w");
    dvConfig.logLevel = 3;
  }
  void TearDown() override {
    dvFreeTAT();
    if (dvConfig.logStream != nullptr) std::fclose(dvConfig.logStream);
    unsetenv("TMP");
    fs::remove_all(work);
  }
  // The fake appends one line per start: its file name, then the words it received. The file does
  // not exist until a first start, which is how tests prove that nothing was started.
  std::string calls() { return readFile(fake / "calls.log"); }
  std::string log() { return readFile(work / "log"); }
  // Here n is the number of the start within the test, counted from 1, and ext picks the effect:
  // ".out" gives the export text, ".rc" the exit code, ".signal" the signal that ends the child,
  // ".nofile" no export file. A start without an answer exits 0, and as EXPORT it leaves an empty
  // file.
  void answer(int n, const std::string& ext, const std::string& text) {
    writeFile(fake / (std::to_string(n) + ext), text);
  }

  fs::path work;
  fs::path fake;
};

// ---- the program file and the two command lines ----

TEST(ProgramFile, ChoosesByDotThenComThenExe) {
  const std::string d = testsupport::makeTempDir("/tmp/progfile.");
  ASSERT_FALSE(d.empty());
  fs::create_directory(d + "/a.dir");
  writeFile(d + "/a.dir/withcom.com", "");
  writeFile(d + "/a.dir/withcom.exe", "");
  struct Case {
    std::string path, file;
  } cases[] = {
      {d + "/EXPORT.exe", d + "/EXPORT.exe"},            // a '.' in the last component: as it is
      {d + "/prog.bat", d + "/prog.bat"},                // any extension, existing or not
      {d + "/a.dir/withcom", d + "/a.dir/withcom.com"},  // '.' only in a directory: .com first
      {d + "/a.dir/nocom", d + "/a.dir/nocom.exe"},      // no .com: .exe
      {"x.y\\prog", "x.y\\prog.exe"},                    // a backslash also ends a directory
  };
  // For "x.y\prog" the last separator is the backslash, so the last component is "prog" and the
  // dot before it does not count. No "x.y\prog.com" exists, so ".exe" is added without checking
  // that such a file is there.
  for (const Case& c : cases) EXPECT_EQ(dvProgramFile(c.path), c.file) << c.path;
  fs::remove_all(d);
}

// Element 0 is the program name: it opens the OS/2 string but is left out of the DOS tail. An
// empty argument still gets its joining blank, so "a", "", "b" becomes "a  b" with two blanks, and
// a trailing empty one leaves a blank before the "\r".
TEST(CommandLine, DosTailAndOs2String) {
  struct Case {
    std::vector<std::string> args;
    std::string tail, os2;
  } cases[] = {
      {{"EXP", "PO", "pw", "/po", "@/t/f", "HEADINGS", "NAME/1", "END/1", ""},
       " PO pw /po @/t/f HEADINGS NAME/1 END/1 \r",
       "EXP\0PO pw /po @/t/f HEADINGS NAME/1 END/1 \0\0"s},
      {{"IMP", "a", "", "b"}, " a  b\r", "IMP\0a  b\0\0"s},
      {{"ONLY"}, " \r", "ONLY\0\0\0"s},
  };
  // The expected OS/2 strings need the s suffix because they hold null characters; a plain literal
  // would be cut at the first one. dosTailLength counts the leading blank but not the "\r", so
  // {"ONLY"} has length 1 against a tail of 2 characters.
  for (const Case& c : cases) {
    std::string tail;
    EXPECT_EQ(dvDosCommandTail(c.args, &tail), dvOK);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(dvOs2ArgString(c.args), c.os2);
    EXPECT_EQ(dosTailLength(c.args), c.tail.size() - 1);
  }
}

// The words a child gets are those of its command line, however the
// arguments hold blanks, tabs or nothing.
TEST(CommandLine, WordsAreThoseOfTheCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"EXP", "PO", "pw", "/po", "@/t/f", "HEADINGS", "NAME/1", "END/1", ""},
      {"IMP", "a", "", "b"},
      {"ONLY"},
      {"P", "two words", "\ttab\t", "  ", "x"},
  };
  for (const auto& args : cases) {
    std::string tail;
    ASSERT_EQ(dvDosCommandTail(args, &tail), dvOK);
    // Taking size minus 2 characters from position 1 strips the leading blank and the final "\r".
    // The two sides reach the words differently, one by splitting each argument and one by
    // splitting the joined line; for the last case both must give two, words, tab, x.
    EXPECT_EQ(dvCommandWords(args), dvSplitWords(tail.substr(1, tail.size() - 2))) << tail;
  }
}

TEST(CommandLine, DosTailHoldsAtMost125) {
  std::string tail;
  // " " + 124 characters = 125: fits; one more does not, and leaves tail alone.
  EXPECT_EQ(dvDosCommandTail({"P", std::string(124, 'x')}, &tail), dvOK);
  // The limit covers the blank and the words; the "\r" is added after the check, which makes 126.
  EXPECT_EQ(tail.size(), 126u);
  tail = "unchanged";
  // The joining blank counts as well: 1 + 62 + 1 + 62 = 126, one over the limit.
  EXPECT_EQ(dvDosCommandTail({"P", std::string(62, 'x'), std::string(62, 'y')}, &tail),
            dvSPAWN_FAILED);
  // The tail is built in a local string and assigned after the length check, so a caller's string
  // survives a refusal.
  EXPECT_EQ(tail, "unchanged");
  // The OS/2 string has no limit.
  EXPECT_EQ(dvOs2ArgString({"P", std::string(500, 'x')}).size(), 1u + 1 + 500 + 2);
}

TEST(CommandLine, SplitAtBlanks) {
  EXPECT_EQ(dvSplitWords("a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  // Blanks alone give no words at all, not one empty word.
  EXPECT_EQ(dvSplitWords("   "), std::vector<std::string>{});
}

// ---- dvRunProgram with a real child ----

TEST_F(Bridge, ChildGetsTheWordsAndItsExitCodeComesBack) {
  // The first start has no answer and so returns 0; the numbers 2 and 3 belong to the second and
  // third calls of dvRunProgram below.
  answer(2, ".rc", "2");
  answer(3, ".rc", "7");
  const std::string f = "@" + (work / "f").string();
  const std::vector<std::string> args = {kFake, "PO", "pw", "", f, "", "SW/1", ""};
  EXPECT_EQ(dvRunProgram(kFake, args), 0);
  // Without ".exe" the program-file rule completes the name.
  const std::string bare = kFake.substr(0, kFake.size() - 4);
  EXPECT_EQ(dvRunProgram(bare, {bare, "b"}), 2);
  EXPECT_EQ(dvRunProgram(kFake, {kFake}), 7);
  // The empty arguments are gone from the first line, since a child sees the words of a command
  // line and not the argument list. The second line still says "fake_utility.exe" because the
  // start passes the completed file name as argv[0], not the bare path.
  EXPECT_EQ(calls(),
            "fake_utility.exe PO pw " + f + " SW/1\nfake_utility.exe b\nfake_utility.exe\n");
}

TEST_F(Bridge, ChildEndedBySignalGives256AndUp) {
  answer(1, ".signal", "9");
  dvStatus s = dvRunProgram(kFake, {kFake});
  // An exit code fits in 0 to 255, so a value from 256 up cannot be mistaken for one. The signal
  // number sits in the low byte, which is what the mask takes out.
  EXPECT_GE(s, 256);
  EXPECT_EQ(s & 0xff, 9);
  answer(2, ".signal", "15");
  s = dvRunProgram(kFake, {kFake});
  EXPECT_GE(s, 256);
  EXPECT_EQ(s & 0xff, 15);
}

TEST_F(Bridge, ProgramThatCannotStartGivesMinusOneAndStartsNothing) {
  // Each path stands for a different refusal: no such file with and without completion, a
  // directory behind "dir", and a regular file lacking execute permission behind "noexec". All are
  // found by the checks ahead of posix_spawn.
  fs::create_directory(work / "dir.exe");
  fs::copy_file(kFake, work / "noexec.exe");
  fs::permissions(work / "noexec.exe", fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& p :
       {work / "missing", work / "missing.exe", work / "dir", work / "noexec"}) {
    EXPECT_EQ(dvRunProgram(p.string(), {p.string(), "a"}), dvSPAWN_FAILED) << p;
  }
  EXPECT_FALSE(fs::exists(fake / "calls.log"));
}

TEST_F(Bridge, ProgramLookedUpOnceStillFailsWhenGoneAndStartsWhenBack) {
  // The program file is looked up once per run; one that goes away after
  // its first start gives -1, and starts again once it is back.
  const fs::path copy = work / "util.exe";
  fs::copy_file(kFake, copy);
  const std::string path = (work / "util").string();
  // This start records util.exe as startable, so the next one skips the file checks.
  EXPECT_EQ(dvRunProgram(path, {path, "one"}), 0);
  fs::remove(copy);
  // With the checks skipped, the missing file is noticed by posix_spawn itself. That failure drops
  // the remembered entries, so the third call looks the file up afresh and succeeds.
  EXPECT_EQ(dvRunProgram(path, {path, "two"}), dvSPAWN_FAILED);
  fs::copy_file(kFake, copy);
  EXPECT_EQ(dvRunProgram(path, {path, "three"}), 0);
  EXPECT_EQ(calls(), "util.exe one\nutil.exe three\n");
}

TEST_F(Bridge, ChildGetsOnlyTheStandardDescriptors) {
  // A work file or the log held open by the gateway must not stay open in the
  // child; /bin/ls lists the child's own descriptors.
  if (!fs::exists("/bin/ls") || !fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /bin/ls or /proc";
  // There is no O_CLOEXEC here, so the descriptor would be inherited unless the start closes it
  // explicitly.
  const int held = ::open((work / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // A fixed, high number can be searched for in the listing without being confused with the low
  // descriptors that ls has itself.
  ASSERT_EQ(::dup2(held, 57), 57);
  // The start flushes every stream before spawning. Test output still buffered at that moment
  // would be written to descriptor 1 after it has been redirected, and so end up in the listing.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int capture = ::open((work / "listing").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(capture, 1);
  // dvStartProgram takes the file name as it is; the program-file rule would turn "/bin/ls" into
  // "/bin/ls.exe".
  const dvStatus s = dvStartProgram("/bin/ls", {"-1", "/proc/self/fd"});
  ::dup2(saved, 1);
  for (int fd : {saved, capture, held, 57}) ::close(fd);
  // The checks wait until descriptor 1 is restored, so that a failure message goes to the test's
  // output and not into the captured file.
  EXPECT_EQ(s, 0);
  const std::string listing = readFile(work / "listing");
  EXPECT_NE(listing.find("0\n1\n2\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("57"), std::string::npos) << listing;
}

TEST_F(Bridge, ChildGetsTheLogAsStandardErrorAndTheLockAsDescriptorThree) {
  // readlink names what the child's descriptors 2, 3 and 57 are; 57 is open in
  // the gateway only, so the child's readlink fails for it (exit 1).
  if (!fs::exists("/bin/readlink")) GTEST_SKIP() << "no /bin/readlink";
  // dvRunProgram completes a name without a dot, so the link needs the ".exe" ending to be found
  // as "readlink".
  fs::create_symlink("/bin/readlink", work / "readlink.exe");
  const fs::path prog = work / "readlink";
  const int lock = ::open((work / "RUNLOCK").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::dup2(lock, 57), 57);
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int capture = ::open((work / "listing").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(capture, 1);
  setChildLock(lock);
  const dvStatus s = dvRunProgram(
      prog.string(), {prog.string(), "/proc/self/fd/2", "/proc/self/fd/3", "/proc/self/fd/57"});
  // Resetting to -1 must come before the lock is closed, or later starts would try to pass on a
  // dead descriptor. The changed number also makes SpawnActions rebuild its list, now closing from
  // 3 up instead of from 4.
  setChildLock(-1);
  const dvStatus without = dvRunProgram(prog.string(), {prog.string(), "/proc/self/fd/3"});
  ::dup2(saved, 1);
  for (int fd : {saved, capture, lock, 57}) ::close(fd);
  EXPECT_EQ(s, 1);        // fd 57 is not there
  EXPECT_EQ(without, 1);  // nor 3 without a lock
  // Two lines in all: the failing lookups of 57, and of 3 in the second run, print nothing to
  // standard output.
  EXPECT_EQ(readFile(work / "listing"),
            (work / "log").string() + "\n" + (work / "RUNLOCK").string() + "\n");
}

TEST_F(Bridge, LongCommandLine) {
  // The tail would be 1 + 100 + 1 + 100 = 202 characters, well past the 125 of the DOS form, while
  // the OS/2 string has no such bound.
  const std::vector<std::string> args = {kFake, std::string(100, 'a'), std::string(100, 'b')};
  if (PMD_DOS_FORM) {
    EXPECT_EQ(dvRunProgram(kFake, args), dvSPAWN_FAILED);
    EXPECT_FALSE(fs::exists(fake / "calls.log"));
  } else {
    EXPECT_EQ(dvRunProgram(kFake, args), 0);
    EXPECT_EQ(calls(), "fake_utility.exe " + args[1] + " " + args[2] + "\n");
  }
}

// ---- EXPORT and IMPORT ----

TEST_F(Bridge, EveryExportModeSendsItsWords) {
  TATentry remote;
  remote.name = "POB";
  dvConfig.msgNumber = "17";
  const std::string f = (work / "tmp" / "exp1").string();
  // With an entry, the export signs on under that post office's name and the local password; with
  // a null entry it uses the dorvan user and its password. The order of the switches differs by
  // mode and is part of what is checked.
  struct Case {
    int mode;
    TATentry* entry;
    std::string words;
  } cases[] = {
      {dvEXTRACT_HEADINGS, &remote, "POB localpw /po @" + f + " HEADINGS NAME/1 END/1"},
      {dvEXTRACT_ARCHIVE, &remote, "POB localpw /po @" + f + " END/1 FORMAT/ARCHIVE NAME/1"},
      {dvEXTRACT_MAILBOX, nullptr, "DUSER dupw /po @" + f + " END/1 FILES/DETACH NAME/1 MSG#"},
      {dvEXTRACT_DELETE, nullptr, "DUSER dupw /po @" + f + " DELETE/17 NAME/1"},
      {dvEXTRACT_READ, nullptr, "DUSER dupw /po @" + f + " READ/17 NAME/1"},
  };
  std::string expected;
  int n = 0;
  for (const Case& c : cases) {
    // The answer has to be in place before the call, and non-empty: an empty export would be
    // deleted and reported as dvNO_MESSAGES.
    answer(++n, ".out", "message: \n");
    EXPECT_EQ(dvExtractMessage(f, c.entry, c.mode), dvOK) << c.mode;
    EXPECT_EQ(readFile(f), "message: \n");  // kept for the caller
    expected += "fake_utility.exe " + c.words + "\n";
  }
  EXPECT_EQ(calls(), expected);
  const std::string l = log();
  EXPECT_EQ(l.find("localpw"), std::string::npos);
  EXPECT_EQ(l.find("dupw"), std::string::npos);
  // One contiguous block is searched for, so order and spacing count. DELETE uses two switches,
  // and the unused third and fourth still get their lines, with nothing after the colon.
  EXPECT_NE(l.find("dvExtractMessage-> Spawning EXPORT\n"
                   "   Export Name:    DUSER\n"
                   "   Export Passwd:  ********\n"
                   "   Database Dir:   /po\n"
                   "   ExpFile Locn:   " +
                   f +
                   "\n"
                   "   Export Switch1: DELETE/17\n"
                   "   Export Switch2: NAME/1\n"
                   "   Export Switch3: \n"
                   "   Export Switch4: \n"),
            std::string::npos)
      << l;
}

TEST_F(Bridge, ExportOutcomes) {
  const std::string f = (work / "tmp" / "expX").string();
  dvConfig.logLevel = 2;
  // 1: empty export, deleted; 2: no file at all; 3: exit 2; 4: exit 5; 5: killed.
  answer(2, ".nofile", "");
  answer(3, ".rc", "2");
  answer(4, ".rc", "5");
  answer(5, ".signal", "9");
  // The five calls use up starts 1 to 5 in order, so adding or moving a call shifts the answers.
  // An empty file means no messages and is removed; exit 0 without a file is a failure; any other
  // exit code comes back unchanged.
  EXPECT_EQ(dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX), dvNO_MESSAGES);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX), dvFAILURE);
  EXPECT_EQ(dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX), 2);
  EXPECT_EQ(dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX), 5);
  const dvStatus killed = dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX);
  EXPECT_GE(killed, 256);
  const std::string l = log();
  for (const std::string& line :
       {std::string("<<<< Exit <-    dvExtractMessage(dvNo_Messages)\n"),
        "**ERROR**-> dvExtractMessages-> cannot find export file, " + f +
            ": No such file or directory\n",
        std::string("**ERROR**-> dvExtractMessage-> Failed to spawn EXPORT.  Error: 2\n"),
        std::string("**ERROR**-> dvExtractMessage-> Failed to spawn EXPORT.  Error: 5\n"),
        "**ERROR**-> dvExtractMessage-> Failed to spawn EXPORT.  Error: " + std::to_string(killed) +
            "\n"})
    EXPECT_NE(l.find(line), std::string::npos) << line << l;
  // A missing EXPORT program is a start failure.
  dvConfig.exportPgmLoc = (work / "nothere").string();
  // This call never reaches the fake: "nothere" becomes "nothere.exe", which does not exist, and
  // the start's -1 is passed on.
  EXPECT_EQ(dvExtractMessage(f, nullptr, dvEXTRACT_MAILBOX), dvSPAWN_FAILED);
  EXPECT_NE(log().find("Failed to spawn EXPORT.  Error: -1\n"), std::string::npos);
}

TEST_F(Bridge, MessageNumberMustBeLettersAndDigitsThatFit) {
  const std::string f = (work / "tmp" / "expN").string();
  struct Case {
    int mode;
    std::string number;
    bool ok;
  } cases[] = {
      {dvEXTRACT_DELETE, "12345678", true},  // DELETE/ + 8 = 15
      {dvEXTRACT_DELETE, "123456789", false},
      {dvEXTRACT_READ, "1234567890", true},  // READ/ + 10 = 15
      {dvEXTRACT_READ, "12345678901", false},
      {dvEXTRACT_DELETE, "", false},
      {dvEXTRACT_DELETE, "A7c", true},  // as EXPORT wrote it
      {dvEXTRACT_DELETE, "1_2", false},
      {dvEXTRACT_DELETE, "-1", false},
      {dvEXTRACT_READ, "1 NAME/2", false},
      {dvEXTRACT_READ, "3/ALL", false},
  };
  int started = 0;
  for (const Case& c : cases) {
    dvConfig.msgNumber = c.number;
    const dvStatus s = dvExtractMessage(f, nullptr, c.mode);
    // An accepted number does start the fake, whose default empty export gives dvNO_MESSAGES. A
    // refused one gives dvFAILURE without a start, so the two results tell the cases apart.
    EXPECT_EQ(s, c.ok ? dvNO_MESSAGES : dvFAILURE) << c.number;
    started += c.ok;
    if (!c.ok) {
      EXPECT_NE(log().find("dvExtractMessage-> Bad message number [" + c.number + "]"),
                std::string::npos);
    }
  }
  EXPECT_EQ(calls(), "fake_utility.exe DUSER dupw /po @" + f + " DELETE/12345678 NAME/1\n" +
                         "fake_utility.exe DUSER dupw /po @" + f + " READ/1234567890 NAME/1\n" +
                         "fake_utility.exe DUSER dupw /po @" + f + " DELETE/A7c NAME/1\n");
  // dvTakesMessageNumber goes by the tighter DELETE limit of 8 characters. The READ cases are left
  // out because "1234567890" is good for READ/ but too long for DELETE/.
  for (const Case& c : cases) {
    if (c.mode == dvEXTRACT_DELETE) {
      EXPECT_EQ(dvTakesMessageNumber(c.number), c.ok) << c.number;
    }
  }
}

TEST_F(Bridge, ArgumentWithABlankIsRefusedNotSplit) {
  TATentry remote;
  // Split at the blank, this name would become two words, and the second, "@/etc/x", would stand
  // where EXPORT expects its file argument.
  remote.name = "POB @/etc/x";
  EXPECT_EQ(dvExtractMessage((work / "e").string(), &remote, dvEXTRACT_HEADINGS), dvFAILURE);
  dvConfig.localPostOfficePassword = "two words";
  EXPECT_EQ(dvImportMessages((work / "i").string()), dvFAILURE);
  EXPECT_FALSE(fs::exists(fake / "calls.log"));
  // The refusal itself may be logged, but not with the password that caused it.
  EXPECT_EQ(log().find("two words"), std::string::npos);
}

TEST_F(Bridge, ImportHandsOverTheFileAndPassesItsCodeOn) {
  const std::string f = (work / "tmp" / "IMPFILE").string();
  writeFile(f, "message: \nto: a at B\n");
  answer(2, ".rc", "2");
  answer(3, ".rc", "4");
  EXPECT_EQ(dvImportMessages(f), dvOK);
  EXPECT_EQ(dvImportMessages(f), 2);
  EXPECT_EQ(dvImportMessages(f), 4);
  // The fake keeps a copy of the file it was handed, numbered by start, which shows that the
  // import file was complete when the child read it.
  EXPECT_EQ(readFile(fake / "1.got"), "message: \nto: a at B\n");
  EXPECT_EQ(calls().substr(0, calls().find('\n')),
            "fake_utility.exe LOCPO localpw /po @" + f + " NAME/1");
  const std::string l = log();
  EXPECT_NE(l.find("dvImportMessages-> Spawning IMPORT\n"
                   "   Local Name:     LOCPO\n"
                   "   Local Passwd:   ********\n"
                   "   Database Dir:   /po\n"
                   "   ImpFile Locn:   @" +
                   f +
                   "\n"
                   "   Import Switch1:   NAME/1\n"),
            std::string::npos);
  // 2 is no error of the import; 4 is.
  EXPECT_EQ(l.find("Error: 2"), std::string::npos);
  EXPECT_NE(l.find("**ERROR**-> dvImportMessages-> Failed to spawn IMPORT.  Error: 4\n"),
            std::string::npos);
  EXPECT_EQ(l.find("localpw"), std::string::npos);
}

// ---- the address table ----

TEST(AddressTable, FanOfAnAddrValue) {
  struct Case {
    std::string value;
    dvFanKind kind;
    std::string fan;
  } cases[] = {
      {"DORVAN: dorvanb@pob.example", dvFAN_FOUND, "dorvanb@pob.example"},
      {"DORVAN:x@y", dvFAN_FOUND, "x@y"},
      {"via DORVAN route 7: \t x@y  z ", dvFAN_FOUND, "x@y  z "},  // text before the colon
      {"DORVAN: a:b", dvFAN_FOUND, "a:b"},                         // first colon only
      {"X: DORVAN: a", dvFAN_FOUND, "a"},                          // colon searched from DORVAN
      {"DORVAN: \t ", dvFAN_FOUND, ""},                            // empty FAN
      {"dorvan: x@y", dvFAN_NONE, ""},
      {"Dorvan: x@y", dvFAN_NONE, ""},
      {"SMTP: x@y", dvFAN_NONE, ""},
      {"", dvFAN_NONE, ""},
      {"DORVAN x@y", dvFAN_BAD, ""},
      {"a: DORVAN", dvFAN_BAD, ""},
  };
  // Each case starts with a fresh string, so a leftover FAN cannot hide a wrong result. In "X:
  // DORVAN: a" the colon at position 1 is passed over; the search begins at position 3 and stops
  // at 9, giving "a".
  for (const Case& c : cases) {
    std::string fan;
    EXPECT_EQ(dvFindFAN(c.value, &fan), c.kind) << c.value;
    EXPECT_EQ(fan, c.fan) << c.value;
  }
}

TEST(AddressTable, PostOfficeOfAnAddress) {
  struct Case {
    std::string address;
    dvStatus status;
    std::string po;
  } cases[] = {
      {"joe at POB", dvOK, "POB"}, {"joe at POB at X", dvOK, "POB at X"},
      {"joe at ", dvFAILURE, ""},  {"joe AT POB", dvFAILURE, ""},
      {"joe@POB", dvFAILURE, ""},  {" at P", dvOK, "P"},
  };
  // Nothing needs to stand before " at ", but something must follow it: "joe at " holds the
  // separator and still fails. The match is case-sensitive, and later separators stay in the name.
  for (const Case& c : cases) {
    std::string po;
    EXPECT_EQ(dvGetPOname(c.address, &po), c.status) << c.address;
    EXPECT_EQ(po, c.po) << c.address;
  }
}

TEST_F(Bridge, TableFromADirectoryExport) {
  // The export mixes line ends, unknown tags and a 1500-character comment line to show that none
  // of them disturbs the entries around them. LOCPO has an empty address, POC is on another route
  // and POD lacks the colon, which leaves POB and POE.
  answer(1, ".out",
         "name: LOCPO\r\naddr: \r\n\r\n"
         "name: POB\ncmts: far away\naddr: DORVAN: dorvanb@pob.example\n"
         "name: POC\naddr: SMTP: c@c\n"
         "strange: line\n"
         "cmts: " +
             std::string(1500, 'c') +
             "\n"
             "name: POD\naddr: xx DORVAN no colon\n"
             "name: POE\r\nlocn: here\r\naddr: DORVAN:\te@e.example\r\n");
  dvConfig.logLevel = 3;
  ASSERT_EQ(dvLoadTAT(), dvOK);
  EXPECT_EQ(readFile(work / "tmp" / "TATDATA"),
            "name: POB\naddr: dorvanb@pob.example\nname: POE\naddr: e@e.example\n");
  ASSERT_NE(dvConfig.tatHead, nullptr);
  EXPECT_EQ(dvConfig.tatHead->name, "POB");
  EXPECT_EQ(dvConfig.tatHead->addr, "dorvanb@pob.example");
  ASSERT_NE(dvConfig.tatHead->next, nullptr);
  EXPECT_EQ(dvConfig.tatHead->next->name, "POE");
  EXPECT_EQ(dvConfig.tatHead->next->next, nullptr);

  const std::string words = calls();
  // rfind with position 0 tests for a prefix. The rest of the temporary name differs from run to
  // run, so it is read back from the recorded call below.
  EXPECT_EQ(
      words.rfind("fake_utility.exe LOCPO localpw /po @" + (work / "tmp").string() + "/exp", 0),
      0u);
  EXPECT_NE(words.find(" DIRECTORY/P NAME/1\n"), std::string::npos);
  const std::size_t at = words.find('@');
  // The name runs from just after the '@' to the next blank, hence the length of the blank's
  // position minus at minus 1.
  const std::string expFile = words.substr(at + 1, words.find(' ', at) - at - 1);
  // The export file is gone once read.
  for (const auto& e : fs::directory_iterator(work / "tmp"))
    EXPECT_EQ(e.path().filename(), "TATDATA");

  const std::string l = log();
  // A bad address costs its own entry and an error line; the load still returns dvOK.
  EXPECT_NE(l.find("**ERROR**-> Badly formed FAN -> xx DORVAN no colon for PO -> POD\n"),
            std::string::npos);
  EXPECT_NE(l.find("<<<< Exit <-    dvCreateTATF()\n"), std::string::npos);
  // The directory export's detail lines: its own name, the password hidden,
  // and its two switches only.
  EXPECT_NE(l.find("dvCreateTATF-> Spawning EXPORT\n"
                   "   Export Name:    LOCPO\n"
                   "   Export Passwd:  ********\n"
                   "   Database Dir:   /po\n"
                   "   ExpFile Locn:   " +
                   expFile +
                   "\n"
                   "   Export Switch1: DIRECTORY/P\n"
                   "   Export Switch2: NAME/1\n>>>> Entry->    dvRunProgram()\n"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("localpw"), std::string::npos);
  EXPECT_NE(l.find("<<<< Exit <-    dvLoadTAT\n"), std::string::npos);

  TATentry* e = nullptr;
  EXPECT_EQ(dvGetTATentry("poe", &e), dvOK);
  EXPECT_EQ(e, dvConfig.tatHead->next);
  // POC is in the directory but not on the route, so it has no entry. The pointer still held POE
  // from the call before, and the miss must clear it.
  EXPECT_EQ(dvGetTATentry("POC", &e), dvFAILURE);
  EXPECT_EQ(e, nullptr);
}

TEST_F(Bridge, TableFromARealPostOffice) {
  const std::string poadmin = std::string(PMD_BIN_DIR) + "/poadmin";
  const std::string po = (work / "po").string();
  // The name and password given to "create" match those from SetUp, because the directory export
  // signs on with dvConfig.locPOname and dvConfig.localPostOfficePassword.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"create", po, "LOCPO", "localpw"},
           {"addpo", po, "POB", "DORVAN: dorvanb@pob.example", "--cmts", "far"},
           {"addpo", po, "POC", "SMTP: c@c.example"},
           {"addpo", po, "POD", "via DORVAN net:  d@pod.example"}}) {
    // dvStartProgram splits nothing: each element is one word.
    ASSERT_EQ(dvStartProgram(poadmin, words), 0) << words[0];
  }
  dvConfig.pmdataDir = po;
  dvConfig.exportPgmLoc = std::string(PMD_BIN_DIR) + "/EXPORT";  // ".exe" by the rule
  ASSERT_EQ(dvLoadTAT(), dvOK) << log();
  ASSERT_NE(dvConfig.tatHead, nullptr);
  EXPECT_EQ(dvConfig.tatHead->name, "POB");
  EXPECT_EQ(dvConfig.tatHead->addr, "dorvanb@pob.example");
  ASSERT_NE(dvConfig.tatHead->next, nullptr);
  EXPECT_EQ(dvConfig.tatHead->next->name, "POD");
  EXPECT_EQ(dvConfig.tatHead->next->addr, "d@pod.example");
  EXPECT_EQ(dvConfig.tatHead->next->next, nullptr);
}

TEST_F(Bridge, TableAddrBeforeNameAndTwoAddrs) {
  answer(1, ".out",
         "addr: DORVAN: first@x\n"
         "name: POB\naddr: DORVAN: b1@x\naddr: DORVAN: b2@x\n");
  ASSERT_EQ(dvLoadTAT(), dvOK);
  // Each address on the route writes a pair under the name last seen. The first one comes before
  // any name and gets an empty one; POB's second address yields a second entry instead of
  // replacing the first.
  EXPECT_EQ(readFile(work / "tmp" / "TATDATA"),
            "name: \naddr: first@x\nname: POB\naddr: b1@x\nname: POB\naddr: b2@x\n");
  int count = 0;
  for (TATentry* e = dvConfig.tatHead; e != nullptr; e = e->next) ++count;
  EXPECT_EQ(count, 3);
}

TEST_F(Bridge, TableFailures) {
  // 1: no post office on the route; 2: EXPORT fails; 3: an empty directory.
  answer(1, ".out", "name: POC\naddr: SMTP: c@c\n");
  answer(2, ".rc", "4");
  // Starts 1 and 2 have answers; the third has none and so exports an empty directory, which fails
  // just like one without a post office on the route.
  ASSERT_EQ(dvLoadTAT(), dvFAILURE);
  EXPECT_EQ(dvConfig.tatHead, nullptr);
  EXPECT_NE(log().find("**ERROR**-> No dorvaning Post Office configured in directory\n"),
            std::string::npos);
  // EXPORT's own exit code is passed through both dvCreateTATF and dvLoadTAT. This error line has
  // no blank after "Error:", unlike the one from dvExtractMessage.
  EXPECT_EQ(dvLoadTAT(), 4);
  EXPECT_NE(log().find("**ERROR**-> dvCreateTATF-> Failed to spawn EXPORT.  Error:4\n"),
            std::string::npos);
  EXPECT_EQ(dvLoadTAT(), dvFAILURE);
  dvConfig.exportPgmLoc = (work / "nothere").string();
  EXPECT_EQ(dvLoadTAT(), dvSPAWN_FAILED);
  EXPECT_NE(log().find("Error:-1\n"), std::string::npos);
}

}  // namespace
