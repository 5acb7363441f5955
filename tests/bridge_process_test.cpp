// bridge_process_test - whole runs of PMDORVAN and PMDORVN2 around the address
// table: a directory without a post office on the route, a command line too
// long for the DOS form, a utility that is not there, and a real post office.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::RunResult;

const std::string kBin = PMD_BIN_DIR;
// Must stay below kBin: constants of one source file are initialized in the order they are
// defined.
const std::string kFake = kBin + "/fake_utility.exe";
const char* const kPrograms[] = {"PMDORVAN", "PMDORVN2"};

// A fresh directory <dir> with the work directory <dir>/t (or a longer one),
// the fake utility's directory <dir>/f and a configuration with both flows off.
class BridgeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep this prefix short. The directory becomes part of the EXPORT command tail, which
    // PMDORVAN limits to 125 characters.
    dir = testsupport::makeTempDir("/tmp/br");
    ASSERT_FALSE(dir.empty());
    fs::create_directory(dir / "f");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Rewrites gw.cfg on each call, so a loop can change one setting between runs. The default
  // pmdata need not exist for the fake utility, which only records the word and never opens it.
  void configure(const fs::path& tempDir, const std::string& exportPgm,
                 const std::string& pmdata = "/po") {
    fs::create_directories(tempDir);
    work = tempDir;
    const std::string lines = testsupport::configText({
        {"tempDir", tempDir.string()},
        {"pmdataDir", pmdata},
        {"locPOname", "LOCPO"},
        {"dorvanUserName", "DUSER"},
        {"exportPgmLoc", exportPgm},
        {"importPgmLoc", exportPgm},
        {"logFileName", (dir / "gw.log").string()},
        {"logLevel", "3"},
        {"processOutbound", "no"},
        {"processInbound", "no"},
    });
    testsupport::writeFile(dir / "gw.cfg", lines);
  }
  // A run of program; out holds its standard output alone.
  RunResult gateway(const std::string& program) {
    // The fake utility exits with 1 unless FAKE_UTIL_DIR names an existing directory, so the
    // variable has to reach it through the gateway's environment.
    return testsupport::runProgram(
        {kBin + "/" + program, "lpw", "dpw", (dir / "gw.cfg").string()},
        testsupport::childEnvironment({"FAKE_UTIL_DIR=" + (dir / "f").string()}), dir / "stdout",
        dir / "stderr");
  }
  // Removes the call count together with the scripted answers. Without this the next run's first
  // call would get a higher number and the "1.*" files would be ignored.
  void resetFake() {
    fs::remove_all(dir / "f");
    fs::create_directory(dir / "f");
  }
  std::string log() { return readFile(dir / "gw.log"); }

  fs::path dir;
  fs::path work;
};

const std::string kLocation =
    "\n**** Error: Please try to check EXPORT/IMPORT program location parameter\n";

TEST_F(BridgeRun, DirectoryWithoutARouteEndsWith101) {
  for (const char* program : kPrograms) {
    resetFake();
    configure(dir / "t", kFake.substr(0, kFake.size() - 4));  // ".exe" completed by the rule
    // None of these may count as a route: LOCPO has no address, POC is reached by SMTP, and POD
    // spells dorvan in lower case, so a comparison that ignored case would find a route here.
    std::ofstream(dir / "f" / "1.out")
        << "name: LOCPO\naddr: \nname: POC\naddr: SMTP: c@c.example\n"
        << "name: POD\naddr: dorvan: lower@case\n";
    const RunResult r = gateway(program);
    EXPECT_EQ(r.exitCode, 101) << program;
    EXPECT_NE(log().find("**ERROR**-> No dorvaning Post Office configured in directory\n"),
              std::string::npos);
    const std::string calls = readFile(dir / "f" / "calls.log");
    // The fake logs only the file name of its program, without the directory. The check stops
    // after "exp", leaving the digits of the temporary name open.
    EXPECT_EQ(calls.rfind("fake_utility.exe LOCPO lpw /po @" + (dir / "t").string() + "/exp", 0),
              0u)
        << calls;
    EXPECT_NE(calls.find(" DIRECTORY/P NAME/1\n"), std::string::npos) << calls;
    // The password does reach the utility's command line, as the check above shows, but it must
    // not appear in the gateway's own log.
    EXPECT_EQ(log().find("lpw"), std::string::npos);
    // Removed after each run so that a line found in the log can only come from the latest one.
    fs::remove(dir / "gw.log");
  }
}

TEST_F(BridgeRun, LongCommandLineFailsUnderDosOnly) {
  // tempDir of about 100 characters: the directory export's command tail
  // (" LOCPO lpw /po @<tempDir>/expN DIRECTORY/P NAME/1") passes 125.
  const fs::path longTemp = dir / std::string(90, 'd');
  for (const char* program : kPrograms) {
    resetFake();
    configure(longTemp, kFake);
    std::ofstream(dir / "f" / "1.out") << "name: POB\naddr: DORVAN: b@pob.example\n";
    const RunResult r = gateway(program);
    if (std::string(program) == "PMDORVAN") {
      EXPECT_EQ(r.exitCode, 255);
      EXPECT_NE(r.out.find(kLocation), std::string::npos) << r.out;
      // The limit that failed, then the usual line.
      const std::string tail =
          " LOCPO lpw /po @" + (longTemp / "exp0").string() + " DIRECTORY/P NAME/1";
      // The fixed words, the 90 letters and the file name come to 131 characters before the length
      // of dir is added, so the limit is passed whatever dir is. The name is exp0 because the
      // counter starts at 0 in each new process and the directory is still empty.
      EXPECT_NE(log().find("**ERROR**-> dvRunProgram-> Command line of " + kFake + " is " +
                           std::to_string(tail.size()) +
                           " characters, over the limit of 125 of PMDORVAN; PMDORVN2 has none\n"
                           "**ERROR**-> dvCreateTATF-> Failed to spawn EXPORT.  Error:-1\n"),
                std::string::npos)
          << log();
      // No call was recorded, so the length is checked before the utility is started.
      EXPECT_FALSE(fs::exists(dir / "f" / "calls.log"));
    } else {
      // The same configuration succeeds here, which shows that the length alone made the other
      // program fail.
      EXPECT_EQ(r.exitCode, 0) << r.out << log();
      EXPECT_NE(readFile(dir / "f" / "calls.log").find(" DIRECTORY/P NAME/1\n"), std::string::npos);
    }
    fs::remove(dir / "gw.log");
  }
}

TEST_F(BridgeRun, UtilityThatIsNotThereEndsWith255) {
  fs::create_directory(dir / "adir");
  fs::create_directory(dir / "dir.exe");
  // A file made by ofstream gets no execute permission, which is what this case needs; the script
  // line in it is never run.
  std::ofstream(dir / "plain.exe") << "#!/bin/sh\n";
  // The configured path, and the file the log names with its reason.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "nothere", (dir / "nothere.exe").string() + " does not exist"},
      {dir / "adir", (dir / "adir.exe").string() + " does not exist"},
      {dir / "dir.exe", (dir / "dir.exe").string() + " is not a regular file"},
      {dir / "plain.exe", (dir / "plain.exe").string() + " is not executable"},
  };
  for (const char* program : kPrograms) {
    for (const auto& [p, why] : cases) {
      configure(dir / "t", p.string());
      const RunResult r = gateway(program);
      // The -1 in the log line and this 255 are the same value when cut to eight bits.
      EXPECT_EQ(r.exitCode, 255) << program << " " << p;
      EXPECT_NE(r.out.find(kLocation), std::string::npos) << r.out;
      // Both lines are searched as one string, so the reason must come directly before the spawn
      // failure.
      EXPECT_NE(log().find("**ERROR**-> dvRunProgram-> Program file " + why +
                           "\n**ERROR**-> dvCreateTATF-> Failed to spawn EXPORT.  Error:-1\n"),
                std::string::npos)
          << program << "\n"
          << log();
      // The log has a tab before "parameter" where the console text in kLocation has a space.
      EXPECT_NE(log().find("**ERROR**-> Please check EXPORT/IMPORT program location\tparameter\n"),
                std::string::npos);
      fs::remove(dir / "gw.log");
    }
  }
}

TEST_F(BridgeRun, DirectoryExportFailurePassesItsCodeOn) {
  struct Case {
    const char* file;
    const char* content;
    int exitCode;
    const char* console;
  } cases[] = {
      {"1.rc", "3", 3, "**** Fatal Error: Mailbox name is not present or is not correct\n"},
      {"1.rc", "2", 2, "**** Fatal Error: Undeliverable messages or updates, or Esc typed\n"},
      {"1.rc", "6", 6, "**** parameter is not present in the directory\n"},
      {"1.nofile", "", 101, "**** Fatal Error: Please check error condition in log file\n"},
  };
  for (const char* program : kPrograms) {
    for (const Case& c : cases) {
      // Needed for each case, since a "1.rc" left by the case before would still set the exit
      // code.
      resetFake();
      configure(dir / "t", kFake);
      // For "1.nofile" the empty content is enough, as the fake tests only that the file exists.
      // It then deletes the answer file and exits with 0, so the 101 comes from the gateway, while
      // the "1.rc" codes pass through unchanged.
      std::ofstream(dir / "f" / c.file) << c.content;
      const RunResult r = gateway(program);
      EXPECT_EQ(r.exitCode, c.exitCode) << program << " " << c.file << c.content;
      EXPECT_NE(r.out.find(c.console), std::string::npos) << r.out;
    }
    // An EXPORT killed by a signal never passes for success.
    resetFake();
    // The fake reads the 9 as the signal to raise on itself, and dies before it writes any answer
    // file. The configuration of the last case still applies.
    std::ofstream(dir / "f" / "1.signal") << "9";
    const RunResult r = gateway(program);
    EXPECT_NE(r.exitCode, 0) << program;
    // The expected number is 521: 2 in the high byte, 512, plus signal 9 in the low byte.
    EXPECT_NE(log().find("dvCreateTATF-> Failed to spawn EXPORT.  Error:" +
                         std::to_string((2 << 8) | 9) + "\n"),
              std::string::npos)
        << log();
  }
}

TEST_F(BridgeRun, RealPostOffice) {
  const std::string poadmin = kBin + "/poadmin";
  const std::string po = (dir / "po").string();
  // Puts the program in front, so words[1] is the subcommand shown on failure. A failed ASSERT_EQ
  // returns from the lambda only, and the test carries on.
  auto admin = [&](std::vector<std::string> words) {
    words.insert(words.begin(), poadmin);
    ASSERT_EQ(
        testsupport::runProgram(words, testsupport::childEnvironment(), dir / "admin.out").exitCode,
        0)
        << words[1];
  };
  // The name and password must match the locPOname set in configure and the "lpw" that gateway
  // passes.
  admin({"create", po, "LOCPO", "lpw"});
  admin({"addpo", po, "POC", "SMTP: c@c.example"});
  for (const char* program : kPrograms) {
    // Only a post office off the route: no table.
    configure(dir / "t", kBin + "/EXPORT", po);
    // A 101 rather than 255 also shows that EXPORT was found and started from a path without
    // ".exe".
    EXPECT_EQ(gateway(program).exitCode, 101) << program;
    EXPECT_NE(log().find("**ERROR**-> No dorvaning Post Office configured in directory\n"),
              std::string::npos);
    fs::remove(dir / "gw.log");
  }
  // Added only after the first loop, which needs a directory with no route. POC stays in place, so
  // the table is now built from a mixed directory.
  admin({"addpo", po, "POB", "DORVAN: dorvanb@pob.example"});
  admin({"addpo", po, "POD", "via DORVAN net: d@pod.example"});
  for (const char* program : kPrograms) {
    configure(dir / "t", kBin + "/EXPORT.exe", po);
    const RunResult r = gateway(program);
    EXPECT_EQ(r.exitCode, 0) << program << r.out << log();
    EXPECT_EQ(log().find("**ERROR**"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(dir / "t" / "TATDATA"));  // removed at the end of the run
    fs::remove(dir / "gw.log");
  }
}

}  // namespace
