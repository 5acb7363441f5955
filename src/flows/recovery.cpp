// recovery - complete what an interrupted run left in IMPFILE and EXPFILE.
//
// A left IMPFILE is imported again only while the archive that it names is
// there (the archive export runs after the wrapper is on disk, so a missing
// archive means the message is still queued or was delivered already). A
// left EXPFILE is a copy of a wrapper that is still in the mailbox: its
// attachment is imported when it is there, else EXPFILE is simply dropped.
#include "flows/recovery.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/flow_files.h"
#include "flows/undelivered.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "interchange/message_record.h"

namespace {

// Whether name is prefix and digits alone, as the temporary-name maker makes it.
bool isTempName(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Removes from tempDir the temporary files that a killed run left and that
// never hold the only copy of any mail: heading exports (the message is still
// queued), and the misdirected-message notices and copies (the message is
// still in the mailbox until their last step, and is answered again). The
// archives ("exp") and the undeliverable notices ("impU", kept for the
// operator when IMPORT refused them) stay. Only tempDir is swept, never TMP,
// which other programs may share.
void removeLeftTempFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dvConfig.tempDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec)) continue;
    if (isTempName(name, "expH") || isTempName(name, "impB") || isTempName(name, "expB"))
      dvRemoveFile(entry.path().string());
  }
}

// Whether path can be an archive that dvPutOneMessage named: "exp" and digits
// in tempDir or in TMP. IMPFILE is read back from tempDir, where a detached
// attachment could have been written under that name; such a file must not
// make the gateway import or delete a file of its choosing.
bool isOwnArchive(const std::string& path) {
  auto directory = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return std::filesystem::path(dir).lexically_normal().string();
  };
  std::filesystem::path file(path);
  if (!isTempName(file.filename().string(), "exp")) return false;
  const std::string home = directory(file.parent_path().string());
  const char* tmp = std::getenv("TMP");
  return (!dvConfig.tempDir.empty() && home == directory(dvConfig.tempDir)) ||
         (tmp != nullptr && *tmp != '\0' && home == directory(tmp));
}

}  // namespace

dvStatus dvOutboundRecovery() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvOutboundRecovery()");
  removeLeftTempFiles();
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

  if (!archive.empty() && !isOwnArchive(archive)) {
    dvLogError("dvOutboundRecovery-> impfile %s names no archive of this gateway: %s",
               impPath.c_str(), archive.c_str());
    return dvFAILURE;
  }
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
