// Tests of the log routines, the exit code of a status and the clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "config/run_record_reset.h"
#include "gateway/bad_exit.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "test_support.h"

namespace {

// Points the log at a temporary file; text() reads what was written and flushed.
class LogCapture : public ::testing::Test {
 protected:
  RunRecordReset reset_;
  void SetUp() override {
    dvConfig.logStream = std::tmpfile();
    ASSERT_NE(dvConfig.logStream, nullptr);
  }
  void TearDown() override {
    if (dvConfig.logStream != nullptr && dvConfig.logStream != stderr) {
      std::fclose(dvConfig.logStream);
    }
  }
  // Reads through a second descriptor, so only flushed lines are seen.
  std::string text() {
    std::string path = "/proc/self/fd/" + std::to_string(fileno(dvConfig.logStream));
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LogCapture, LevelDecidesWhetherALineIsWritten) {
  struct Case {
    std::int8_t logLevel;
    std::int16_t level;
    bool written;
  };
  const Case cases[] = {{0, 2, false}, {1, 2, false}, {2, 2, true},   {2, 3, false},
                        {4, 4, true},  {44, 4, true}, {-1, 2, false}, {-1, -1, true}};
  for (const Case& c : cases) {
    std::rewind(dvConfig.logStream);
    ASSERT_EQ(ftruncate(fileno(dvConfig.logStream), 0), 0);
    dvConfig.logLevel = c.logLevel;
    dvLogLine(c.level, "line %d", 7);
    EXPECT_EQ(text(), c.written ? "line 7\n" : "") << int(c.logLevel) << " " << c.level;
  }
}

TEST_F(LogCapture, NewlineRuleLooksAtTheFormatOnly) {
  dvConfig.logLevel = 4;
  dvLogLine(2, "plain");
  dvLogLine(2, "ends in newline\n");
  dvLogLine(2, "arg [%s]", "has\nnewline");
  dvLogLine(2, "two\nlines");
  EXPECT_EQ(text(), "plain\nends in newline\narg [has\nnewline]\ntwo\nlines");
}

TEST_F(LogCapture, ErrorLinesHaveThePrefixAndNoLevel) {
  dvConfig.logLevel = -1;
  dvLogError("dvX-> Failed to open %s: %d", "file", 5);
  dvLogError("dvCreateTATF -> Failed to unlink %s file in tmp dir.\n", "/t/TATDATA");
  dvLogError("100%% %s", "%s%d");  // the caller's conversions apply to its arguments
  EXPECT_EQ(text(),
            "**ERROR**-> dvX-> Failed to open file: 5\n"
            "**ERROR**-> dvCreateTATF -> Failed to unlink /t/TATDATA file in tmp dir.\n"
            "**ERROR**-> 100% %s%d\n");
}

TEST(Log, UnsetStreamBecomesStandardError) {
  RunRecordReset reset;
  dvLogLine(2, "not written");
  EXPECT_EQ(dvConfig.logStream, nullptr);  // a line below the level touches nothing
  testing::internal::CaptureStderr();
  dvLogError("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "**ERROR**-> to stderr\n");
  EXPECT_EQ(dvConfig.logStream, stderr);
}

TEST(ExitCode, LowEightBitsAndNeverZeroForAFailure) {
  const std::pair<dvStatus, int> cases[] = {{0, 0},     {1, 1},    {6, 6},    {7, 7},
                                            {101, 101}, {-1, 255}, {-2, 254}, {256, 1},
                                            {265, 9},   {512, 1},  {-256, 1}};
  for (auto [status, code] : cases) EXPECT_EQ(dvExitCode(status), code) << status;
}

class Cleanup : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    dir = testsupport::makeTempDir(std::filesystem::temp_directory_path().string() +
                                   "/cleanup_test_");
    ASSERT_FALSE(dir.empty());
    dvConfig.tempDir = dir.string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    LogCapture::TearDown();
  }
  std::filesystem::path dir;
};

TEST_F(Cleanup, DeletesTatdataAndClosesTheLog) {
  std::ofstream(dir / "TATDATA") << "name: X\n";
  std::FILE* keep = std::tmpfile();  // stands in for the log, which dvCleanup closes
  std::FILE* log = dvConfig.logStream;
  dvConfig.logStream = keep;
  EXPECT_EQ(dvCleanup(), dvOK);
  EXPECT_FALSE(std::filesystem::exists(dir / "TATDATA"));
  EXPECT_EQ(dvConfig.logStream, nullptr);
  dvConfig.logStream = log;
}

TEST_F(Cleanup, MissingTatdataFailsWithOneLine) {
  dvConfig.logLevel = 2;
  EXPECT_EQ(dvCleanup(), dvFAILURE);
  EXPECT_EQ(text(), ">>>> Entry->    dvCleanup()\n**ERROR**-> dvCreateTATF -> Failed to unlink " +
                        (dir / "TATDATA").string() +
                        " file in tmp dir: No such file or directory.\n");
  EXPECT_NE(dvConfig.logStream, nullptr);  // the log stays open on failure
}

// The run journal as a later run reads it: what a killed run wrote, whole
// records only; a detached file is never ours, whatever was named so before;
// an export without its end is found; compaction keeps what still waits.
TEST(Journal, ALaterRunTakesForOursOnlyWhatTheGatewayMade) {
  namespace fs = std::filesystem;
  const fs::path dir = testsupport::makeTempDir("/tmp/journal");
  ASSERT_FALSE(dir.empty());
  const std::string lock = (dir / "RUNLOCK").string(), w = dir.string();
  for (const char* name : {"impU1", "impU2", "exp3", "att.doc", "notes.txt"})
    std::ofstream(dir / name) << "x";
  std::ofstream(lock) << "own " << w << "/impU1\n"
                      << "with " << w << "/impU1\t" << w << "/att.doc\n"
                      << "own " << w << "/impU2\n"
                      << "own " << w << "/exp3\ngone " << w << "/exp3\n"
                      << "export\nhad notes.txt\nhad impU1\nbegun\ndetached impU2\n"
                      << "detached att.doc\nexported\n"
                      << "export\nhad notes.txt\nbegun\n"
                      << "own " << w << "/torn";  // no line end: no record
  ASSERT_TRUE(dvJournalOpen(lock, w));
  EXPECT_EQ(dvJournalOwnFiles(), std::vector<std::string>{w + "/impU1"});
  EXPECT_FALSE(dvJournalIsOwn(w + "/impU2"));  // a peer's attachment of that name came later
  EXPECT_FALSE(dvJournalIsOwn(w + "/exp3"));
  EXPECT_FALSE(dvJournalIsOwn(w + "/torn"));
  EXPECT_EQ(dvJournalNoticeItems(w + "/impU1"), std::set<std::string>{w + "/att.doc"});
  std::set<std::string> had;
  ASSERT_TRUE(dvJournalKilledExport(&had));
  EXPECT_EQ(had, std::set<std::string>{"notes.txt"});
  EXPECT_EQ(dvJournalDetached(), std::vector<std::string>{});
  ASSERT_TRUE(dvJournalOwn(w + "/expH5"));  // after the torn record, which is gone
  ASSERT_TRUE(dvJournalOpen(lock, w));
  EXPECT_FALSE(dvJournalIsOwn(w + "/torn"));
  EXPECT_TRUE(dvJournalIsOwn(w + "/expH5"));

  // The recovery closes the killed export; compaction keeps impU1 and the
  // file it names, and a new run reads the same.
  ASSERT_TRUE(dvJournalExportEnd({w + "/impU2"}));
  EXPECT_FALSE(dvJournalKilledExport(&had));
  ASSERT_TRUE(dvJournalOwn(w + "/expH4"));
  EXPECT_TRUE(dvJournalIsOwn(w + "/expH4"));
  fs::remove(dir / "impU2");
  dvJournalCompact();
  ASSERT_TRUE(dvJournalOpen(lock, w));
  EXPECT_EQ(dvJournalOwnFiles(), std::vector<std::string>{w + "/impU1"});  // expH4 is not there
  EXPECT_EQ(dvJournalNoticeItems(w + "/impU1"), std::set<std::string>{w + "/att.doc"});
  EXPECT_FALSE(dvJournalKilledExport(&had));

  // Nothing waits any more: the journal is empty.
  fs::remove(dir / "impU1");
  dvJournalGone(w + "/impU1");
  dvJournalCompact();
  EXPECT_EQ(fs::file_size(lock), 0u);
  ASSERT_TRUE(dvJournalOpen(lock, w));
  EXPECT_EQ(dvJournalOwnFiles(), std::vector<std::string>{});
  fs::remove_all(dir);
}

// A removal is known at once and reaches the file with the next record or
// before a child starts; a path is ours however it is spelled.
TEST(Journal, RemovalsAndSpellingsOfAPath) {
  namespace fs = std::filesystem;
  const fs::path dir = testsupport::makeTempDir("/tmp/journal");
  ASSERT_FALSE(dir.empty());
  const std::string lock = (dir / "RUNLOCK").string(), w = dir.string();
  std::ofstream(lock).close();
  ASSERT_TRUE(dvJournalOpen(lock, w));
  struct Spelling {
    std::string recorded, asked;
  };
  const Spelling spellings[] = {
      {w + "/exp1", w + "/exp1"},        {w + "//exp2", w + "/exp2"},
      {w + "/./exp3", w + "/exp3"},      {w + "/x/../exp4", w + "/exp4"},
      {w + "/.exp5", w + "/.exp5"},      {w + "/..exp6", w + "/..exp6"},
      {w + "/exp7", w + "/sub/../exp7"}, {w + "/exp8/.", w + "/exp8/"},
  };
  for (const Spelling& s : spellings) {
    ASSERT_TRUE(dvJournalOwn(s.recorded));
    EXPECT_TRUE(dvJournalIsOwn(s.asked)) << s.recorded << " asked as " << s.asked;
  }
  EXPECT_FALSE(dvJournalIsOwn(w + "/.exp"));
  EXPECT_FALSE(dvJournalIsOwn(w + "/exp"));

  for (const std::string name : {"/exp1", "/exp2"}) dvJournalGone(w + name);
  EXPECT_FALSE(dvJournalIsOwn(w + "/exp1"));
  ASSERT_TRUE(dvJournalOwn(w + "/expH9"));  // carries the removal of exp1 and exp2
  dvJournalGone(w + "/exp3");
  dvJournalFlush();
  ASSERT_TRUE(dvJournalOpen(lock, w));  // as the next run reads it
  for (const char* name : {"/exp1", "/exp2", "/exp3"}) EXPECT_FALSE(dvJournalIsOwn(w + name));
  EXPECT_TRUE(dvJournalIsOwn(w + "/exp4"));
  EXPECT_TRUE(dvJournalIsOwn(w + "/expH9"));
  dvJournalOpen(lock + ".none", w);  // closes the journal for the tests after this one
  fs::remove_all(dir);
}

// A folder listed again through one kept descriptor reads it as it is then,
// regular files only (a link to one counts), as dvFilesIn does.
TEST(FolderListing, EachListingSeesTheFolderAsItIsThen) {
  namespace fs = std::filesystem;
  const fs::path dir = testsupport::makeTempDir("/tmp/listing");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir / "a") << "x";
  fs::create_directory(dir / "sub");
  FolderListing listing(dir.string());
  EXPECT_EQ(listing.names(), std::set<std::string>{"a"});
  std::ofstream(dir / "b") << "x";
  fs::create_symlink(dir / "a", dir / "link");
  fs::remove(dir / "a");  // the link now points at nothing
  std::ofstream(dir / "c") << "x";
  fs::create_symlink(dir / "c", dir / "toc");
  const std::set<std::string> expected = {"b", "c", "toc"};
  EXPECT_EQ(listing.names(), expected);
  EXPECT_EQ(dvFilesIn(dir.string()), expected);
  FolderListing missing((dir / "none").string());
  EXPECT_EQ(missing.names(), std::set<std::string>{});
  fs::remove_all(dir);
}

}  // namespace
