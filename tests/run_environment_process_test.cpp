// Process tests of what a run gives its files and its utilities: owner-only
// modes for every work file and every file a utility writes, and the
// utilities' standard error in the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "flow_run.h"

namespace {

using namespace flowrun;

class RunEnvironment : public FlowRun {};

// Those of the files whose mode lets other accounts in.
std::string openToOthers(const std::vector<fs::path>& files) {
  std::string found;
  for (const fs::path& file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      found += file.string() + " is missing\n";
    } else if ((st.st_mode & 077) != 0) {
      found += file.string() + "\n";
    }
  }
  return found;
}

TEST_F(RunEnvironment, WorkFilesAndWhatUtilitiesWriteAreOwnerOnly) {
  // Killed at the IMPORT of its first wrapper, a run leaves TATDATA, IMPFILE
  // and the archive that the utility wrote; the caller's umask lets all read.
  const mode_t before = ::umask(022);
  configure(true, false);
  twoPostOffices();
  answer(2, "out", "message: \nfrom: ann at HQ\nto: bob at FAR\nsubject: s\nPriority: P\n");
  answer(3, "out", "ARCHIVE\n");
  answer(4, "kill", "");
  RunResult r = run();
  ::umask(before);
  ASSERT_EQ(r.exitCode, 1000 + SIGKILL) << r.out << log();
  ASSERT_TRUE(testsupport::waitForFreeLock(work / "RUNLOCK"));
  EXPECT_EQ(left(), (std::set<std::string>{"IMPFILE", "TATDATA", "exp2"}));
  // The work files, the log, and what the utility wrote: the archive, its
  // call log and the copy of the file it was handed.
  EXPECT_EQ(openToOthers({work / "IMPFILE", work / "TATDATA", work / "exp2", work / "RUNLOCK",
                          dir / "gw.log", fake / "calls.log", fake / "count", fake / "4.got"}),
            "");
}

TEST_F(RunEnvironment, UtilityReasonStandsInTheLogBesideTheFailure) {
  for (const char* program : {"PMDORVAN", "PMDORVN2"}) {
    newRun();
    fs::remove(dir / "gw.log");
    fs::remove_all(work);
    fs::create_directories(work);
    configure(true, false, "logLevel: 1\n");
    twoPostOffices();
    answer(2, "out", "message: \nfrom: ann at HQ\nsubject: s\nPriority: P\n");
    answer(3, "out", "ARCHIVE\n");
    answer(4, "say", "IMPORT: disk full while writing the store\n");
    answer(4, "rc", "1");
    RunResult r = run(program);
    EXPECT_EQ(r.exitCode, 1) << program;
    EXPECT_NE(log().find("IMPORT: disk full while writing the store\n"
                         "**ERROR**-> dvImportMessages-> Failed to spawn IMPORT.  Error: 1\n"),
              std::string::npos)
        << program << log();
    EXPECT_EQ(r.out.find("disk full"), std::string::npos) << program;
  }
}

}  // namespace
