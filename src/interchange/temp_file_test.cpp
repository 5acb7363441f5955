// temp_file_test - where temporary names go, their form, and names passed over.
#include "interchange/temp_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "config/run_record_reset.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// A fresh tempDir at <work>/tmp, TMP unset, the log in <work>/log at level 3.
class TempFile : public ::testing::Test {
 protected:
  RunRecordReset reset_;
  void SetUp() override {
    work = testsupport::makeTempDir("/tmp/temp_file_test.");
    ASSERT_FALSE(work.empty());
    fs::create_directory(work / "tmp");
    // chooseDirectory prefers TMP to tempDir, so a TMP inherited from the shell would send the
    // names outside the work directory.
    unsetenv("TMP");
    dvConfig.tempDir = (work / "tmp").string();
    dvConfig.logStream = std::fopen((work / "log").c_str(), "w");
    dvConfig.logLevel = 3;
  }
  void TearDown() override {
    if (dvConfig.logStream != nullptr) std::fclose(dvConfig.logStream);
    unsetenv("TMP");
    fs::remove_all(work);
  }
  std::string log() { return readFile(work / "log"); }

  fs::path work;
};

// Walks the fallback order of chooseDirectory within one process. Each step changes TMP or
// tempDir, so the folder remembered from the step before no longer matches and is looked up again.
TEST_F(TempFile, TempNamesGoToTmpThenTempDir) {
  std::string name;
  ASSERT_EQ(dvCreateTempFile(&name, "exp"), dvOK);
  EXPECT_EQ(fs::path(name).parent_path(), work / "tmp");
  EXPECT_EQ(name.find("//"), std::string::npos);

  dvConfig.tempDir += "/";  // a final '/' gets no second one
  ASSERT_EQ(dvCreateTempFile(&name, "exp"), dvOK);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind(dvConfig.tempDir, 0), 0u);
  EXPECT_EQ(name.find("//"), std::string::npos);

  fs::create_directory(work / "envtmp");
  setenv("TMP", (work / "envtmp").c_str(), 1);
  ASSERT_EQ(dvCreateTempFile(&name, "impU"), dvOK);
  EXPECT_EQ(fs::path(name).parent_path(), work / "envtmp");

  setenv("TMP", (work / "gone").c_str(), 1);  // names nothing: tempDir again
  ASSERT_EQ(dvCreateTempFile(&name, "impU"), dvOK);
  EXPECT_EQ(name.rfind(dvConfig.tempDir, 0), 0u);

  unsetenv("TMP");
  dvConfig.tempDir = (work / "gone").string();  // nor does tempDir: the root
  ASSERT_EQ(dvCreateTempFile(&name, "expH"), dvOK);
  EXPECT_EQ(fs::path(name).parent_path(), fs::path("/"));
  EXPECT_NE(log().find("Created temp file name [" + name + "]\n"), std::string::npos);
}

TEST_F(TempFile, TempNamesAreFreshAndShort) {
  for (const char* prefix : {"exp", "expH", "impB"}) {
    std::string first, second;
    ASSERT_EQ(dvCreateTempFile(&first, prefix), dvOK);
    // The names differ because the counter moves on with every try, not because the first one is
    // found on disk.
    ASSERT_EQ(dvCreateTempFile(&second, prefix), dvOK);  // the first not created yet
    EXPECT_NE(first, second);
    for (const std::string& n : {first, second}) {
      const std::string base = fs::path(n).filename().string();
      EXPECT_LE(base.size(), 8u) << base;
      EXPECT_EQ(base.rfind(prefix, 0), 0u);
      EXPECT_EQ(base.find_first_not_of("0123456789", std::string(prefix).size()),
                std::string::npos);
    }
  }
  // Names left by an earlier run are passed over: occupy the next ones.
  std::string name;
  ASSERT_EQ(dvCreateTempFile(&name, "exp"), dvOK);
  const long last = std::stol(fs::path(name).filename().string().substr(3));
  std::vector<std::string> taken;
  // The counter already stands at last + 1. If last is 6, files take exp7 to exp11 and the
  // directory below takes exp12, so the first free name is exp13. A directory has to count as
  // taken just as a file does.
  for (long i = last + 1; i <= last + 5; ++i) {
    taken.push_back((work / "tmp" / ("exp" + std::to_string(i))).string());
    writeFile(taken.back(), "left over");
  }
  fs::create_directory(work / "tmp" / ("exp" + std::to_string(last + 6)));
  ASSERT_EQ(dvCreateTempFile(&name, "exp"), dvOK);
  EXPECT_FALSE(fs::exists(name));
  for (const std::string& t : taken) EXPECT_NE(name, t);
  EXPECT_EQ(readFile(taken[0]), "left over");
}

TEST_F(TempFile, TempNameThatCannotFitIsRefused) {
  // The 120 letters, a slash on each side, "exp" and one digit already make 126 characters, so
  // with the work path in front no name fits dvTEMP_NAME_MAX and the loop is not entered.
  dvConfig.tempDir = (work / std::string(120, 'd')).string();
  fs::create_directory(dvConfig.tempDir);
  std::string name = "untouched";
  EXPECT_EQ(dvCreateTempFile(&name, "exp"), dvFAILURE);
  // The buffer is assigned only on success, so a caller's old value survives a failure.
  EXPECT_EQ(name, "untouched");
  EXPECT_NE(log().find("**ERROR**-> dvCreateTempFile-> Failed to create temp file\n"),
            std::string::npos);
}

}  // namespace
