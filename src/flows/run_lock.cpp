// run_lock - an exclusive flock on tempDir/RUNLOCK, held until the process
// ends and, after that, for as long as a utility that it started still runs.
//
// Two runs (an operator and a scheduler) would share IMPFILE, EXPFILE and
// TATDATA. The lock file is never deleted: removing a locked file would let a
// third run lock a new file of the same name while the second still runs.
#include "flows/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bridge/run_program.h"
#include "config/gateway_config.h"
#include "gateway/journal.h"
#include "gateway/log.h"

dvStatus dvLockRun() {
  static int lockFd = -1;  // open, and so locked, until the process ends
  if (lockFd >= 0) return dvOK;
  const std::string path = dvWorkPath("RUNLOCK");
  // Every child gets this descriptor as its descriptor 3 (its other
  // descriptors above 2 are closed): the lock belongs to the open file, so a
  // utility that outlives a killed gateway keeps it, and no new run starts
  // recovering while that utility still writes a work file. Not
  // close-on-exec: a dup2 onto itself (the lock may be descriptor 3) would
  // leave that flag standing.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    dvLogError("dvLockRun-> Failed to open lock file %s: %s", path.c_str(), std::strerror(errno));
    return dvFAILURE;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      dvLogError("dvLockRun-> Another run holds the lock file %s", path.c_str());
    } else {
      dvLogError("dvLockRun-> Failed to lock %s: %s", path.c_str(), std::strerror(err));
    }
    return dvFAILURE;
  }
  // The lock file also holds the run journal, which only the lock's holder
  // reads and writes.
  if (!dvJournalOpen(path, dvConfig.tempDir)) {
    dvLogError("dvLockRun-> Failed to read the run journal %s: %s", path.c_str(),
               std::strerror(errno));
    ::close(fd);
    return dvFAILURE;
  }
  lockFd = fd;
  setChildLock(fd);
  return dvOK;
}
