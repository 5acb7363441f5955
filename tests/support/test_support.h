// test_support - what the tests do again and again: whole files read and
// written, configuration text, fresh temporary directories, and programs
// started with their output caught in files and their exit codes taken.
//
// Header-only and free of the gateway's code, so that the post office's tests
// may use it too. Failures to start or reap a program are test failures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// readFile - the bytes of path; "" when it cannot be read.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// writeFile - replaces path by text, making the directories above it first.
inline void writeFile(const fs::path& path, const std::string& text) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// configText - the text of a configuration file: a line "name: value" for
// each pair, in their order.
inline std::string configText(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text;
  for (const auto& [name, value] : lines) text += name + ": " + value + "\n";
  return text;
}

// makeTempDir - a new directory named prefix and six random characters
// ("/tmp/br" gives /tmp/brXXXXXX); an empty path, and a test failure, when
// none can be made. Short prefixes matter: the DOS form's command tail holds
// 125 characters.
inline fs::path makeTempDir(const std::string& prefix) {
  std::string name = prefix + "XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory " << name;
    return {};
  }
  return name;
}

// childEnvironment - our environment without TMP and FAKE_UTIL_DIR (they
// steer a gateway's temporary names and the fake utility), then extra.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TMP=", 0) == 0 || entry.rfind("FAKE_UTIL_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// startChild - starts words[0] with the argument vector words and the
// environment env, standard output to the file out and standard error to the
// file err (to out as well when err is empty); with ownGroup, in a process
// group of its own (numbered by its pid) that kill(-pid, ...) reaches whole.
// Returns the child's pid, or -1 (and a test failure) when it cannot start.
inline pid_t startChild(const std::vector<std::string>& words, const std::vector<std::string>& env,
                        const fs::path& out, const fs::path& err = {}, bool ownGroup = false) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << words[0];
    return -1;
  }
  return pid;
}

// waitChild - reaps pid: its exit code, 1000 + the signal that ended it, or
// -1 when it cannot be waited for. With stopped, a child that stops itself is
// handed to stopped, then continued.
inline int waitChild(pid_t pid, const std::function<void(pid_t)>& stopped = nullptr) {
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, stopped ? WUNTRACED : 0) != pid) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!WIFSTOPPED(status)) break;
    stopped(pid);
    kill(pid, SIGCONT);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// readProcFile - the text of a file under /proc, "" when it cannot be
// read: with plain calls, since its process may end while it is read.
inline std::string readProcFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// readProcLocks - the text of /proc/locks, read several times over. The
// kernel hands it out a page a read and starts each read again by position:
// a lock that ends before the page a read has reached moves the lines after
// it back, and one of them is missed (about one read in twenty on a busy
// machine with a few pages of locks). A lock held the whole time is in at
// least one of the reads.
inline std::string readProcLocks() {
  std::string text;
  for (int i = 0; i < 6; ++i) text += readProcFile("/proc/locks");
  return text;
}

// endKeepers - kills the post office's keepers that were handed to us (a
// store's keeper outlives its programs by a few seconds, and a kill of it
// at any moment loses nothing).
inline void endKeepers() {
  const std::string parent = "PPid:\t" + std::to_string(::getpid()) + "\n";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = readProcFile(e.path() / "status");
    if (status.rfind("Name:\tpo-keeper\n", 0) == 0 && status.find(parent) != std::string::npos)
      ::kill(std::stoi(name), SIGKILL);
  }
}

// reapAll - waits for every child still running, and with
// PR_SET_CHILD_SUBREAPER set for the orphans of a killed child that were
// handed to us: what a killed gateway left running ends before the next step.
// The stores' keepers among them are ended (endKeepers).
inline void reapAll() {
  for (int round = 0;; ++round) {
    const pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r > 0) continue;
    if (round % 10 == 0) endKeepers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// lockIsFree - whether no process holds the flock on path (a gateway's
// RUNLOCK): taken and let go at once; true when there is no such file.
inline bool lockIsFree(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// waitForFreeLock - waits up to 30 s until lockIsFree(path): a killed
// gateway's utility holds the lock until it ends. False when it never came.
inline bool waitForFreeLock(const fs::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (lockIsFree(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lockIsFree(path);
}

// SmallDisk - a file system of its own, of the given size ("1m"), mounted
// at path for a test of a full disk and unmounted when it goes. When it is
// not mounted, why says what stopped it (not root, or the mount).
struct SmallDisk {
  fs::path at;
  bool mounted = false;
  std::string why;
  SmallDisk(const fs::path& path, const std::string& size, unsigned long flags = 0) : at(path) {
    if (::geteuid() != 0) {
      why = "mounting a small file system needs root";
      return;
    }
    fs::create_directories(at);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// fillDisk - fills the file system at dir until it has no room left, with a
// file "filler"; false when the file cannot be made.
inline bool fillDisk(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'x');
  for (std::size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;  // ENOSPC: smaller pieces, to the end
  }
  ::close(fd);
  return true;
}

struct RunResult {
  int exitCode = -1;
  std::string out;  // standard output (with standard error when not apart)
  std::string err;  // standard error, when caught apart
};

// runProgram - startChild and waitChild, then the caught output read back.
inline RunResult runProgram(const std::vector<std::string>& words,
                            const std::vector<std::string>& env, const fs::path& out,
                            const fs::path& err = {},
                            const std::function<void(pid_t)>& stopped = nullptr) {
  RunResult run;
  const pid_t pid = startChild(words, env, out, err);
  if (pid < 0) return run;
  run.exitCode = waitChild(pid, stopped);
  run.out = readFile(out);
  if (!err.empty()) run.err = readFile(err);
  return run;
}

}  // namespace testsupport
