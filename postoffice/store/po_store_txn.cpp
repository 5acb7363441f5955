// po_store_txn - write transactions: their item files made durable before
// the commit and removed after it, the checkpoint after it, and commits of
// many programs made durable by one sync (poDeferSync, poGroupCommit).
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "po_base.h"
#include "po_files.h"
#include "po_store_int.h"

poTxn::~poTxn() { rollback(); }

int poTxn::begin(bool immediate) {
  if (int rc = execSql(store_, immediate ? "BEGIN IMMEDIATE" : "BEGIN")) return rc;
  open_ = true;
  dropNewFiles(store_, false);
  if (immediate && store_->itemFiles) {
    if (int rc = sweepItemFiles(store_)) return rc;
  }
  return poOK;
}

void poTxn::rollback() {
  if (!open_) return;
  sqlite3_exec(store_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
  dropNewFiles(store_, true);
}

int poTxn::commit() {
  // The new files are synced each; their names become durable here, before
  // the commit that names them (durability rule 1).
  if (!store_->newFiles.empty() && poSyncDir(itemsDir(store_)) != poOK) return poFAILED;
  // A commit of poDeferSync is not durable yet: the files its removed rows
  // named are left to a later write.
  std::vector<std::string> gone;
  if (store_->filesGone && !store_->deferSync && goneNames(store_, &gone) != poOK) return poFAILED;
  if (int rc = execSql(store_, "COMMIT")) {
    dropNewFiles(store_, false);
    return rc;
  }
  open_ = false;
  dropNewFiles(store_, false);
  // Their rows are gone for good now; gone_file keeps the names until the
  // next write, in case this program ends before it gets here (durability
  // rule 2).
  for (const std::string& name : gone) removeItemFile(store_, name);
  if (!store_->deferSync) checkpoint(store_->db);
  return poOK;
}

namespace {

int deferredWalHook(void* store, sqlite3* db, const char* name, int pages) {
  static_cast<poStore*>(store)->walPages = pages;
  return walHook(store, db, name, pages);
}

}  // namespace

int poDeferSync(poStore* store) {
  // NORMAL, not OFF: the WAL's header is still synced when the WAL starts
  // over, so that frames written over old ones can never be read as the
  // old WAL's after a crash, and checkpoints still sync.
  if (int rc = execSql(store, "PRAGMA synchronous = NORMAL")) return rc;
  store->deferSync = true;
  mapStoreReads();
  sqlite3_wal_hook(store->db, deferredWalHook, store);
  return poOK;
}

// ---- group commit ----

// Group commit. A delivery commits without waiting for the disk, then waits
// until a sync of the WAL that began after its commit has completed: one
// sync answers for every delivery that committed before it began, where
// each would otherwise wait for a sync of its own, one after the other.
//
// Two counters that the deliveries into one post office share, in a page
// of podeliver.lock: tickets handed out (one taken after each commit) and
// the highest ticket a completed sync covers. Whoever holds podeliver.sync
// syncs for all who wait; the others sleep until that sync ends (on the
// count of syncs, a futex), all of them woken at once, and one whose ticket
// it did not cover takes the lock and starts the next. A syncer that dies
// frees the lock with its death and wakes nobody: the sleepers look again
// after a few milliseconds, and one of them syncs. The counters count
// within one boot of the machine (a sync protects what the page cache
// held); a page left by an earlier boot starts them over.
struct poGroupShared {
  char boot[40];
  std::atomic<std::uint64_t> committed;
  std::atomic<std::uint64_t> durable;
  // The tickets handed out when a checkpoint last copied the whole WAL and
  // started it over: a commit up to there is in the database file, and its
  // note that the WAL was full is old.
  std::atomic<std::uint64_t> checkpointed;
  std::atomic<std::uint32_t> syncs;  // completed syncs, whatever their outcome
  // The WAL's length after a checkpoint last copied it and could not start
  // it over; 0 when it did.
  std::atomic<std::uint32_t> copiedPages;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "shared counters need lock-free atomics");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex is a plain 32-bit word");

namespace {

constexpr off_t kSharedSize = 4096;

// A WAL this long that a checkpoint could not start over while others
// delivered is started over under the delivery lock.
constexpr int kLockedCheckpointPages = 2048;

// A WAL that a checkpoint copied without starting it over is copied again
// once it has grown by this many pages (each copy is two syncs, made while
// the client waits for the answer to its next command).
constexpr std::uint32_t kCopyAgainPages = 256;

bool readBootId(char (&boot)[40]) {
  std::memset(boot, 0, sizeof boot);
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, boot, sizeof boot - 1);
  ::close(fd);
  return n >= 32;
}

// The counters, in the file of the delivery lock (not yet held); nullptr
// when they cannot be had, and the delivery then syncs alone.
poGroupShared* mapShared(int lockFd) {
  struct stat st {};
  if (::fstat(lockFd, &st) != 0) return nullptr;
  // Its page allocated, not a hole: a hole that a full disk cannot back
  // kills the program at its first write into the map.
  if (st.st_size < kSharedSize && ::posix_fallocate(lockFd, 0, kSharedSize) != 0) return nullptr;
  void* p = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, lockFd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<poGroupShared*>(p);
}

// Under the delivery lock: counters of an earlier boot start over.
void startBoot(poGroupShared* shared, const char (&boot)[40]) {
  if (shared == nullptr || std::memcmp(shared->boot, boot, sizeof boot) == 0) return;
  shared->committed.store(0);
  shared->durable.store(0);
  shared->checkpointed.store(0);
  shared->syncs.store(0);
  shared->copiedPages.store(0);
  std::memcpy(shared->boot, boot, sizeof boot);
}

// Deliveries into one post office queue on a lock of their own: the MTA
// runs several at once, and a waiter wakes the moment the lock is free,
// where the store's busy wait would sleep in steps.
int lockDeliveries(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int syncWal(const std::string& dir) {
  int fd = ::open((dir + "/" + poDB_NAME + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fdatasync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// The word changed, or ms passed: a shared futex (the page is a file's).
void sleepWhile(std::atomic<std::uint32_t>* word, std::uint32_t seen, long ms) {
  struct timespec t {};
  t.tv_nsec = ms * 1000000;
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, &t, nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// A waiter looks again after this long even when no sync ended (its syncer
// died, or is a program that wakes nobody).
constexpr long kSleepMs = 5;

// Holding podeliver.sync: one sync for every commit that took its ticket
// before it began.
int syncForAll(const std::string& dir, poGroupShared* shared) {
  std::uint64_t upTo = shared->committed.load();
  if (syncWal(dir) != 0) return poFailErrno(poFAILED, "cannot sync " + dir, errno);
  if (upTo > shared->durable.load()) shared->durable.store(upTo);
  return poOK;
}

// Durability rule 4. Returns once what this delivery committed, or saw
// committed, is durable: ticket was taken after that. poOK or poFAILED.
int waitDurable(const std::string& dir, poGroupShared* shared, std::uint64_t ticket) {
  if (shared == nullptr) {
    if (syncWal(dir) != 0) return poFailErrno(poFAILED, "cannot sync " + dir, errno);
    return poOK;
  }
  int fd = ::open((dir + "/podeliver.sync").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return poFailErrno(poFAILED, "cannot open " + dir + "/podeliver.sync", errno);
  int rc = poOK;
  while (shared->durable.load() < ticket) {
    std::uint32_t seen = shared->syncs.load();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (shared->durable.load() < ticket) rc = syncForAll(dir, shared);
      // Free before the waiters wake: one whose ticket this sync did not
      // cover takes the lock at once for the next.
      ::flock(fd, LOCK_UN);
      shared->syncs.fetch_add(1);
      wakeAll(&shared->syncs);
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      rc = poFailErrno(poFAILED, "cannot lock " + dir + "/podeliver.sync", errno);
      break;
    }
    if (shared->durable.load() < ticket) sleepWhile(&shared->syncs, seen, kSleepMs);
  }
  ::close(fd);
  return rc;
}

// The next ticket: taken after a commit, or after reading what another
// delivery committed.
std::uint64_t takeTicket(poGroupShared* shared) {
  return shared == nullptr ? 0 : shared->committed.fetch_add(1) + 1;
}

// Frees the delivery lock now: the mapped counters hold the file open, and
// a lock on it would otherwise last until the process ends.
void unlockDeliveries(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

poGroupCommit::~poGroupCommit() {
  if (fd_ >= 0) ::close(fd_);
  // A program that delivers many messages maps the counters once each.
  if (shared_ != nullptr) ::munmap(shared_, kSharedSize);
}

namespace {

// Whether this program may checkpoint now: one at a time, by a lock on a
// byte past the counters that belongs to this open file alone (gone with
// it, or with the program).
bool claimCheckpoint(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kSharedSize;
  l.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// The checkpoint of a delivery whose commit found the WAL full. Every
// delivery until the WAL starts over finds it so: one copies it, the others
// find that under way or done after their commit (checkpointed), and none
// waits for it. The WAL starts over only when no commit came since the copy
// began, which a steady stream of deliveries seldom leaves: once it is
// kLockedCheckpointPages long, the rest is copied and the WAL started over
// under the delivery lock. Meanwhile it is copied again only once it has
// grown by kCopyAgainPages since the last copy (or started over since).
// Returns whether this program checkpointed.
bool checkpointShared(poStore* store) {
  int fd = ::open((store->dir + "/podeliver.lock").c_str(), O_RDWR | O_CLOEXEC);
  poGroupShared* shared = fd >= 0 && store->ticket > 0 ? mapShared(fd) : nullptr;
  bool made = false;
  std::uint32_t pages = static_cast<std::uint32_t>(std::max(store->walPages, 0));
  if (shared == nullptr) {
    checkpointNow(store->db);
    made = true;
  } else if (std::uint32_t copied = shared->copiedPages.load();
             shared->checkpointed.load() < store->ticket &&
             (pages < copied || pages >= copied + kCopyAgainPages ||
              store->walPages >= kLockedCheckpointPages) &&
             claimCheckpoint(fd)) {
    made = true;
    std::uint64_t upTo = shared->committed.load();
    checkpointNow(store->db);
    // Started over: the commit of one page that checkpointNow makes is all
    // the WAL holds.
    bool restarted = store->walPages == 1;
    if (!restarted && store->walPages >= kLockedCheckpointPages && lockDeliveries(fd) == 0) {
      upTo = shared->committed.load();
      checkpointNow(store->db);
      restarted = store->walPages == 1;
      ::flock(fd, LOCK_UN);
    }
    if (restarted) shared->checkpointed.store(upTo);
    shared->copiedPages.store(restarted ? 0 : static_cast<std::uint32_t>(store->walPages));
  }
  if (shared != nullptr) ::munmap(shared, kSharedSize);
  if (fd >= 0) ::close(fd);
  return made;
}

}  // namespace

void poCheckpointIfFull(poStore* store) {
  if (store->db == nullptr || !takeWalFull(store->db)) return;
  if (!store->deferSync) {
    checkpointNow(store->db);
    return;
  }
  // The checkpoint leaves its connection at synchronous FULL: a store kept
  // open for more deliveries goes back to commits without a sync of their
  // own (poDeferSync), or each would sync the WAL under the delivery lock.
  if (checkpointShared(store)) execSql(store, "PRAGMA synchronous = NORMAL");
}

int poGroupCommit::lock(poStore* store) {
  store_ = store;
  dir_ = store->dir;
  const std::string lockPath = dir_ + "/podeliver.lock";
  fd_ = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) return poFailErrno(poFAILED, "cannot open " + lockPath, errno);
  char boot[40];
  shared_ = readBootId(boot) ? mapShared(fd_) : nullptr;
  // Held until the commit is written; released at once then, so that the
  // next delivery's transaction waits neither for this one's sync nor for
  // this process to close the store and exit.
  if (lockDeliveries(fd_) != 0) return poFailErrno(poFAILED, "cannot lock " + lockPath, errno);
  startBoot(shared_, boot);
  return poOK;
}

int poGroupCommit::durable() {
  std::uint64_t ticket = takeTicket(shared_);
  store_->ticket = ticket;
  unlockDeliveries(fd_);
  fd_ = -1;
  return waitDurable(dir_, shared_, ticket);
}
