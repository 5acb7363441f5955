// outbound - every message queued for a remote post office leaves as a wrapper.
//
// One message at a time: dvPutOneMessage writes its wrapper into IMPFILE and
// exports it in archive form, IMPORT takes IMPFILE, then the archive is deleted.
// IMPFILE holds one wrapper at a time and is deleted at the end.
#include "flows/outbound.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/fail_count.h"
#include "flows/undelivered.h"
#include "gateway/files.h"
#include "gateway/log.h"
#include "interchange/message_record.h"
#include "interchange/temp_file.h"

dvStatus dvPutOneMessage(std::FILE* import, TATentry* entry) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvPutOneMessage()");
  std::string headingFile;
  if (dvCreateTempFile(&headingFile, "expH") != dvOK) return dvFAILURE;
  dvStatus s = dvExtractMessage(headingFile, entry, dvEXTRACT_HEADINGS);
  if (s != dvOK) {
    dvLogLine(dvLOG_TRACE, "<<<< Exit <- dvPutOneMessage(dvNO_MESSAGES)");
    return s;
  }
  std::string archive;
  if (dvWriteWrapper(import, entry, headingFile, &archive) != dvOK) return dvFAILURE;
  s = dvExtractMessage(archive, entry, dvEXTRACT_ARCHIVE);
  if (s != dvOK) {
    dvLogLine(dvLOG_TRACE, "<<<< Exit <- dvPutOneMessage(dvONE_ARCHV_MESSAGE!)");
    return s;
  }
  dvConfig.expFileName = archive;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvPutOneMessage()");
  return dvOK;
}

namespace {

// Opens IMPFILE once for the run's wrappers. It is written over in place,
// not truncated and allocated anew for every message: dvPutOneMessage cuts
// it to the wrapper's length before its sync, so it holds one message all
// the same. A write torn by a crash before that sync names no archive that
// is there (the last one was deleted after its import, the next one is not
// exported yet), and the recovery drops such an IMPFILE. IMPFILE's
// directory is synced once a run, by dvPutOneMessage before the first
// archive export: until then IMPFILE holds no wrapper that counts, so a run
// with nothing to send syncs nothing. A file left by a killed run counts as
// new, as its name may not have reached the disk either.
// The stream stays open while IMPORT reads the file: each wrapper is
// flushed and synced before the archive export, and no child inherits it.
bool openImpFile(const std::string& impPath, FileStream* imp) {
  const bool fresh = dvQueryFile(impPath) == FileState::kMissing;
  const bool opened = fresh ? imp->open(impPath, "w") : imp->open(impPath, "r+");
  dvConfig.impDirUnsynced = opened;
  dvConfig.impFileLength = opened && fresh ? 0 : -1;
  return opened;
}

// Carries the waiting messages of one entry through imp; dvOK when its
// queue is empty.
dvStatus moveEntry(TATentry* entry, const std::string& impPath, FileStream* imp) {
  for (;;) {
    // Each wrapper is written from the start of the file, in one write.
    dvStatus s = dvPutOneMessage(imp->get(), entry);
    // A damaged message left the queue for the hold box, and no archive was
    // written: IMPFILE's wrapper names none, the next one is written over it.
    if (s == dvEXIT_SET_ASIDE) continue;  // row O9
    if (s == dvNO_MESSAGES) {
      // The final pass of an entry leaves IMPFILE empty.
      if (dvConfig.impFileLength != 0 && ::ftruncate(fileno(imp->get()), 0) != 0) {
        dvLogError("dvOutboundMessages-> Failed to empty impFile: %s: %s", impPath.c_str(),
                   std::strerror(errno));
        return dvFAILURE;
      }
      dvConfig.impFileLength = 0;
      return dvOK;
    }
    if (s != dvOK) return s;

    // When the notice fails, the archive stays with IMPFILE: it is the only
    // copy of the message, and the next run's recovery imports it again.
    s = returnUndeliverable(dvImportMessages(impPath), impPath, IfNoticeFails::kFailStep);
    if (s != dvOK) {
      // A refusal is counted: after three runs in a row the recovery hands
      // the wrapper and its archive to the administrator.
      if (s == dvEXIT_INCOMPLETE)
        dvCountRefusal("out:" + dvConfig.expFileName, "dvOutboundMessages",
                       "the wrapper of " + dvConfig.expFileName);
      return s;
    }
    if (!dvUnlinkOrLog(dvConfig.expFileName, "dvOutboundMessages", "exp file")) return dvFAILURE;
  }
}

}  // namespace

dvStatus dvOutboundMessages() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvOutboundMessages()");
  const std::string impPath = dvWorkPath("IMPFILE");
  FileStream imp;
  if (dvConfig.tatHead != nullptr && !openImpFile(impPath, &imp)) {
    dvLogError("dvOutboundMessages-> Failed to open impFile: %s: %s", impPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  for (TATentry* entry = dvConfig.tatHead; entry != nullptr; entry = entry->next) {
    dvStatus s = moveEntry(entry, impPath, &imp);
    if (s != dvOK) return s;
  }
  if (!imp.close()) {
    dvLogError("dvOutboundMessages-> Failed to close impFile: %s: %s", impPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  if (!dvUnlinkOrLog(impPath, "dvOutboundMessages", "imp file")) return dvFAILURE;
  dvClearFailures("out:");
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvOutboundMessages()");
  return dvOK;
}
