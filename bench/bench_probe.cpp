// bench_probe - measuring helper of ./scripts/bench (never installed, never
// part of the tests).
//
//   bench_probe run -- PROGRAM ARGS...     one run: wall time, the program's own
//                                          CPU time (children excluded), its own
//                                          peak RSS, and its exit code
//   bench_probe starts N -- PROGRAM ARGS... median start-to-reap of N runs, in us
//   bench_probe repeat N -- PROGRAM ARGS... N runs one after another: wall time
//   bench_probe for MS -- PROGRAM ARGS...   one run in a process group of its
//                                          own, killed with it after MS ms
//   bench_probe floor out|in N DIR PASSWORD BYTES -- FLOOR_CHILD
//                                          the prescribed work of N messages of
//                                          BYTES through one flow: floor_child
//                                          started as the gateway starts its
//                                          children, the gateway's own syncs
//                                          between; wall time. Unless
//                                          BENCH_FLOOR_FILES=0, also the look
//                                          at each temporary name, the files
//                                          that the steps make the gateway read
//                                          and remove, and the inbound run's
//                                          directory export
//   bench_probe copy SRC DST               SRC copied to a new DST and fsynced:
//                                          wall time
// Installed under the name EXPORT.exe or IMPORT.exe it is a shim: it runs
// $PMD_BENCH_REAL_DIR/<its name> with its own arguments, appends the child's
// peak RSS in KiB to $PMD_BENCH_RSS_LOG and ends with the child's exit code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0] with argv, standard output to /dev/null, and standard error
// too when silent; the child's pid or -1.
pid_t start(char** argv, bool silent) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (silent) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "bench_probe: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// VmHWM of a live process in KiB (0 once it has exited).
long peakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// CPU time of a process (a zombie keeps it), children apart, in seconds: the
// scheduler's nanosecond count where there is one, else utime + stime ticks.
double ownCpuSeconds(pid_t pid) {
  {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (sched >> ns && ns >= 0) return ns / 1e9;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  double ticks = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int runOnce(char** argv) {
  auto t0 = Clock::now();
  pid_t pid = start(argv, false);
  if (pid < 0) return 1;
  long peak = 0;
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    peak = std::max(peak, peakKib(pid));
    struct timespec pause = {0, 1000000};  // 1 ms
    nanosleep(&pause, nullptr);
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ownCpuSeconds(pid);  // still a zombie: its own times, children apart
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  std::printf("wall_s=%.6f\nself_cpu_s=%.3f\nself_peak_kib=%ld\nall_peak_kib=%ld\nexit=%d\n", wall,
              cpu, peak, usage.ru_maxrss, exitCode(status));
  return 0;
}

int starts(int n, char** argv) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    pid_t pid = start(argv, true);
    if (pid < 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("median_us=%.1f\n", us[us.size() / 2]);
  return 0;
}

int repeat(int n, char** argv) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    pid_t pid = start(argv, true);
    if (pid < 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitCode(status) != 0) {
      std::fprintf(stderr, "bench_probe: %s ended with %d\n", argv[0], exitCode(status));
      return 1;
    }
  }
  std::printf("wall_s=%.6f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

// One run, killed after ms milliseconds together with every process it started.
int forMs(long ms, char** argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "bench_probe: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return 1;
  }
  auto t0 = Clock::now();
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
  ::kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("wall_s=%.6f\nexit=%d\n", std::chrono::duration<double>(Clock::now() - t0).count(),
              exitCode(status));
  return 0;
}

// This process's own CPU time so far, user and system.
double selfCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts a child as the gateway does (no shell, descriptors from 3 on
// closed) and waits for it; its exit code, or -1.
int runLikeGateway(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return exitCode(status);
}

// The gateway's own sync of one message's wrapper: written over the last
// one in place, then fdatasync.
bool syncWrapper(int fd) {
  char wrapper[512];
  std::memset(wrapper, 'w', sizeof wrapper);
  return ::pwrite(fd, wrapper, sizeof wrapper, 0) == static_cast<ssize_t>(sizeof wrapper) &&
         ::fdatasync(fd) == 0;
}

// What a file that a child wrote costs the gateway: after an export the query
// of its size (looked), with read its content read whole, with remove its
// removal.
bool takeFile(const std::string& path, bool looked, bool read, bool remove) {
  struct stat st {};
  if (looked && ::stat(path.c_str(), &st) != 0) return false;
  if (read) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16384];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  return !remove || ::unlink(path.c_str()) == 0;
}

// Outbound, per message: the headings export (a check), the wrapper synced,
// the archive export (its file synced, a commit), the import of the wrapper
// (a commit); once per run the directory export and the last, empty headings
// export. Inbound, per message: the mailbox export (the attachment and the
// export file synced), the import of the attachment and the delete (a commit
// each); once per run the last, empty mailbox export.
// With files (the default; BENCH_FLOOR_FILES=0 leaves them out) the exports
// also leave what the steps make the gateway take: outbound the look at each
// temporary name before its export (the directory export's, every headings
// export's and archive's: a name not used yet), the headings export's file
// (read, removed) and the archive (removed after the import);
// inbound the export file (read, removed with the attachment after the
// import) and the delete export's empty file (removed); every last, empty
// export's file (removed); and the inbound run starts with the directory
// export and the look at its temporary name, as every run does.
int floorRun(const std::string& flow, int n, const std::string& dir, const std::string& pw,
             const std::string& bytes, const std::string& child) {
  auto call = [&](const char* mode, const std::string& size) {
    std::vector<std::string> words = {child, mode, dir, pw};
    if (!size.empty()) words.push_back(size);
    int rc = runLikeGateway(words);
    if (rc != 0) std::fprintf(stderr, "bench_probe: floor_child %s ended with %d\n", mode, rc);
    return rc == 0;
  };
  const std::string wrapped = std::to_string(std::atol(bytes.c_str()) + 600);
  int wrapperFd = ::open((dir + "/IMPFILE").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (wrapperFd < 0) return 1;
  const char* filesKnob = std::getenv("BENCH_FLOOR_FILES");
  // The files are every run's work, so they are in the floor unless
  // BENCH_FLOOR_FILES=0 asks for the bare one (starts and syncs only).
  const bool files = filesKnob == nullptr || std::strcmp(filesKnob, "0") != 0;
  // The file an export left: looked at, read, removed; one left earlier: removed.
  auto exported = [&](const char* name, bool read, bool remove) {
    return !files || takeFile(dir + "/" + name, true, read, remove);
  };
  auto remove = [&](const char* name) {
    return !files || takeFile(dir + "/" + name, false, false, true);
  };
  // The look at a temporary name before an export writes it: a name never
  // used yet, which the file system must answer is free.
  unsigned nextName = 0;
  auto freeName = [&]() {
    struct stat st {};
    return !files || (::lstat((dir + "/free" + std::to_string(nextName++)).c_str(), &st) != 0 &&
                      errno == ENOENT);
  };
  auto t0 = Clock::now();
  const double cpu0 = selfCpuSeconds();
  bool ok = true;
  if (flow == "out") {
    ok = freeName() && call("read", "");
    for (int i = 0; ok && i < n; ++i) {
      ok = (files ? freeName() && call("headings", "100") && exported("headings", true, true)
                  : call("read", "")) &&
           freeName() && syncWrapper(wrapperFd) && call("archive", wrapped) &&
           exported("archive", false, false) && call("commit", wrapped) && remove("archive");
    }
    ok = ok && (files ? freeName() && call("headings", "0") && exported("headings", false, true)
                      : call("read", ""));
  } else {
    ok = !files || (freeName() && call("read", ""));
    for (int i = 0; ok && i < n; ++i) {
      ok = call("detach", wrapped) && exported("EXPFILE", true, false) && call("commit", wrapped) &&
           remove("attachment") && remove("EXPFILE") &&
           (files ? call("delete", "512") && exported("EXPFILE", false, true)
                  : call("commit", "512"));
    }
    ok = ok && (files ? call("empty", "") && exported("EXPFILE", false, true) : call("read", ""));
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The parent's own CPU (children apart): what the gateway's self_cpu_s
  // stands beside, the same starts and syncs.
  const double cpu = selfCpuSeconds() - cpu0;
  ::close(wrapperFd);
  if (!ok) return 1;
  std::printf("wall_s=%.6f\nself_cpu_s=%.6f\n", wall, cpu);
  return 0;
}

int copyFile(const char* from, const char* to) {
  auto t0 = Clock::now();
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::fprintf(stderr, "bench_probe: cannot open %s or %s\n", from, to);
    return 1;
  }
  std::vector<char> buf(1 << 20);
  ssize_t n;
  bool ok = true;
  while (ok && (n = ::read(in, buf.data(), buf.size())) > 0) {
    ok = ::write(out, buf.data(), static_cast<std::size_t>(n)) == n;
  }
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  ok = ::close(out) == 0 && ok;
  if (!ok) return 1;
  std::printf("wall_s=%.6f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

int shim(const std::string& name, char** argv) {
  const char* dir = std::getenv("PMD_BENCH_REAL_DIR");
  const char* log = std::getenv("PMD_BENCH_RSS_LOG");
  if (dir == nullptr || log == nullptr) {
    std::fprintf(stderr, "bench_probe: shim without PMD_BENCH_REAL_DIR and PMD_BENCH_RSS_LOG\n");
    return 1;
  }
  std::string real = std::string(dir) + "/" + name;
  argv[0] = real.data();
  pid_t pid;
  if (int rc = posix_spawn(&pid, real.c_str(), nullptr, nullptr, argv, environ)) {
    std::fprintf(stderr, "bench_probe: cannot start %s: %s\n", real.c_str(), std::strerror(rc));
    return 1;
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  if (std::FILE* out = std::fopen(log, "a")) {
    std::fprintf(out, "%s %ld\n", name.c_str(), usage.ru_maxrss);
    std::fclose(out);
  }
  return exitCode(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string base = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  if (base == "EXPORT.exe" || base == "IMPORT.exe") return shim(base, argv);
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[2], "--") == 0) {
    return runOnce(argv + 3);
  }
  if (argc == 4 && std::strcmp(argv[1], "copy") == 0) return copyFile(argv[2], argv[3]);
  if (argc == 9 && std::strcmp(argv[1], "floor") == 0 && std::strcmp(argv[7], "--") == 0) {
    return floorRun(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[8]);
  }
  if (argc >= 5 && std::strcmp(argv[3], "--") == 0) {
    int n = std::atoi(argv[2]);
    if (n > 0 && std::strcmp(argv[1], "starts") == 0) return starts(n, argv + 4);
    if (n > 0 && std::strcmp(argv[1], "repeat") == 0) return repeat(n, argv + 4);
    if (n > 0 && std::strcmp(argv[1], "for") == 0) return forMs(n, argv + 4);
  }
  std::fprintf(stderr,
               "usage: bench_probe run|starts N|repeat N|for MS -- PROGRAM ARGS..., floor, copy\n");
  return 2;
}
