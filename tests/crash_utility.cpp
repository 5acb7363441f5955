// crash_utility - stands in for EXPORT or IMPORT, runs the real one, and kills
// the gateway that started it at a chosen call: the crash tests' knife.
//
// Started under the name EXPORT.exe or IMPORT.exe (a link to this program), it
// numbers its calls in CRASH_DIR/count, appends the words of each call to
// CRASH_DIR/calls.log, and runs the program of the same name in CRASH_REAL.
// At call CRASH_KILL_AT it sends SIGKILL to its parent: before the real
// program runs when CRASH_KILL_MODE is "before", after it when "after". With
// "during", the real program itself is killed CRASH_KILL_DELAY_US
// microseconds after it starts, unless it has ended by then; with
// "during_group" its whole process group (the gateway's, when the gateway was
// started in a group of its own) is killed then. Every other call
// becomes the real program (exec, same pid), so the gateway sees its exit
// status as it is. A kill that lands is noted in CRASH_DIR/killed.
// Exit: the real program's exit code; 1 with a line on stderr on a failure.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "crash_utility: %s\n", what.c_str());
  return 1;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = env("CRASH_DIR");
  const fs::path real = env("CRASH_REAL");
  if (dir.empty() || real.empty()) return fail("CRASH_DIR and CRASH_REAL must be set");

  long n = 1;
  {
    std::ifstream in(dir / "count");
    long last = 0;
    if (in >> last) n = last + 1;
  }
  std::ofstream(dir / "count", std::ios::trunc) << n << "\n";
  const std::string name = fs::path(argv[0]).filename().string();
  {
    std::ofstream log(dir / "calls.log", std::ios::app);
    log << name;
    for (int i = 1; i < argc; ++i) log << " " << argv[i];
    log << "\n";
  }

  const bool killHere = std::to_string(n) == env("CRASH_KILL_AT");
  const std::string mode = env("CRASH_KILL_MODE");
  if (killHere && mode == "before") {
    kill(getppid(), SIGKILL);
    return 0;
  }

  const std::string program = (real / name).string();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const bool group = mode == "during_group";
  if (killHere && (mode == "during" || group)) {
    // The killer is our child, so once we have become the real program its
    // parent is the program to kill; when that has ended first, the killer
    // has been handed to another parent and kills nothing.
    const pid_t target = getpid();
    const long delay = std::atol(env("CRASH_KILL_DELAY_US"));
    pid_t killer = fork();
    if (killer < 0) return fail("cannot fork");
    if (killer == 0) {
      usleep(static_cast<useconds_t>(delay));
      if (getppid() != target) _exit(0);
      if (group) {
        // Noted first: the killer is in the group it kills.
        std::ofstream(dir / "killed") << n << "\n";
        kill(-getpgid(target), SIGKILL);
      } else if (kill(target, SIGKILL) == 0) {
        std::ofstream(dir / "killed") << n << "\n";
      }
      _exit(0);
    }
  }
  if (!(killHere && mode == "after")) {
    execv(program.c_str(), args.data());
    return fail("cannot start " + program);
  }
  pid_t child = fork();
  if (child < 0) return fail("cannot fork");
  if (child == 0) {
    execv(program.c_str(), args.data());
    std::perror("crash_utility: execv");
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (killHere && mode == "after") kill(getppid(), SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return fail("the real program ended by a signal");
}
