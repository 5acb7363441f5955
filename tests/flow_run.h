// flow_run - a work directory, a configuration and a started gateway, for the
// process tests of the message flows.
//
// Each test gets a short fresh directory (the DOS form's command tail holds
// 125 characters): cfg, gw.log, the work directory w/ (tempDir) and the fake
// utility's directory fake/. EXPORT and IMPORT are links named EXPORT.exe and
// IMPORT.exe to the fake utility, so that calls.log reads like the real thing.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace flowrun {

namespace fs = std::filesystem;

inline const std::string kBin = PMD_BIN_DIR;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every occurrence of from in text replaced by to.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Starts program (a name in kBin or a full path) with arguments and env.
inline RunResult startProgram(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& env, const fs::path& outFile) {
  std::string path = program.find('/') == std::string::npos ? kBin + "/" + program : program;
  std::vector<std::string> words = {path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("TMP=", 0) == 0 || entry.rfind("FAKE_UTIL_DIR=", 0) == 0) continue;
    envCopy.push_back(entry);
  }
  envCopy.insert(envCopy.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  run.out = readFile(outFile);
  return run;
}

class FlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    dir = fs::path("/tmp") / ("fl" + std::to_string(getpid()) + "_" + std::to_string(++serial));
    fs::remove_all(dir);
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
    writeFile(dir / "cfg", "tempDir: " + work.string() + "\npmdataDir: /pm\nlocPOname: HQ\n" +
                               "dorvanUserName: DUSER\nexportPgmLoc: " + (dir / "bin/EXPORT").string() +
                               "\nimportPgmLoc: " + (dir / "bin/IMPORT.exe").string() +
                               "\nfromAddr: gateway at HQ\nsubjectString: Dorvan mail\n" +
                               "adminAddr: admin at HQ\nprocessOutbound: " + (outbound ? "yes" : "no") +
                               "\nprocessInbound: " + (inbound ? "yes" : "no") +
                               "\nlogFileName: " + (dir / "gw.log").string() + "\nlogLevel: 2\n" + extra);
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
