// bench_probe - measuring helper of ./scripts/bench (never installed, never
// part of the tests).
//
//   bench_probe run -- PROGRAM ARGS...     one run: wall time, the program's own
//                                          CPU time (children excluded), its own
//                                          peak RSS, and its exit code
//   bench_probe starts N -- PROGRAM ARGS... median start-to-reap of N runs, in us
//   bench_probe repeat N -- PROGRAM ARGS... N runs one after another: wall time
// Installed under the name EXPORT.exe or IMPORT.exe it is a shim: it runs
// $PMD_BENCH_REAL_DIR/<its name> with its own arguments, appends the child's
// peak RSS in KiB to $PMD_BENCH_RSS_LOG and ends with the child's exit code.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// utime + stime of a process (a zombie keeps them), in seconds.
double ownCpuSeconds(pid_t pid) {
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
  std::printf("wall_s=%.6f\nself_cpu_s=%.3f\nself_peak_kib=%ld\nall_peak_kib=%ld\nexit=%d\n",
              wall, cpu, peak, usage.ru_maxrss, exitCode(status));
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
  if (argc >= 5 && std::strcmp(argv[3], "--") == 0) {
    int n = std::atoi(argv[2]);
    if (n > 0 && std::strcmp(argv[1], "starts") == 0) return starts(n, argv + 4);
    if (n > 0 && std::strcmp(argv[1], "repeat") == 0) return repeat(n, argv + 4);
  }
  std::fprintf(stderr, "usage: bench_probe run|starts N|repeat N -- PROGRAM ARGS...\n");
  return 2;
}
