// po_store_keeper - a store that stays warm between the programs of a run.
//
// Each program of the post office opens the store afresh. The first one
// that finds the store's shared-memory index in use by nobody else (its
// "-shm" file: the WAL's page index) throws it away and rebuilds it from
// every frame of the WAL. The keeper is a process of its own that holds one
// idle, read-only connection on the store, so that the index stays valid
// between one program and the next.
//
// The first program that opens a store with no keeper alive starts one and
// goes on at once (it waits for the short-lived middle process of a double
// fork, never for the keeper). The keeper:
//  - is a fresh start of the same program file (/proc/self/exe) that runs
//    keepStore from a constructor before main: no state of the opener's
//    engine, no descriptor (the gateway's run lock, its pipes), no signal
//    handler or mask of the opener, a session of its own, /dev/null for its
//    standard streams;
//  - holds an exclusive flock on the store's directory, so a second keeper
//    started in a race ends at once, and an opener sees one alive with a
//    shared one that fails;
//  - joins only a store that another program holds at that moment (locks on
//    its "-shm" file), so it does not rebuild an index nobody uses; its
//    engine opens no file with create, so a store removed while it starts
//    stays removed;
//  - never holds a transaction or a lock that a program waits on, and never
//    checkpoints (read-only, no checkpoint on close): a kill at any moment
//    is what a kill of any reader is;
//  - ends kKeeperIdleMs after the last open of the database (inotify sees
//    every open, on the store's folder until it joins, then on the database
//    alone, and the keeper looks at them every kJoinedStepMs rather than
//    being woken by each), and within that step when the database or its
//    folder is removed, moved or replaced.
// PO_KEEPER=off in an opener's environment starts none (a cold start).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "po_store_int.h"

namespace {

constexpr int kKeeperIdleMs = 3000;
// After an open while the keeper has not joined yet, it looks for the
// opener's hold on the index every kJoinStepMs for kJoinWindowMs; after an
// open of the index itself, at once and then every kSpinStepUs for
// kSpinSteps (a short program holds it for a millisecond or two).
constexpr int kJoinStepMs = 1;
constexpr int kJoinWindowMs = 100;
constexpr int kSpinStepUs = 100;
constexpr int kSpinSteps = 20;
// A keeper that has joined looks at its events every kJoinedStepMs instead
// of waiting on them: an event that wakes a waiting keeper costs each
// opener the wake-up (about 20 us of its own time, four opens a program).
constexpr int kJoinedStepMs = 200;

// The marker of a keeper's start: the store's directory.
constexpr const char* kKeeperEnv = "PO_KEEPER_STORE";

long long nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The database still lies at its path as the file the keeper started on.
bool storeThere(const std::string& db, const struct stat& was) {
  struct stat st {};
  return ::stat(db.c_str(), &st) == 0 && sameFile(st, was) && st.st_nlink > 0;
}

struct Keeper {
  std::string dir, db, shm;
  struct stat dbStat {};
  int dirFd = -1;
  int shmFd = -1;  // never closed once the engine has the index: a close drops its locks
  sqlite3* conn = nullptr;
};

// Another program holds the index now: some lock on the "-shm" file (every
// connection holds one for as long as it is open), and the WAL is there.
// The index is opened without create, so a store being removed is not
// given its files again (the engine opens both with create).
bool indexHeld(Keeper* k) {
  struct stat onDisk {
  }, held{};
  if (::stat(k->shm.c_str(), &onDisk) != 0 || ::access((k->db + "-wal").c_str(), F_OK) != 0)
    return false;
  if (k->shmFd >= 0 && (::fstat(k->shmFd, &held) != 0 || !sameFile(onDisk, held))) {
    ::close(k->shmFd);  // no connection yet: no lock of ours to lose
    k->shmFd = -1;
  }
  if (k->shmFd < 0) k->shmFd = ::open(k->shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (k->shmFd < 0) return false;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  return ::fcntl(k->shmFd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}

enum class Join { no, yes, gone };

// The engine's own opens in this process: never with create, so that the
// keeper makes no file (a WAL or index gone is a store gone or going).
int openNoCreate(const char* path, int flags, int mode) {
  return ::open(path, flags & ~O_CREAT, mode);
}

// One read on a connection of its own maps the index and takes the engine's
// shared hold on it; the read ends at once and the connection stays.
Join join(Keeper* k) {
  if (!indexHeld(k)) return Join::no;
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(k->db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(conn, 100);
    rc = sqlite3_exec(conn, "PRAGMA user_version", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(conn);
    return storeThere(k->db, k->dbStat) ? Join::no : Join::gone;
  }
  k->conn = conn;
  // The engine opens the index with "create": it must have found the file
  // that was checked above, or the store went meanwhile (and the keeper
  // goes too).
  struct stat onDisk {
  }, held{};
  bool same = storeThere(k->db, k->dbStat) && ::stat(k->shm.c_str(), &onDisk) == 0 &&
              ::fstat(k->shmFd, &held) == 0 && sameFile(onDisk, held);
  return same ? Join::yes : Join::gone;
}

struct Events {
  long long lastOpen = 0;  // of the database
  bool indexOpened = false;
  bool check = false;  // the database's name may name another file now
};

// What the events say: false when the store went (removed, moved, replaced).
bool readEvents(int in, int dbWatch, int dirWatch, Events* got) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        got->lastOpen = nowMs();
        got->indexOpened = got->check = true;
      } else if (ev->wd == dirWatch) {
        if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) return false;
        if ((ev->mask & IN_OPEN) && ev->len > 0) {
          const std::size_t n = std::strlen(poDB_NAME);
          if (std::strcmp(ev->name, poDB_NAME) == 0) got->lastOpen = nowMs();
          if (std::strncmp(ev->name, poDB_NAME, n) == 0 && std::strcmp(ev->name + n, "-shm") == 0)
            got->indexOpened = true;
        }
      } else if (ev->wd == dbWatch) {
        if (ev->mask & IN_OPEN) got->lastOpen = nowMs();
        if (ev->mask & (IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT))
          got->check = true;
      }
    }
  }
}

// At the idle time: the lock goes first, then a last look at the events.
// An opener that saw this keeper alive opened the database before it
// looked, so its open is among them: the keeper stays for it (unless a new
// keeper took the lock meanwhile). true: stay.
bool stayAfterIdle(Keeper* k, int in, int dbWatch, int dirWatch, Events* got) {
  ::flock(k->dirFd, LOCK_UN);
  long long before = got->lastOpen;
  if (!readEvents(in, dbWatch, dirWatch, got)) return false;
  if (got->check && !storeThere(k->db, k->dbStat)) return false;
  return got->lastOpen != before && ::flock(k->dirFd, LOCK_EX | LOCK_NB) == 0;
}

// Once joined, the keeper needs only the opens of the database: the folder
// stops reporting the opens of every file in it (the WAL, the index, the
// folder itself: three events more a program), and the database's own
// watch reports them. A watch set again on a name is the same watch while
// the name is the same file; another one means the store was moved or
// replaced. false: the store went.
bool watchOpensOfDbOnly(int in, const Keeper& k, int dirWatch, int dbWatch) {
  return ::inotify_add_watch(in, k.dir.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR) ==
             dirWatch &&
         ::inotify_add_watch(
             in, k.db.c_str(),
             IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW) == dbWatch;
}

// Joins at once, or within a couple of milliseconds of an open of the
// index (its opener takes its hold right after). false: the store went.
bool tryJoin(Keeper* k, bool spin) {
  for (int step = 0;; ++step) {
    Join j = join(k);
    if (j != Join::no) return j == Join::yes;
    if (!spin || step == kSpinSteps) return true;
    timespec pause{0, kSpinStepUs * 1000L};
    ::nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void keepStore(const std::string& dir) {
  Keeper k;
  k.dir = dir;
  k.db = dir + "/" + poDB_NAME;
  k.shm = k.db + "-shm";
  k.dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (k.dirFd < 0 || ::flock(k.dirFd, LOCK_EX | LOCK_NB) != 0) _exit(0);
  if (::stat(k.db.c_str(), &k.dbStat) != 0) _exit(0);
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) _exit(0);
  // Opens of the database and of the index beside it, seen on the folder.
  int dirWatch =
      ::inotify_add_watch(in, dir.c_str(), IN_OPEN | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
  int dbWatch = ::inotify_add_watch(in, k.db.c_str(),
                                    IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
  if (dbWatch < 0 || dirWatch < 0 || !storeThere(k.db, k.dbStat)) _exit(0);
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->xSetSystemCall == nullptr ||
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(openNoCreate)) !=
          SQLITE_OK)
    _exit(0);
  Events got;
  got.lastOpen = nowMs();  // the opener that started this keeper
  got.indexOpened = true;
  bool onlyDb = false;
  for (;;) {
    if (k.conn == nullptr && !tryJoin(&k, got.indexOpened)) break;
    if (k.conn != nullptr && !onlyDb) {
      if (!watchOpensOfDbOnly(in, k, dirWatch, dbWatch)) break;
      onlyDb = true;
    }
    got.indexOpened = false;
    long long now = nowMs();
    long long left = got.lastOpen + kKeeperIdleMs - now;
    if (left <= 0) {
      if (!stayAfterIdle(&k, in, dbWatch, dirWatch, &got)) break;
      continue;
    }
    if (k.conn == nullptr && now - got.lastOpen < kJoinWindowMs && left > kJoinStepMs)
      left = kJoinStepMs;
    pollfd p{in, POLLIN, 0};
    if (k.conn != nullptr) {
      if (left > kJoinedStepMs) left = kJoinedStepMs;
      if (::poll(nullptr, 0, static_cast<int>(left)) < 0 && errno != EINTR) break;
    } else if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
    got.check = false;
    if (!readEvents(in, dbWatch, dirWatch, &got)) break;
    if (got.check && !storeThere(k.db, k.dbStat)) break;
  }
  if (k.conn != nullptr) sqlite3_close_v2(k.conn);
  _exit(0);
}

// A keeper's start: before main, in a fresh image of the program file.
__attribute__((constructor)) void keeperEntry() {
  const char* dir = std::getenv(kKeeperEnv);
  if (dir == nullptr || *dir != '/') return;
  ::prctl(PR_SET_NAME, "po-keeper", 0, 0, 0);
  if (::chdir("/") != 0) _exit(0);
  keepStore(dir);
}

// The middle process, in the opener's fork: from here on system calls only
// (the opener may have threads). A session of its own, no handlers, no
// mask, /dev/null for 0 to 2 and no other descriptor; then the keeper is
// forked and this process ends, so the keeper is nobody's child.
[[noreturn]] void detach(char* const* argv, char* const* envp) {
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) _exit(1);
  for (int fd = 0; fd < 3; ++fd) {
    if (null != fd && ::dup2(null, fd) < 0) _exit(1);
  }
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  _exit(keeper < 0 ? 1 : 0);
}

}  // namespace

void startKeeper(const std::string& dir) {
  const char* off = std::getenv("PO_KEEPER");
  if (off != nullptr && std::strcmp(off, "off") == 0) return;
  if (std::getenv(kKeeperEnv) != nullptr) return;  // a keeper starts no keeper
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // A keeper alive holds the lock; any failure but that starts none either.
  bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  if (!free) return;
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec || abs.empty()) return;
  // Everything the children need is made before the fork.
  const std::string marker = std::string(kKeeperEnv) + "=" + abs;
  std::vector<char*> envp{const_cast<char*>(marker.c_str())};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kKeeperEnv, std::strlen(kKeeperEnv)) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  char name[] = "po-keeper";
  char* argv[] = {name, nullptr};
  pid_t mid = ::fork();
  if (mid < 0) return;  // cold, as before
  if (mid == 0) detach(argv, envp.data());
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
