// run_program - what the two process-start forms share: the choice of the
// program file, the DOS command tail, the OS/2 argument string, and the start
// (posix_spawn, no shell, no PATH search; the child is always reaped).
#include "bridge/run_program.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "config/gateway_config.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"

namespace {

int childLockFd = -1;  // set by setChildLock: the run lock, or none

// What a run learns once about its programs: the program file chosen for a
// path (kept only when that file exists), and the files found to be
// executable regular files. Installed programs do not change inside a run;
// a file removed or changed after all is refused by posix_spawn itself.
std::map<std::string, std::string> chosenFiles;
std::set<std::string> startableFiles;

// Whether text holds a blank or a tab, the two characters that split a
// command line: two scans for one character each, not a look-up in a set of
// two for every character.
bool holdsBlank(const std::string& text) {
  return text.find(' ') != std::string::npos || text.find('\t') != std::string::npos;
}

std::string joinAfterFirst(const std::vector<std::string>& arguments) {
  std::string joined;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) joined += ' ';
    joined += arguments[i];
  }
  return joined;
}

// The descriptor actions of every start: the log as standard error, the run
// lock as descriptor 3, everything above closed. They name descriptor
// numbers only, so they are built again only when one of those numbers
// changes, not for every child.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  int logFd = -1;  // what the actions were built for
  int lockFd = -1;
  SpawnActions() = default;
  ~SpawnActions() { reset(); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  void reset() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
    ready = false;
  }
  // Standard error is set first: the log may itself be descriptor 3.
  bool build(int log, int lock) {
    if (ready && log == logFd && lock == lockFd) return true;
    reset();
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    ready = true;
    logFd = log;
    lockFd = lock;
    const bool built = (log < 0 || posix_spawn_file_actions_adddup2(&actions, log, 2) == 0) &&
                       (lock < 0 || posix_spawn_file_actions_adddup2(&actions, lock, 3) == 0) &&
                       posix_spawn_file_actions_addclosefrom_np(&actions, lock < 0 ? 3 : 4) == 0;
    if (!built) reset();
    return built;
  }
};

SpawnActions spawnActions;

}  // namespace

std::string dvProgramFile(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.find('.') != std::string::npos) return path;
  if (dvFileExists(path + ".com")) return path + ".com";
  return path + ".exe";
}

std::string dvRunProgramFile(const std::string& path, bool* exists) {
  auto known = chosenFiles.find(path);
  if (known != chosenFiles.end()) {
    *exists = true;
    return known->second;
  }
  std::string file = dvProgramFile(path);
  *exists = dvFileExists(file);
  if (*exists) chosenFiles.emplace(path, file);
  return file;
}

std::size_t dosTailLength(const std::vector<std::string>& arguments) {
  std::size_t length = 1;  // the leading blank, then the words and their blanks
  for (std::size_t i = 1; i < arguments.size(); ++i)
    length += (i > 1 ? 1 : 0) + arguments[i].size();
  return length;
}

dvStatus dvDosCommandTail(const std::vector<std::string>& arguments, std::string* tail) {
  std::string text = " " + joinAfterFirst(arguments);
  if (text.size() > dvMAX_COMMAND_TAIL) return dvSPAWN_FAILED;
  *tail = text + "\r";
  return dvOK;
}

std::string dvOs2ArgString(const std::vector<std::string>& arguments) {
  std::string text = arguments.empty() ? std::string() : arguments[0];
  text += '\0';
  text += joinAfterFirst(arguments);
  text += '\0';
  text += '\0';
  return text;
}

std::vector<std::string> dvSplitWords(const std::string& line) {
  // Each word is taken whole between its blanks, not a character at a time.
  std::vector<std::string> words;
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && line[end] != ' ' && line[end] != '\t') ++end;
    words.emplace_back(line, i, end - i);
    i = end;
  }
  return words;
}

std::vector<std::string> dvCommandWords(const std::vector<std::string>& arguments) {
  // The blank that joins two arguments ends a word, so the line's words are
  // each argument's own words in turn.
  std::vector<std::string> words;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!holdsBlank(argument)) {
      if (!argument.empty()) words.push_back(argument);
      continue;
    }
    for (std::string& word : dvSplitWords(argument)) words.push_back(std::move(word));
  }
  return words;
}

void setChildLock(int fd) { childLockFd = fd; }

namespace {

// The start itself: argv (ended by a null pointer, argv[0] the file) as it stands.
dvStatus startWithArgv(const std::string& file, char* const* argv) {
  // A missing file, a directory or one without execute permission is never
  // handed to posix_spawn: nothing may start in its place.
  // The caller's "Failed to spawn" line follows; this one names the file.
  if (startableFiles.count(file) == 0) {
    struct stat st {};
    const char* why = nullptr;
    if (::stat(file.c_str(), &st) != 0) why = "does not exist";
    else if (!S_ISREG(st.st_mode)) why = "is not a regular file";
    else if (::access(file.c_str(), X_OK) != 0) why = "is not executable";
    if (why != nullptr) {
      dvLogError("dvRunProgram-> Program file %s %s", file.c_str(), why);
      return dvSPAWN_FAILED;
    }
    startableFiles.insert(file);
  }

  // The child gets standard input and output, standard error, and the run
  // lock as descriptor 3; any work file the gateway holds open stays out of
  // it. When the log is a file, the child's standard error is that file, so
  // that a utility's own reason stands beside the gateway's line about it.
  int logFd = -1;
  if (dvConfig.logStream != nullptr && dvConfig.logStream != stderr) {
    logFd = ::fileno(dvConfig.logStream);
    if (logFd <= 2) logFd = -1;
  }
  if (!spawnActions.build(logFd, childLockFd)) return dvSPAWN_FAILED;

  // Whatever the gateway has written so far reaches its file before the child
  // runs: the console stays in order, the child reads whole files, and the
  // journal holds every removal.
  dvJournalFlush();
  std::fflush(nullptr);
  pid_t pid = 0;
  if (const int err =
          posix_spawn(&pid, file.c_str(), &spawnActions.actions, nullptr, argv, environ);
      err != 0) {
    dvLogError("dvRunProgram-> Program file %s cannot be started: %s", file.c_str(),
               std::strerror(err));
    // Gone or changed since it was found: looked up afresh next time.
    startableFiles.erase(file);
    std::erase_if(chosenFiles, [&file](const auto& known) { return known.second == file; });
    return dvSPAWN_FAILED;
  }

  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return dvSPAWN_FAILED;

  if (WIFEXITED(status)) return static_cast<dvStatus>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return static_cast<dvStatus>((dvEND_BY_SIGNAL << 8) | (WTERMSIG(status) & 0xff));
  return static_cast<dvStatus>(dvEND_BY_SIGNAL << 8);
}

// The pointers of one argument vector, kept for the run: a start builds no
// vector of its own.
std::vector<char*> argvOf;

}  // namespace

dvStatus dvStartProgram(const std::string& file, const std::vector<std::string>& words) {
  argvOf.clear();
  argvOf.push_back(const_cast<char*>(file.c_str()));
  for (const std::string& w : words) argvOf.push_back(const_cast<char*>(w.c_str()));
  argvOf.push_back(nullptr);
  return startWithArgv(file, argvOf.data());
}

dvStatus dvStartArguments(const std::string& file, const std::vector<std::string>& arguments) {
  // The usual case: no argument holds a blank, so the child's words are the
  // arguments after element 0 themselves, the empty ones left out, and
  // nothing is copied.
  argvOf.clear();
  argvOf.push_back(const_cast<char*>(file.c_str()));
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (holdsBlank(argument)) return dvStartProgram(file, dvCommandWords(arguments));
    if (!argument.empty()) argvOf.push_back(const_cast<char*>(argument.c_str()));
  }
  argvOf.push_back(nullptr);
  return startWithArgv(file, argvOf.data());
}
