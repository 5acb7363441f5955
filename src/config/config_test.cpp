// Tests of the keyword table and of the configuration reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "config/initialize.h"
#include "config/run_record_reset.h"
#include "config/symbol_table.h"
#include "gateway/log.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks the keyword table in both directions and the configuration reader that uses it. The table
// tests call dvGetNumericId, dvGetStringId and sameIgnoringCase directly; the others use a fixture
// that writes gw.cfg, passes an argument vector of its own to dvInitialize, and then compares the
// global dvConfig and the captured standard error. Several tests run the reader repeatedly in one
// fixture, so what one run leaves in dvConfig, an open log stream included, is still there when
// the next begins unless the test resets it.
TEST(SymbolTable, NumericIdIgnoresTheCaseOfAsciiLettersOnly) {
  const std::pair<const char*, std::int16_t> cases[] = {
      {"SUBJECT", 12},        {"Subject", 12},
      {"subject", 12},        {"PRIORITY", 19},
      {"TEMPDIR", 31},        {"pmdataDir", 32},
      {"dorvanUserName", 35}, {"file item", 13},
      {"MSG#", 20},           {"> ** original MESSAGE headings", 23},
      {"adminAddr", 46},      {"logLevel", 45},
      {"subject ", 99},       {"sub", 99},
      {"subjects", 99},       {"", 99},
      {"file  item", 99},     {"n\xc1me", 99},  // a byte above 127 is compared unchanged
  };
  for (auto [text, id] : cases) EXPECT_EQ(dvGetNumericId(text), id) << text;
}

TEST(SymbolTable, CaseFoldTouchesAsciiLettersOnly) {
  // '[' and '{' (0x5b and 0x7b) sit just past the letters and differ by the same bit as the two
  // cases of a letter, so a fold that merely masks that bit would wrongly match them.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"yes", "YES", true},   {"PoB", "pob", true}, {"", "", true},
      {"yes", "yes ", false}, {"@", "`", false},  // 0x40 and 0x60: one bit apart, no letters
      {"[", "{", false},      {"Á", "á", false},    {"z", "Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameIgnoringCase(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(SymbolTable, UnknownTextWritesOneErrorLine) {
  RunRecordReset reset;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dvGetNumericId("X-Mailer"), 99);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "**ERROR**-> dvGetNumericId-> Unknown symbol [X-Mailer]\n");
}

TEST(SymbolTable, StringIdOfEveryRowAndOfIdsWithoutOne) {
  // Goes from text to id and back for each row: two rows sharing a text but not an id, or an id
  // but not a text, would fail one of the checks.
  for (const SymbolEntry* row = dvSymbolTable; row->id != dvID_END; ++row) {
    EXPECT_EQ(dvGetNumericId(row->text), row->id) << row->text;
    EXPECT_STREQ(dvGetStringId(row->id), row->text);
  }
  EXPECT_EQ(dvSymbolTable[38].id, 99);
  EXPECT_STREQ(dvGetStringId(19), "Priority");
  // Id 99 has a row with empty text, while an id without a row gives a null pointer, so a caller
  // has to tell "" from null.
  EXPECT_STREQ(dvGetStringId(99), "");
  for (std::int16_t id : {3, 27, 30, 34, 36, 43, 100, 0, -1})
    EXPECT_EQ(dvGetStringId(id), nullptr) << id;
}

// A configuration file in a fresh directory, the argument vector of a run
// (writable, as the process's own is), and the log captured in a file.
class Initialize : public ::testing::Test {
 protected:
  RunRecordReset reset_;
  void SetUp() override {
    dir = testsupport::makeTempDir(fs::temp_directory_path().string() + "/config_test_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                   "_");
    ASSERT_FALSE(dir.empty());
    config = (dir / "gw.cfg").string();
  }
  // Closes a log file that dvInitialize opened. A test that closes it itself must set logStream to
  // null, or it would be closed twice; stderr belongs to the process and stays open.
  void TearDown() override {
    if (dvConfig.logStream != nullptr && dvConfig.logStream != stderr)
      std::fclose(dvConfig.logStream);
    fs::remove_all(dir);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before run
  // reads it. Binary mode keeps CR and NUL bytes as given, and each call replaces the earlier
  // text.
  void write(const std::string& text) { std::ofstream(config, std::ios::binary) << text; }

  // Runs dvInitialize on the file with these passwords; stderr is kept in err.
  dvStatus run(const std::string& pw1 = "pw1", const std::string& pw2 = "pw2") {
    // Filled anew for each run, since dvInitialize overwrites the passwords in place. argv points
    // into these strings, so a test can look for the wiping in args afterwards.
    args = {"PMDORVAN", pw1, pw2, config};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    dvStatus status = dvInitialize(argv.data());
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  std::string config;
  std::vector<std::string> args;
  std::string err;
};

TEST_F(Initialize, EmptyFileLeavesEverythingClear) {
  write("");
  // Leftovers that an empty file has to clear: a successful run starts the record over instead of
  // keeping fields the file does not name.
  dvConfig.tempDir = "stale";
  dvConfig.logLevel = -1;
  ASSERT_EQ(run("local", "dorvan"), dvOK);
  EXPECT_EQ(dvConfig.tempDir, "");
  EXPECT_EQ(dvConfig.logLevel, 0);
  EXPECT_EQ(dvConfig.flags, logCloseAtExit);
  EXPECT_EQ(dvConfig.logStream, nullptr);
  EXPECT_EQ(dvConfig.localPostOfficePassword, "local");
  EXPECT_EQ(dvConfig.dorvanUserPassword, "dorvan");
  EXPECT_EQ(err, "");
}

TEST_F(Initialize, EveryKeyFillsItsField) {
  write(
      "tempDir: /t\r\npmdataDir: /pm\nlocPOname: HQ\ndorvanUserName: DORV\n"
      "exportPgmLoc: /bin/EXPORT\nimportPgmLoc: /bin/IMPORT\nfromAddr: gw at HQ\n"
      "subjectString: Carried mail\nadminAddr: admin at HQ\nlogLevel: 1\n"
      "\n  TEMPDIR :\t/t2\n");
  ASSERT_EQ(run(), dvOK) << err;
  EXPECT_EQ(dvConfig.tempDir, "/t2");  // the last of two lines stands
  EXPECT_EQ(dvConfig.pmdataDir, "/pm");
  EXPECT_EQ(dvConfig.locPOname, "HQ");
  EXPECT_EQ(dvConfig.dorvanUserName, "DORV");
  EXPECT_EQ(dvConfig.exportPgmLoc, "/bin/EXPORT");
  EXPECT_EQ(dvConfig.importPgmLoc, "/bin/IMPORT");
  EXPECT_EQ(dvConfig.fromAddr, "gw at HQ");
  EXPECT_EQ(dvConfig.subjectString, "Carried mail");
  EXPECT_EQ(dvConfig.adminAddr, "admin at HQ");
  EXPECT_EQ(dvConfig.logLevel, 1);
  EXPECT_EQ(dvConfig.logFileName, "");
}

TEST_F(Initialize, DirectionSwitchesTurnOnlyOn) {
  struct Case {
    const char* lines;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"processOutbound: yes\n", outboundEnabled},
      {"processOutbound: YES\nprocessInbound: Yes\n", outboundEnabled | inboundEnabled},
      {"processOutbound: yes\nprocessOutbound: no\n", outboundEnabled},
      {"processInbound: no\nprocessOutbound:\n", 0},
      {"processInbound: yes \nprocessOutbound: y\n", 0},  // the value is compared whole
  };
  // dvConfig is not reset between the cases, so the fourth, which expects 0 after three that
  // turned a direction on, also shows that each run starts with both off.
  for (const Case& c : cases) {
    write(c.lines);
    ASSERT_EQ(run(), dvOK) << c.lines;
    EXPECT_EQ(dvConfig.flags & (outboundEnabled | inboundEnabled), c.flags) << c.lines;
  }
}

TEST_F(Initialize, LogLevelIsTheLowEightBitsOfALeadingNumber) {
  // The low byte is taken as signed: 300 is 256 + 44 and gives 44, 255 gives -1, and -300 gives
  // -44. Text without a leading number gives 0, and whatever follows the number is ignored.
  const std::pair<const char*, int> cases[] = {
      {"3", 3},      {"300", 44},
      {"255", -1},   {"word", 0},
      {"", 0},       {"-1", -1},
      {"+7", 7},     {"4x", 4},
      {"-", 0},      {"2 3", 2},
      {"-300", -44}, {"99999999999999999999", -1},  // 10^20 - 1; no overflow, only the low bits
  };
  for (auto [value, level] : cases) {
    write(std::string("logLevel: ") + value + "\n");
    ASSERT_EQ(run(), dvOK) << value;
    EXPECT_EQ(dvConfig.logLevel, level) << value;
  }
}

TEST_F(Initialize, LogFileOpensForAppendingAndStderrIsExact) {
  fs::path log = dir / "gw.log";
  std::ofstream(log) << "earlier run\n";
  // With logLevel on the last line, the reads of the two lines leave no trace; the one dvGetLine
  // entry expected below comes from the read that meets the end of the file.
  write("logFileName: " + log.string() + "\nlogLevel: 2\n");
  ASSERT_EQ(run(), dvOK);
  EXPECT_EQ(dvConfig.logFileName, log.string());
  ASSERT_NE(dvConfig.logStream, nullptr);
  ASSERT_NE(dvConfig.logStream, stderr);
  std::fflush(dvConfig.logStream);
  // The lines after the logLevel line follow the earlier run's text.
  EXPECT_EQ(fileText(log),
            "earlier run\n>>>> Entry->    dvGetLine()\n<<<< Exit <-    dvInitialize()\n");
  std::fclose(dvConfig.logStream);
  dvConfig.logStream = nullptr;

  write("logFileName: stderr\n");
  ASSERT_EQ(run(), dvOK);
  EXPECT_EQ(dvConfig.logStream, stderr);

  // The log name is relative, so the file STDERR is created in the working directory; moving into
  // dir lets TearDown remove it.
  fs::path before = fs::current_path();
  fs::current_path(dir);
  write("logFileName: STDERR\n");  // only the lower-case word means the stream
  ASSERT_EQ(run(), dvOK);
  fs::current_path(before);
  EXPECT_NE(dvConfig.logStream, stderr);
  EXPECT_TRUE(fs::exists(dir / "STDERR"));
}

TEST_F(Initialize, BadFilesAndLinesEndWithAnErrorLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // what standard error must hold
  };
  std::string missingLog = (dir / "no" / "such" / "log").string();
  // Each error text is compared with the whole of standard error. Id 12 is a known keyword that is
  // not a configuration one; 99 is unknown, and dvGetNumericId adds its own line only when the
  // line had a keyword to look up. The NUL cases give std::string a length, as the literal would
  // otherwise end at its first NUL.
  const Case cases[] = {
      {"message keyword", "tempDir: /t\nsubject: hello\n",
       "**ERROR**-> Unknown symbol [12] in Config file where value = hello\n"},
      {"unknown keyword", "X-Mailer: mine\n",
       "**ERROR**-> dvGetNumericId-> Unknown symbol [X-Mailer]\n"
       "**ERROR**-> Unknown symbol [99] in Config file where value = mine\n"},
      {"no colon", "tempDir /t\n",
       "**ERROR**-> Unknown symbol [99] in Config file where value = tempDir /t\n"},
      {"blanks only", "   \n", "**ERROR**-> Unknown symbol [99] in Config file where value = \n"},
      {"NUL at start", std::string("\0tempDir: /t\n", 13),
       "**ERROR**-> dvGetLine-> Failure while reading file\n"
       "**ERROR**-> dvInitialize-> Failed to read Config file: " +
           config + "\n"},
      {"NUL inside", std::string("tempDir: /t\0/x\n", 15),
       "**ERROR**-> dvGetLine-> Failure while reading file\n"
       "**ERROR**-> dvInitialize-> Failed to read Config file: " +
           config + "\n"},
      {"log cannot open", "logFileName: " + missingLog + "\n",
       "**ERROR**-> dvInitialize-> Failed to open Log file: " + missingLog +
           ": No such file or directory\n"},
      {"value of 128", "subjectString: " + std::string(128, 's') + "\n",
       "**ERROR**-> dvInitialize-> Value of subjectString longer than 127 characters\n"},
      {"long logLevel", "logLevel: " + std::string(200, '1') + "\n",
       "**ERROR**-> dvInitialize-> Value of logLevel longer than 127 characters\n"},
  };
  for (const Case& c : cases) {
    write(c.text);
    dvConfig = GatewayConfig{};
    EXPECT_EQ(run(), dvFAILURE) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(dvConfig.subjectString, "") << c.name;  // nothing cut to fit
  }
  // The log that could not be opened is not closed at exit.
  write("logFileName: " + missingLog + "\n");
  ASSERT_EQ(run(), dvFAILURE);
  // logStream is stderr after the failed open, so a close flag left on would stand for closing
  // standard error at exit.
  EXPECT_EQ(dvConfig.flags & logCloseAtExit, 0);
  EXPECT_EQ(dvConfig.logStream, stderr);
}

TEST_F(Initialize, ValueOf127IsKeptWhole) {
  std::string value(127, 'v');
  write("tempDir: " + value + "\n");
  ASSERT_EQ(run(), dvOK);
  EXPECT_EQ(dvConfig.tempDir, value);
}

TEST_F(Initialize, UnreadableConfigurationFileTouchesNothing) {
  // A directory, a FIFO without a writer (the open must not wait for one), a
  // missing file: each refused with its path, the record left as it was.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.string(), " is not a regular file"},
      {(dir / "fifo").string(), " is not a regular file"},
      {(dir / "missing.cfg").string(), ": No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    config = path;
    dvConfig = GatewayConfig{};
    // A value set beforehand tells whether a refused file got as far as clearing the record; the
    // empty password below shows that nothing was stored either.
    dvConfig.tempDir = "kept";
    EXPECT_EQ(run(), dvFAILURE);
    const std::string line = reason[0] == ':' ? "Failed to open Config file: " + path + reason
                                              : "Config file " + path + reason;
    EXPECT_EQ(err, "**ERROR**-> dvInitialize-> " + line + "\n");
    EXPECT_EQ(dvConfig.tempDir, "kept");
    EXPECT_EQ(dvConfig.localPostOfficePassword, "");
  }
}

TEST_F(Initialize, TempDirMustBeNamed) {
  // dvInitialize itself accepts all three texts; the refusal comes from checkTempDir, called after
  // it. In the third, the empty value replaces /t because the last line stands.
  for (const char* text : {"", "tempDir:\n", "tempDir: /t\ntempDir:   \n"}) {
    write(text);
    ASSERT_EQ(run(), dvOK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkTempDir("gw.cfg"), dvFAILURE) << text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "**ERROR**-> dvInitialize-> tempDir is missing or empty in Config file gw.cfg\n");
  }
  write("tempDir: /t\n");
  ASSERT_EQ(run(), dvOK);
  EXPECT_EQ(checkTempDir("gw.cfg"), dvOK);
}

TEST_F(Initialize, PasswordsAreStoredAndWipedFromTheArguments) {
  write("");
  ASSERT_EQ(run("Secret-Local", "Secret-Dorvan"), dvOK);
  EXPECT_EQ(dvConfig.localPostOfficePassword, "Secret-Local");
  EXPECT_EQ(dvConfig.dorvanUserPassword, "Secret-Dorvan");
  // strlen stops at the first NUL, so 12, the length of Secret-Local, shows that the password was
  // overwritten with as many other characters and not cut short.
  EXPECT_EQ(std::strlen(args[1].c_str()), 12u);
  EXPECT_EQ(args[1].find("Secret"), std::string::npos);
  EXPECT_EQ(args[2].find("Secret"), std::string::npos);
  EXPECT_EQ(args[3], config);  // the file name stays
}

TEST_F(Initialize, OverlongPasswordIsRefusedWithoutShowingIt) {
  write("");
  std::string longPw = "P" + std::string(127, 'q');
  // Each position is tried with the 128-character password while the other holds an acceptable
  // one. Neither is stored, and the overlong one can no longer be read in args although the run
  // was refused.
  for (int which = 1; which <= 2; ++which) {
    dvConfig = GatewayConfig{};
    EXPECT_EQ(which == 1 ? run(longPw, "ok") : run("ok", longPw), dvFAILURE);
    EXPECT_NE(err.find("password longer than 127 characters"), std::string::npos) << err;
    EXPECT_EQ(err.find("Pqqq"), std::string::npos);
    EXPECT_EQ(dvConfig.localPostOfficePassword, "");
    EXPECT_EQ(dvConfig.dorvanUserPassword, "");
    EXPECT_EQ(args[which].find("Pqqq"), std::string::npos);
  }
}

}  // namespace
