// Tests of the log routines, the exit code of a status and the clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/gateway_config.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "test_support.h"

namespace {

// Points the log at a temporary file; text() reads what was written and flushed.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dvConfig = GatewayConfig{};
    dvConfig.logStream = std::tmpfile();
    ASSERT_NE(dvConfig.logStream, nullptr);
  }
  void TearDown() override {
    if (dvConfig.logStream != nullptr && dvConfig.logStream != stderr) {
      std::fclose(dvConfig.logStream);
    }
    dvConfig = GatewayConfig{};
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
  dvConfig = GatewayConfig{};
  dvLogLine(2, "not written");
  EXPECT_EQ(dvConfig.logStream, nullptr);  // a line below the level touches nothing
  testing::internal::CaptureStderr();
  dvLogError("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "**ERROR**-> to stderr\n");
  EXPECT_EQ(dvConfig.logStream, stderr);
  dvConfig = GatewayConfig{};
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

}  // namespace
