// Process tests of the gateway's run: arguments, configuration, failure exit.
//
// They start the built PMDORVAN and PMDORVN2, and pmdorvan_seam (main.cpp built
// with PMD_TEST_SEAM) where a step's status has to be forced. Each test works in
// a fresh directory that holds the configuration, the log and TATDATA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::RunResult;

// PMD_BIN_DIR must come from the build as a string literal. The shipped programs, pmdorvan_seam
// and fake_utility.exe are all looked up directly in this one directory.
const std::string kBin = PMD_BIN_DIR;
// Each name serves twice: as the file to start and as the text expected in the banner and usage
// lines. Tests that loop over it hold both programs to the same behaviour.
const char* const kPrograms[] = {"PMDORVAN", "PMDORVN2"};

// The directory is fresh for each test, not for each run. A test that loops over programs or cases
// shares it between runs, so it has to reset the configuration, the fake utility's files and the
// log itself.
class GatewayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the DOS form's command tail (with the export file's path) has
    // room for 125 characters.
    dir = testsupport::makeTempDir("/tmp/gw");
    // A fatal failure in SetUp makes gtest skip the test body. Without it, an empty dir would turn
    // every path below into one relative to the current directory.
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir / "fake");
    config = (dir / "gw.cfg").string();
    log = dir / "gw.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A configuration with both flows off whose EXPORT is the fake utility, which
  // answers the directory export with one post office on the route. TATDATA is
  // there too, so the run also ends cleanly while the address table is a stub.
  // Call it before every run: the fake utility numbers its calls.
  void writeQuietConfig(const std::string& extra = "") {
    // Dropping the whole directory also drops the call count and any per-call control files, so
    // the next utility call is number 1 again and finds 1.out.
    fs::remove_all(dir / "fake");
    fs::create_directories(dir / "fake");
    const std::string lines = testsupport::configText({
        {"tempDir", dir.string()},
        {"pmdataDir", "/pm"},
        {"locPOname", "HQ"},
        {"exportPgmLoc", kBin + "/fake_utility.exe"},
        {"importPgmLoc", kBin + "/fake_utility.exe"},
        {"logFileName", log.string()},
    });
    // The extra lines come last, after logFileName. A logLevel passed here therefore takes effect
    // once the log file is already chosen, which keeps its trace lines out of standard error.
    testsupport::writeFile(config, lines + extra);
    std::ofstream(dir / "fake" / "1.out") << "name: FAR\naddr: DORVAN: far at peer\n";
    std::ofstream(dir / "TATDATA") << "name: FAR\naddr: far at peer\n";
  }

  // Starts a program with these arguments and extra environment entries; when
  // stopped is given, calls it with the pid once the child has stopped itself.
  RunResult start(const std::string& program, const std::vector<std::string>& arguments,
                  std::vector<std::string> extraEnv = {},
                  const std::function<void(pid_t)>& stopped = nullptr) {
    std::vector<std::string> words = {kBin + "/" + program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The variable tells the fake utility where its numbered files are. It is set on the gateway,
    // which starts the utility, so it has to pass through the gateway's environment.
    extraEnv.insert(extraEnv.begin(), "FAKE_UTIL_DIR=" + (dir / "fake").string());
    return testsupport::runProgram(words, testsupport::childEnvironment(extraEnv), dir / "stdout",
                                   dir / "stderr", stopped);
  }

  fs::path dir;
  std::string config;
  fs::path log;
};

// The text opens with a line feed, so a blank line separates it from what was printed before. The
// tests compare standard output whole, which makes that blank line part of the expectation.
const std::string kGeneric101 =
    "\n**** Fatal Error: Please check error condition in log file\n"
    "**** Exit program with error code: 101\n";

std::string banner(const std::string& program) { return program + " V1.00 - batch mail gateway\n"; }

TEST_F(GatewayRun, WrongArgumentCountShowsUsageAndEndsWith101) {
  // An empty configuration file exists, so the list of four arguments that names it can only be
  // refused for its count, not for a missing file.
  std::ofstream(config) << "";
  // The counts run over 0, 1, 2 and 4, every one but the valid 3 up to that point. The option-like
  // entries show that --help counts only when it stands alone, and that neither -h nor a shortened
  // --version is accepted.
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"a", "b"}, {"a", "b", config, "extra"}, {"--help", "x"}, {"-h"}, {"--versio"}};
  for (const char* program : kPrograms) {
    for (const auto& arguments : argumentLists) {
      RunResult run = start(program, arguments);
      EXPECT_EQ(run.exitCode, 101) << program << " " << arguments.size();
      // This usage line ends with a full stop; the ones printed for --help and for a missing
      // configuration file do not. The comparison is exact, so the two forms can't be merged
      // without changing a test.
      EXPECT_EQ(run.out, banner(program) + "Usage: " + program +
                             " localPostOfficePassword DorvanUserPassword configFileName.\n" +
                             kGeneric101);
      EXPECT_EQ(run.err, "**ERROR**-> Exit program with error code: 101\n");
    }
  }
}

TEST_F(GatewayRun, HelpAndVersionAnswerAndEndWithZero) {
  for (const char* program : kPrograms) {
    RunResult version = start(program, {"--version"});
    EXPECT_EQ(version.exitCode, 0) << program;
    // Equality also proves that the banner is not printed for --version.
    EXPECT_EQ(version.out, std::string(program) + " V1.00\n");
    EXPECT_EQ(version.err, "");
    RunResult help = start(program, {"--help"});
    EXPECT_EQ(help.exitCode, 0) << program;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". A banner ahead of the usage text would fail here.
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program +
                                 " localPostOfficePassword DorvanUserPassword configFileName\n",
                             0),
              0u)
        << help.out;
    EXPECT_NE(help.out.find(" --help | --version\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST_F(GatewayRun, MissingConfigurationFile) {
  std::string missing = (dir / "none.cfg").string();
  for (const char* program : kPrograms) {
    RunResult run = start(program, {"a", "b", missing});
    EXPECT_EQ(run.exitCode, 101);
    EXPECT_EQ(run.out, banner(program) + "\n**** Config file [" + missing + "] does not exist.\n" +
                           "Usage: " + program +
                           " localPostOfficePassword DorvanUserPassword configFileName\n" +
                           kGeneric101);
    EXPECT_EQ(run.err, "**ERROR**-> Exit program with error code: 101\n");
  }
}

TEST_F(GatewayRun, BadConfigurationLineEndsTheRunBeforeAnyUtility) {
  // No logFileName is given, so the log lines are expected on standard error. Level 2 is what
  // brings in the Entry line checked below; runs without a logLevel show only the error lines.
  std::ofstream(config) << "tempDir: " << dir.string() << "\nlogLevel: 2\nsubject: hello\n";
  RunResult run = start("PMDORVAN", {"a", "b", config});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_EQ(run.out, banner("PMDORVAN") + kGeneric101);
  EXPECT_NE(run.err.find("**ERROR**-> Unknown symbol [12] in Config file where value = hello\n"
                         ">>>> Entry->    dvBadExit()\n"
                         "**ERROR**-> Exit program with error code: 101\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir / "fake" / "calls.log"));
}

TEST_F(GatewayRun, BothFlowsOffEndsWithZero) {
  for (const char* program : kPrograms) {
    writeQuietConfig("processOutbound: no\nlogLevel: 2\n");
    // Removing the log makes the text read below belong to this program's run alone, not to the
    // previous pass of the loop.
    fs::remove(log);
    RunResult run = start(program, {"a", "b", config});
    EXPECT_EQ(run.exitCode, 0) << run.out << readFile(log);
    EXPECT_EQ(run.out, banner(program));
    EXPECT_FALSE(fs::exists(dir / "TATDATA"));  // clean-up removed it
    std::string text = readFile(log);
    EXPECT_EQ(text.find("**ERROR**"), std::string::npos) << text;
    EXPECT_EQ(text.find("dvOutboundMessages"), std::string::npos) << text;
    EXPECT_EQ(text.find("dvInboundMessages"), std::string::npos) << text;
    // The last lines of a clean run.
    const std::string tail =
        ">>>> Entry->    dvLogStatistics()\n<<<< Exit <-    dvLogStatistics()\n"
        ">>>> Entry->    dvCleanup()\n<<<< Exit <-    dvCleanup()\n";
    // The guard must be fatal: with a shorter text the unsigned subtraction below would wrap round
    // and substr would throw instead of reporting a failure.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST_F(GatewayRun, LogFollowsTheLinesAsTheyAreRead) {
  // logLevel before logFileName: the lines read in between are logged to
  // standard error, those after the logFileName line to the file.
  std::ofstream(config) << "logLevel: 4\ntempDir: " << dir.string()
                        << "\nlogFileName: " << log.string() << "\npmdataDir: /pm\nsubject: x\n";
  RunResult run = start("PMDORVAN", {"a", "b", config});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_NE(run.err.find("Found id [tempDir], value [" + dir.string() + "]\n"), std::string::npos);
  EXPECT_NE(run.err.find("Found id [logFileName], value [" + log.string() + "]\n"),
            std::string::npos);
  // Together with the next check on the file, this shows that a line goes to one place only: the
  // logFileName line itself is still reported on standard error, and the switch takes effect from
  // the line after it.
  EXPECT_EQ(run.err.find("pmdataDir"), std::string::npos) << run.err;
  std::string text = readFile(log);
  EXPECT_EQ(text.find("logFileName"), std::string::npos) << text;
  EXPECT_NE(text.find("Found id [pmdataDir], value [/pm]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("**ERROR**-> Unknown symbol [12] in Config file where value = x\n"
                      ">>>> Entry->    dvBadExit()\n"
                      "**ERROR**-> Exit program with error code: 101\n"
                      ">>>> Exit <-    dvBadExit()\n"),
            std::string::npos)
      << text;
}

TEST_F(GatewayRun, FailureExitWritesTheBlockOfEachStatus) {
  // status is what the step returns and exitCode what the parent process sees. They differ when
  // the status doesn't fit in a byte: 265 arrives as 9 (265 - 256), and -1 as 255.
  struct Case {
    int status;
    int exitCode;
    std::string console;  // after the banner
    std::string log;
  };
  const std::string exitLine = "**** Exit program with error code: ";
  // Statuses 1 to 6 have their own text, while 7, 101 and larger ones share the general one. 256
  // is the edge case: its low byte is 0, which would look like success, so 1 is expected. For -1
  // neither output has an exit-code line, and the console and log wordings differ.
  const Case cases[] = {
      {1, 1, "**** Fatal Error: Program did not complete successfully\n" + exitLine + "1\n",
       "**ERROR**-> Program did not complete successfully\n**ERROR**-> Exit program with error code: 1\n"},
      {2, 2,
       "**** Fatal Error: Undeliverable messages or updates, or Esc typed\n" + exitLine + "2\n",
       "**ERROR**-> Undeliverable messages or updates, or Esc typed\n"
       "**ERROR**-> Exit program with error code: 2\n"},
      {3, 3, "**** Fatal Error: Mailbox name is not present or is not correct\n" + exitLine + "3\n",
       "**ERROR**-> Mailbox name is not present or is not correct\n"
       "**ERROR**-> Exit program with error code: 3\n"},
      {4, 4, "**** Fatal Error: Password is not present or is not correct\n" + exitLine + "4\n",
       "**ERROR**-> Password is not present or is not correct\n**ERROR**-> Exit program with error code: 4\n"},
      {5, 5, "**** Fatal Error: Post office path parameter is not correct\n" + exitLine + "5\n",
       "**ERROR**-> Post office path parameter is not correct\n**ERROR**-> Exit program with error code: 5\n"},
      {6, 6,
       "**** Fatal error: Name specified in the MAILBOX/name \n"
       "**** parameter is not present in the directory\n" +
           exitLine + "6\n",
       "**ERROR**-> Name specified in the MAILBOX/name \n**ERROR**-> parameter is not present in the directory\n"
       "**ERROR**-> Exit program with error code: 6\n"},
      {7, 7, "\n**** Fatal Error: Please check error condition in log file\n" + exitLine + "7\n",
       "**ERROR**-> Exit program with error code: 7\n"},
      {101, 101, kGeneric101, "**ERROR**-> Exit program with error code: 101\n"},
      {265, 9,
       "\n**** Fatal Error: Please check error condition in log file\n" + exitLine + "265\n",
       "**ERROR**-> Exit program with error code: 265\n"},
      {256, 1,
       "\n**** Fatal Error: Please check error condition in log file\n" + exitLine + "256\n",
       "**ERROR**-> Exit program with error code: 256\n"},
      {-1, 255, "\n**** Error: Please try to check EXPORT/IMPORT program location parameter\n",
       "**ERROR**-> Please check EXPORT/IMPORT program location\tparameter\n"},
  };
  for (const Case& c : cases) {
    writeQuietConfig();
    fs::remove(log);
    // Step 3 is the configuration: the log file is open when the status comes.
    RunResult run =
        start("pmdorvan_seam", {"a", "b", config}, {"PMD_SEAM_STEP=3:" + std::to_string(c.status)});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.status;
    EXPECT_EQ(run.out, banner("PMDORVAN") + c.console) << c.status;
    // The whole log can be compared because the quiet configuration sets no logLevel, so no Entry
    // or Exit lines mix with the error lines.
    EXPECT_EQ(readFile(log), c.log) << c.status;
    EXPECT_EQ(run.err, "") << c.status;
  }
}

TEST_F(GatewayRun, LaterStepStopsTheRunAndLeavesTatdata) {
  writeQuietConfig("logLevel: 2\n");
  // The value reads step:status, here step 9 ending with 2. The log expected below places that
  // step at dvLogStatistics, the last one before the clean-up.
  RunResult run = start("pmdorvan_seam", {"a", "b", config}, {"PMD_SEAM_STEP=9:2"});
  EXPECT_EQ(run.exitCode, 2);
  std::string text = readFile(log);
  EXPECT_NE(text.find("<<<< Exit <-    dvLogStatistics()\n>>>> Entry->    dvBadExit()\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("dvCleanup"), std::string::npos) << text;
  // A clean run removes TATDATA in dvCleanup. Here the failure exit comes first, so the file has
  // to survive.
  EXPECT_TRUE(fs::exists(dir / "TATDATA"));
}

TEST_F(GatewayRun, ShippedProgramsHaveNoSeam) {
  for (const char* program : kPrograms) {
    writeQuietConfig();
    // Both variables would show if they were honoured: the first by exit code 7, the second by
    // calling the callback, which fails the test.
    RunResult run = start(program, {"a", "b", config}, {"PMD_SEAM_STEP=3:7", "PMD_SEAM_STOP=1"},
                          [&](pid_t) { ADD_FAILURE() << program << " stopped itself"; });
    EXPECT_EQ(run.exitCode, 0) << program;
    // Searching the binary for the variables' common prefix also catches seam code that is
    // compiled in but had no effect in the run above.
    EXPECT_EQ(readFile(kBin + "/" + program).find("PMD_SEAM"), std::string::npos) << program;
  }
}

TEST_F(GatewayRun, PasswordsAppearNowhere) {
  const std::string pw1 = "LocalSecret42", pw2 = "DorvanSecret42";
  for (const char* program : kPrograms) {
    writeQuietConfig("logLevel: 4\n");
    fs::remove(log);
    RunResult run = start(program, {pw1, pw2, config});
    std::string text = readFile(log);
    // An empty or missing log would let the searches below pass without proving anything.
    EXPECT_FALSE(text.empty());
    for (const std::string& pw : {pw1, pw2}) {
      EXPECT_EQ(text.find(pw), std::string::npos) << program;
      EXPECT_EQ(run.out.find(pw), std::string::npos) << program;
      EXPECT_EQ(run.err.find(pw), std::string::npos) << program;
    }
  }

  // While the run holds the passwords, its command line no longer shows them.
  std::string cmdline;
  writeQuietConfig();
  // The child stops itself at a point where it still holds the passwords, so /proc can be read
  // while the process is alive. Exit code 0 afterwards shows that it was resumed and ran to its
  // end.
  RunResult run = start("pmdorvan_seam", {pw1, pw2, config}, {"PMD_SEAM_STOP=1"}, [&](pid_t pid) {
    cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  });
  EXPECT_EQ(run.exitCode, 0);
  // Finding the configuration path proves that the command line was really read; on an empty
  // string both password checks would pass.
  EXPECT_NE(cmdline.find(config), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(pw1), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(pw2), std::string::npos) << cmdline;
}

TEST_F(GatewayRun, OverlongValueOrPasswordEndsWith101) {
  // 128 characters is one more than the longest accepted value, so this tests the limit itself.
  writeQuietConfig("adminAddr: " + std::string(128, 'a') + "\n");
  RunResult run = start("PMDORVAN", {"a", "b", config});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_NE(readFile(log).find(
                "**ERROR**-> dvInitialize-> Value of adminAddr longer than 127 characters\n"),
            std::string::npos)
      << readFile(log);

  writeQuietConfig();
  // The password has 201 characters and a distinct start. Looking for its first four characters
  // below also finds a copy that was cut short, which a search for the whole password would miss.
  std::string pw = "Z" + std::string(200, 'k');
  run = start("PMDORVN2", {"a", pw, config});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_NE(run.err.find("password longer than 127 characters"), std::string::npos) << run.err;
  EXPECT_EQ((run.out + run.err).find("Zkkk"), std::string::npos);
}

TEST_F(GatewayRun, UtilityOfAKilledRunKeepsTheLock) {
  // The directory export kills the gateway and lives on: while it runs, a
  // second run is refused; once it has ended, the next run goes ahead.
  for (const char* program : kPrograms) {
    writeQuietConfig();
    // The number in these names ties them to the utility's first call: it kills the gateway, then
    // stays alive until 1.release appears.
    testsupport::writeFile(dir / "fake" / "1.kill", "");
    testsupport::writeFile(dir / "fake" / "1.hold", "");
    RunResult killed = start(program, {"a", "b", config});
    // runProgram reports death by a signal as 1000 plus its number, 1009 for SIGKILL. The check is
    // fatal because the later steps mean nothing unless the gateway was killed.
    ASSERT_EQ(killed.exitCode, 1000 + SIGKILL) << program;
    fs::remove(log);
    // writeQuietConfig is left out on purpose before this run: it would delete the control files
    // and the count that the living utility and the check below depend on.
    RunResult refused = start(program, {"a", "b", config});
    EXPECT_EQ(refused.exitCode, 101) << program;
    EXPECT_EQ(readFile(log), "**ERROR**-> dvLockRun-> Another run holds the lock file " +
                                 dir.string() +
                                 "/RUNLOCK\n**ERROR**-> Exit program with error code: 101\n")
        << program;
    EXPECT_EQ(readFile(dir / "fake" / "count"), "1\n") << program;  // no utility of its own

    testsupport::writeFile(dir / "fake" / "1.release", "");
    // The wait has to come before writeQuietConfig, which wipes the directory the utility is
    // using, and before the next run, which would otherwise be refused too.
    ASSERT_TRUE(testsupport::waitForFreeLock(dir / "RUNLOCK"))
        << program << ": the utility never let it go";
    // The reset also removes 1.kill and 1.hold. With the count back at the start, they would
    // otherwise act on this run's first export as well.
    writeQuietConfig();
    RunResult next = start(program, {"a", "b", config});
    EXPECT_EQ(next.exitCode, 0) << program << readFile(log);
  }
}

TEST_F(GatewayRun, ConfigurationThatCannotServeIsRefused) {
  // No tempDir, or an empty one: refused after the configuration is read,
  // before any utility runs or any work file is written.
  for (const std::string& line : {std::string(""), std::string("tempDir:  \n")}) {
    testsupport::writeFile(config,
                           line + "exportPgmLoc: " + kBin + "/fake_utility.exe\nlogLevel: 2\n");
    RunResult run = start("PMDORVAN", {"a", "b", config});
    EXPECT_EQ(run.exitCode, 101) << line;
    EXPECT_EQ(run.out, banner("PMDORVAN") + kGeneric101);
    // The Exit line of dvInitialize stands before the error, which shows that the check follows
    // the complete reading of the file and is not made line by line.
    EXPECT_NE(
        run.err.find(
            "<<<< Exit <-    dvInitialize()\n**ERROR**-> dvInitialize-> tempDir is missing or "
            "empty in Config file " +
            config + "\n>>>> Entry->    dvBadExit()\n"),
        std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "fake" / "calls.log"));
  }
}

TEST_F(GatewayRun, LogThatCannotBeWrittenIsReportedOnce) {
  // Every line to /dev/full fails; standard error says so once, and the run
  // itself goes on to its end.
  writeQuietConfig();
  // The old text is read in full before writeFile is called, so rewriting the same file is fine.
  // The second logFileName follows the first and replaces it, and level 4 after it produces many
  // lines that fail to be written.
  testsupport::writeFile(config, readFile(config) + "logFileName: /dev/full\nlogLevel: 4\n");
  RunResult run = start("PMDORVAN", {"a", "b", config});
  EXPECT_EQ(run.exitCode, 0);
  // Equality with a single line is what proves "once": a second report, or log lines diverted to
  // standard error, would make the text longer.
  EXPECT_EQ(run.err, "**ERROR**-> Failed to write Log file /dev/full: No space left on device\n");
}

}  // namespace
