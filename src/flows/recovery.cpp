// recovery - complete what an interrupted run left in IMPFILE and EXPFILE.
//
// A left IMPFILE is imported again only while the archive that it names is
// there (the archive export runs after the wrapper is on disk, so a missing
// archive means the message is still queued or was delivered already). A
// left EXPFILE is a copy of a wrapper that is still in the mailbox: its
// attachment is imported when it is there, else EXPFILE is simply dropped.
#include "flows/recovery.h"

#include <string>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/flow_files.h"
#include "flows/undelivered.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "interchange/message_record.h"

dvStatus dvOutboundRecovery() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvOutboundRecovery()");
  const std::string impPath = dvWorkPath("IMPFILE");
  FileState state = dvQueryFile(impPath);
  if (state == FileState::kMissing) return dvOK;
  if (state == FileState::kUnknown) {
    dvLogError("dvOutboundRecovery-> Failed to locate impfile: %s", impPath.c_str());
    return dvFAILURE;
  }
  FileStream imp;
  if (!imp.open(impPath, "r")) {
    dvLogError("dvOutboundRecovery-> Failed to open impfile: %s", impPath.c_str());
    return dvFAILURE;
  }
  std::string archive;
  if (dvGetFileItem(imp.get(), &archive) != dvOK) return dvOK;  // no whole wrapper
  imp.close();

  state = archive.empty() ? FileState::kMissing : dvQueryFile(archive);
  if (state == FileState::kUnknown) {
    dvLogError("dvOutboundRecovery-> Failed to locate exp file %s", archive.c_str());
    return dvFAILURE;
  }
  if (state != FileState::kHolds) {
    // Nothing to import: the archive export never ran (or left nothing), or
    // IMPORT took the wrapper and the archive was deleted after it.
    if (state == FileState::kEmpty) dvRemoveFile(archive);
    if (!dvRemoveFile(impPath)) {
      dvLogError("dvOutboundRecovery-> Failed to unlink imp file %s", impPath.c_str());
      return dvFAILURE;
    }
    return dvOK;
  }

  dvStatus s = dvImportMessages(impPath);
  if (s == dvEXIT_UNDELIVERABLE) {
    s = dvUndeliveredMessages();
    if (s != dvOK) dvBadExit(s);
  } else if (s != dvOK) {
    return s;
  }
  if (!dvRemoveFile(archive)) {
    dvLogError("dvOutboundRecovery-> Failed to unlink exp file %s", archive.c_str());
    return dvFAILURE;
  }
  // Removed here, after the archive: with the outbound flow off, a left
  // IMPFILE would be imported again by every later run.
  if (!dvRemoveFile(impPath)) {
    dvLogError("dvOutboundRecovery-> Failed to unlink imp file %s", impPath.c_str());
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvOutboundRecovery()");
  return dvOK;
}

dvStatus dvInboundRecovery() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvInboundRecovery()");
  const std::string expPath = dvWorkPath("EXPFILE");
  switch (dvQueryFile(expPath)) {
    case FileState::kMissing:
      return dvOK;
    case FileState::kUnknown:
      dvLogError("dvInboundRecovery-> Failed to locate expfile: %s", expPath.c_str());
      return dvFAILURE;
    case FileState::kEmpty:
      dvRemoveFile(expPath);
      return dvOK;
    case FileState::kHolds:
      break;
  }
  FileStream exp;
  if (!exp.open(expPath, "r")) {
    dvLogError("dvInboundRecovery-> Failed to open expfile: %s", expPath.c_str());
    return dvFAILURE;
  }
  std::string name;
  if (dvGetFileItem(exp.get(), &name) != dvOK) return dvOK;  // no wrapper: the flow truncates it
  if (!dvPlainFileName(name)) {
    dvLogError("dvInboundRecovery-> File item [%s] is not a plain file name in tempDir",
               name.c_str());
    exp.close();
    dvRemoveFile(expPath);
    return dvFAILURE;
  }
  const std::string attachment = dvWorkPath(name);
  FileState state = dvQueryFile(attachment);
  if (state == FileState::kUnknown) {
    dvLogError("dvInboundRecovery-> Failed to locate attachment %s", attachment.c_str());
    return dvFAILURE;
  }
  if (state == FileState::kMissing) {
    // Imported and removed already, or never detached: the wrapper is still
    // in the mailbox and the inbound flow takes it again.
    exp.close();
    if (!dvRemoveFile(expPath)) {
      dvLogError("dvInboundRecovery-> Failed to unlink exp file %s", expPath.c_str());
      return dvFAILURE;
    }
    return dvOK;
  }

  dvStatus s = dvImportMessages(attachment);
  if (s == dvEXIT_UNDELIVERABLE) {
    s = dvUndeliveredMessages();
    if (s != dvOK) {
      exp.close();
      dvBadExit(s);
    }
  } else if (s != dvOK) {
    return s;
  }
  exp.close();
  if (!dvRemoveFile(attachment)) {
    dvLogError("dvInboundRecovery-> Failed to unlink attachment %s", attachment.c_str());
  }
  if (!dvRemoveFile(expPath)) {
    dvLogError("dvInboundRecovery-> Failed to unlink exp file %s", expPath.c_str());
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundRecovery()");
  return dvOK;
}
