// flow_run - a work directory, a configuration and a started gateway, for the
// process tests of the message flows.
//
// Each test gets a short fresh directory (the DOS form's command tail holds
// 125 characters): cfg, gw.log, the work directory w/ (tempDir) and the fake
// utility's directory fake/. EXPORT and IMPORT are links named EXPORT.exe and
// IMPORT.exe to the fake utility, so that calls.log reads like the real thing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace flowrun {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::writeFile;

inline const std::string kBin = PMD_BIN_DIR;

// Every occurrence of from in text replaced by to.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Starts program (a name in kBin or a full path) with arguments and env added
// to ours; standard output and error both go to outFile.
inline RunResult startProgram(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& env, const fs::path& outFile) {
  std::vector<std::string> words = {program.find('/') == std::string::npos ? kBin + "/" + program
                                                                           : program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return testsupport::runProgram(words, testsupport::childEnvironment(env), outFile);
}

class FlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::makeTempDir("/tmp/fl");
    ASSERT_FALSE(dir.empty());
    work = dir / "w";
    fake = dir / "fake";
    fs::create_directories(work);
    fs::create_directories(fake);
    fs::create_directories(dir / "bin");
    fs::create_symlink(kBin + "/fake_utility.exe", dir / "bin" / "EXPORT.exe");
    fs::create_symlink(kBin + "/fake_utility.exe", dir / "bin" / "IMPORT.exe");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // The configuration; EXPORT and IMPORT are the fake utility.
  void configure(bool outbound, bool inbound, const std::string& extra = "") {
    const std::string lines = testsupport::configText({
        {"tempDir", work.string()},
        {"pmdataDir", "/pm"},
        {"locPOname", "HQ"},
        {"dorvanUserName", "DUSER"},
        {"exportPgmLoc", (dir / "bin/EXPORT").string()},
        {"importPgmLoc", (dir / "bin/IMPORT.exe").string()},
        {"fromAddr", "gateway at HQ"},
        {"subjectString", "Dorvan mail"},
        {"adminAddr", "admin at HQ"},
        {"processOutbound", outbound ? "yes" : "no"},
        {"processInbound", inbound ? "yes" : "no"},
        {"logFileName", (dir / "gw.log").string()},
        {"logLevel", "2"},
    });
    writeFile(dir / "cfg", lines + extra);
  }

  // Call 1 of every run: the directory names FAR and NEAR on the route.
  void twoPostOffices() {
    answer(1, "out",
           "name: FAR\naddr: DORVAN: far@pob.example\nname: LOCAL\naddr: HQ\n"
           "name: NEAR\naddr: DORVAN: near@poc.example\n");
  }

  // The fake utility's answer for call n: <n>.<kind> (out, rc, und, nofile...).
  void answer(int n, const std::string& kind, const std::string& text) {
    writeFile(fake / (std::to_string(n) + "." + kind), text);
  }
  // A detached attachment that call n leaves beside its file.
  void attach(int n, const std::string& name, const std::string& text) {
    writeFile(fake / (std::to_string(n) + ".files") / name, text);
  }
  // Forget the calls of the last run: the next run numbers from 1 again.
  void newRun() {
    for (const auto& e : fs::directory_iterator(fake)) fs::remove_all(e.path());
  }

  // newRunInEmptyWork - a new run whose work folder starts empty (a case of a
  // table must not see what the case before it left).
  void newRunInEmptyWork() {
    newRun();
    fs::remove_all(work);
    fs::create_directories(work);
  }

  RunResult run(const std::string& program = "PMDORVAN", std::vector<std::string> env = {}) {
    env.push_back("FAKE_UTIL_DIR=" + fake.string());
    return startProgram(program, {"lpw", "dupw", (dir / "cfg").string()}, env, dir / "console");
  }

  // Texts with the test's directory shown as $D.
  std::string norm(const std::string& text) { return replaceAll(text, dir.string(), "$D"); }
  std::string calls() { return norm(readFile(fake / "calls.log")); }
  std::string got(int n) { return norm(readFile(fake / (std::to_string(n) + ".got"))); }
  bool gotExists(int n) { return fs::exists(fake / (std::to_string(n) + ".got")); }
  std::string log() { return norm(readFile(dir / "gw.log")); }
  std::string errors() {
    std::string all = log(), out;
    std::size_t at = 0;
    while ((at = all.find("**ERROR**", at)) != std::string::npos) {
      std::size_t end = all.find('\n', at);
      out += all.substr(at, end - at + 1);
      at = end;
    }
    return out;
  }
  // What a killed run left in its journal (RUNLOCK) about the files a test
  // plants in tempDir: ownRecords for the work files it made (names in
  // tempDir, or whole paths), and a finished mailbox export that detached
  // the names of detached. Only such files are taken for its own.
  void journal(const std::vector<std::string>& own, const std::vector<std::string>& detached = {},
               const std::string& more = "") {
    std::string text;
    for (const std::string& name : own)
      text += "own " + (name[0] == '/' ? name : (work / name).string()) + "\n";
    if (!detached.empty()) {
      text += "export\nbegun\n";
      for (const std::string& name : detached) text += "detached " + name + "\n";
      text += "exported\n";
    }
    writeFile(work / "RUNLOCK", text + more);
  }

  // The names left in the work directory (RUNLOCK aside).
  std::set<std::string> left() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work))
      if (e.path().filename() != "RUNLOCK") names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir, work, fake;
};

}  // namespace flowrun
