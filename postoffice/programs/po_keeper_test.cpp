// po_keeper_test - the process that keeps a store warm between programs:
// what it takes from the program that starts it, how long it lives, and
// what ends it.
#include <poll.h>

#include <functional>

#include "po_test_fixture.h"

namespace {

// A store of its own, made with no keeper: the first program that opens
// it is the one that starts one.
std::string freshStore(const std::string& dir, const std::string& name) {
  const std::string po = dir + "/" + name;
  Child c = start(dir, {kAdmin, "create", po, name, "pw"}, {"PO_KEEPER=off"});
  EXPECT_EQ(reap(c), 0) << readFile(c.err);
  return po;
}

// The keeper of dir once it is there (it starts after its opener goes on).
pid_t awaitKeeper(const std::string& dir) {
  for (int i = 0; i < 300; ++i) {
    if (pid_t pid = keeperPid(dir); pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The keeper holds the store's index: the engine's read lock on the
// "-shm" file, taken by its one connection.
bool holdsIndex(pid_t pid, const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/postoffice.db-shm").c_str(), &st) != 0) return false;
  std::istringstream locks(testsupport::readProcLocks());
  const std::string suffix = ":" + std::to_string(st.st_ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string n, kind, mode, type, holder, file;
    words >> n >> kind >> mode >> type >> holder >> file;
    if (kind == "POSIX" && type == "READ" && holder == std::to_string(pid) &&
        file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// The keepers of the store in dir: processes named po-keeper that were
// started for it.
int keepersOf(const std::string& dir) {
  const std::string marker = "PO_KEEPER_STORE=" + fs::absolute(dir).lexically_normal().string();
  const std::string entry = std::string(1, '\0') + marker + '\0';
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::readProcFile(e.path() / "comm") != "po-keeper\n") continue;
    n += (std::string(1, '\0') + testsupport::readProcFile(e.path() / "environ")).find(entry) !=
         std::string::npos;
  }
  return n;
}

std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(testsupport::readProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

// A program started as the gateway starts EXPORT and IMPORT: its run lock
// as descriptor 3, its standard output a pipe that is read to its end, and
// here also a blocked and an ignored signal. The keeper it starts takes
// none of them: the lock is free, and the pipe ends, once the program has.
TEST_F(PostOffice, AKeeperTakesNothingOfTheProgramThatStartsIt) {
  const std::string po = freshStore(dir_, "warm");
  const std::string lockPath = dir_ + "/run.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(lock, 3);
    ::dup2(out[1], 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGHUP, SIG_IGN);
    const char* argv[] = {kAdmin.c_str(), "list", po.c_str(), "outbox", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  ::close(lock);
  ::close(out[1]);
  // The output ends with the program, long before the keeper does.
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  for (char buf[256];;) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the output did not end";
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "(no messages)\n");

  pid_t keeper = awaitKeeper(po);
  ASSERT_GT(keeper, 0);
  int free = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(free, LOCK_EX | LOCK_NB), 0) << "the keeper holds the run lock";
  ::close(free);
  // A session and process group of its own, nobody's child here.
  EXPECT_NE(::getsid(keeper), ::getsid(0));
  EXPECT_NE(::getpgid(keeper), ::getpgrp());
  EXPECT_NE(statusField(keeper, "PPid"), std::to_string(::getpid()));
  EXPECT_EQ(statusField(keeper, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(keeper, "SigIgn"), "0000000000000000");
  // Its descriptors: /dev/null for 0 to 2, the rest the store's own.
  const std::string fds = "/proc/" + std::to_string(keeper) + "/fd";
  for (const auto& e : fs::directory_iterator(fds)) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    const std::string to = fs::read_symlink(e.path(), ec).string();
    if (fd <= 2) {
      EXPECT_EQ(to, "/dev/null") << fd;
    } else {
      EXPECT_TRUE(to.rfind(po, 0) == 0 || to.rfind("anon_inode:", 0) == 0) << fd << " " << to;
    }
  }
  EXPECT_TRUE(keeperGone(keeper, 8000));
}

// The keeper joins a store in use and keeps its index from the next
// program on; it lives while programs open the store and ends a few seconds
// after the last; with PO_KEEPER=off none starts.
TEST_F(PostOffice, AKeeperHoldsTheIndexWhileProgramsComeAndEndsWhenIdle) {
  const std::string cold = freshStore(dir_, "cold");
  ASSERT_EQ(run({kAdmin, "list", cold, "outbox"}, {"PO_KEEPER=off"}), 0) << err_;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(keeperPid(cold), -1);

  const std::string po = freshStore(dir_, "warm");
  pid_t keeper = -1;
  bool held = false;
  for (int i = 0; i < 20 && !held; ++i) {
    ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
    keeper = awaitKeeper(po);
    held = keeper > 0 && holdsIndex(keeper, po);
  }
  ASSERT_TRUE(held) << "no keeper joined the store";
  // Programs that come every second keep it; it ends after the last.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
    EXPECT_EQ(keeperPid(po), keeper);
  }
  auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(keeperGone(keeper, 8000));
  auto lived = std::chrono::steady_clock::now() - last;
  EXPECT_GT(lived, std::chrono::milliseconds(2500));
  EXPECT_LT(lived, std::chrono::milliseconds(6000));
  EXPECT_EQ(integrity(po), "ok;");
}

// A keeper that holds the index is not woken by the programs that come: it
// looks at their opens every little while (a wake-up is the opener's cost).
TEST_F(PostOffice, ProgramsOpeningAStoreDoNotWakeItsKeeper) {
  const std::string po = freshStore(dir_, "quiet");
  pid_t keeper = -1;
  for (int i = 0; i < 20 && !(keeper > 0 && holdsIndex(keeper, po)); ++i) {
    ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
    keeper = awaitKeeper(po);
  }
  ASSERT_GT(keeper, 0);
  const int programs = 20;
  const long before = std::stol(statusField(keeper, "voluntary_ctxt_switches"));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < programs; ++i) ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
  const long woken = std::stol(statusField(keeper, "voluntary_ctxt_switches")) - before;
  // Its own look every 200 ms wakes it as well, however slowly the programs
  // run (a sanitized build on a busy machine); a keeper woken by each open
  // wakes three times or more a program.
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(woken, programs / 2 + took.count() / 200 + 1) << took.count() << " ms";
  EXPECT_EQ(keeperPid(po), keeper);
}

// A store removed, moved away or replaced ends its keeper at once; a
// removed one stays removed (the keeper makes no file in it).
TEST_F(PostOffice, AStoreRemovedMovedOrReplacedEndsItsKeeper) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> act;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& po) { fs::remove_all(po); }},
      {"moved", [](const std::string& po) { fs::rename(po, po + ".moved"); }},
      {"replaced",
       [](const std::string& po) {
         fs::copy_file(po + "/postoffice.db", po + "/copy.db");
         fs::rename(po + "/copy.db", po + "/postoffice.db");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string po = freshStore(dir_, c.what);
    pid_t keeper = -1;
    for (int i = 0; i < 20 && !(keeper > 0 && holdsIndex(keeper, po)); ++i) {
      ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
      keeper = awaitKeeper(po);
    }
    ASSERT_GT(keeper, 0);
    c.act(po);
    EXPECT_TRUE(keeperGone(keeper, 1000));
    if (std::string(c.what) == "removed") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fs::exists(po));
    }
  }
  // Removed at once after its first program, while its keeper starts.
  for (int round = 0; round < 10; ++round) {
    const std::string po = freshStore(dir_, "brief" + std::to_string(round));
    ASSERT_EQ(run({kAdmin, "list", po, "outbox"}), 0) << err_;
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    std::error_code ec;
    fs::remove_all(po, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int round = 0; round < 10; ++round) {
    EXPECT_FALSE(fs::exists(dir_ + "/brief" + std::to_string(round))) << round;
  }
}

// Programs started together: one keeper stays, the others end at once.
TEST_F(PostOffice, ProgramsStartedTogetherLeaveOneKeeper) {
  const std::string po = freshStore(dir_, "crowd");
  std::vector<Child> children;
  for (int i = 0; i < 8; ++i) {
    Child c;
    c.pid = testsupport::startChild({kAdmin, "list", po, "outbox"}, testsupport::childEnvironment(),
                                    dir_ + "/crowd" + std::to_string(i) + ".out");
    children.push_back(c);
  }
  for (const Child& c : children) EXPECT_EQ(reap(c), 0);
  pid_t keeper = awaitKeeper(po);
  ASSERT_GT(keeper, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(keepersOf(po), 1);
  fs::remove_all(po);
  EXPECT_TRUE(keeperGone(keeper, 1000));
}

}  // namespace
