// inbound - unpack the wrappers that peer gateways sent to the Dorvan-user.
//
// One message at a time through EXPFILE: export it with its attachment
// detached, import the attachment (the carried message), remove the
// attachment and EXPFILE, then delete the wrapper from the mailbox. A message
// without original_from goes back to its sender (misdirected).
#include "flows/inbound.h"

#include <set>
#include <string>
#include <vector>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/flow_files.h"
#include "flows/misdirected.h"
#include "flows/undelivered.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "interchange/message_record.h"

namespace {

enum class Next { kExportAgain, kReturn };

// The files that one mailbox export detached into tempDir: those that are new
// after it. Taken from the directory, not from the file item lines, which a
// text line could imitate.
std::vector<std::string> detachedBy(const std::set<std::string>& before) {
  std::vector<std::string> paths;
  for (const std::string& name : dvFilesIn(dvConfig.tempDir))
    if (name != "EXPFILE" && before.count(name) == 0) paths.push_back(dvWorkPath(name));
  return paths;
}

// Removes what the export detached once the message is handled: left behind,
// an attachment named like a work file (IMPFILE) would be read as one.
void removeDetached(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (dvQueryFile(path) != FileState::kMissing && !dvRemoveFile(path)) {
      dvLogError("dvInboundMessages-> Failed to unlink attachment %s", path.c_str());
    }
  }
}

// Answers a message that is no wrapper and removes EXPFILE.
Next returnMisdirected(FileStream* exp, const std::string& expPath,
                      const std::vector<std::string>& detached, dvStatus* result) {
  bool deleted = false;
  *result = dvProcessBadMsg(&deleted);
  if (*result != dvOK) return Next::kReturn;
  exp->close();
  removeDetached(detached);  // the warning carries a copy of its own
  if (!dvRemoveFile(expPath)) {
    dvLogError("dvInboundMessages-> Failed to unlink exp file %s", expPath.c_str());
    *result = dvFAILURE;
    return Next::kReturn;
  }
  if (!deleted) {
    // The delete export came back with content: the message may still be in
    // the mailbox, and exporting again would answer it again and again.
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessage()");
    return Next::kReturn;
  }
  return Next::kExportAgain;
}

// Imports the carried message that the wrapper in EXPFILE names, removes the
// attachment and EXPFILE, and deletes the wrapper from the mailbox.
Next unpackWrapper(FileStream* exp, const std::string& expPath, const std::string& name,
                   const std::vector<std::string>& detached, dvStatus* result) {
  if (!dvPlainFileName(name)) {
    // The name comes from a peer: never let it point outside tempDir. The
    // wrapper stays in the mailbox; EXPFILE is only a copy of it.
    dvLogError("dvInboundMessages-> File item [%s] is not a plain file name in tempDir",
               name.c_str());
    exp->close();
    removeDetached(detached);
    dvRemoveFile(expPath);
    *result = dvFAILURE;
    return Next::kReturn;
  }
  const std::string attachment = dvWorkPath(name);
  bool detachedHere = false;
  for (const std::string& path : detached) detachedHere = detachedHere || path == attachment;
  if (!detachedHere) {
    // Only a file that this export detached is imported and removed, never a
    // work file or a leftover that happens to bear the name.
    dvLogError("dvInboundMessages-> File item [%s] is no attachment of this message", name.c_str());
    exp->close();
    removeDetached(detached);
    dvRemoveFile(expPath);
    *result = dvFAILURE;
    return Next::kReturn;
  }
  dvStatus s = dvImportMessages(attachment);
  if (s == dvEXIT_UNDELIVERABLE) {
    s = dvUndeliveredMessages();
    if (s != dvOK) {
      exp->close();
      dvBadExit(s);
    }
  } else if (s != dvOK) {
    exp->close();
    *result = s;
    return Next::kReturn;
  }
  exp->close();
  // The attachment goes before EXPFILE: a left EXPFILE whose attachment is gone
  // is dropped by the recovery, and the wrapper, still in the mailbox, comes again.
  if (!dvRemoveFile(attachment)) {
    dvLogError("dvInboundMessages-> Failed to unlink attachment %s", attachment.c_str());
  }
  removeDetached(detached);  // any further attachment of the wrapper
  if (!dvRemoveFile(expPath)) {
    dvLogError("dvInboundMessages-> Failed to unlink exp file %s", expPath.c_str());
    *result = dvFAILURE;
    return Next::kReturn;
  }
  s = dvExtractMessage(expPath, nullptr, dvEXTRACT_DELETE);
  if (s == dvNO_MESSAGES) return Next::kExportAgain;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessage()");
  *result = s;
  return Next::kReturn;
}

}  // namespace

dvStatus dvInboundMessages() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvInboundMessages()");
  const std::string expPath = dvWorkPath("EXPFILE");
  {
    FileStream fresh;
    if (!fresh.open(expPath, "w")) {
      dvLogError("dvInboundMessages-> Failed to open expFile: %s", expPath.c_str());
      return dvFAILURE;
    }
  }
  for (;;) {
    const std::set<std::string> before = dvFilesIn(dvConfig.tempDir);
    dvStatus s = dvExtractMessage(expPath, nullptr, dvEXTRACT_MAILBOX);
    if (s == dvNO_MESSAGES) break;
    if (s != dvOK) return s;
    FileState state = dvQueryFile(expPath);
    if (state == FileState::kMissing) break;
    if (state == FileState::kEmpty) {
      dvRemoveFile(expPath);
      break;
    }
    const std::vector<std::string> detached = detachedBy(before);
    FileStream exp;
    if (!exp.open(expPath, "r")) {
      dvLogError("dvInboundMessages-> Failed to open export file %s", expPath.c_str());
      return dvFAILURE;
    }
    // The sender of a misdirected message is its from line. A mailbox export
    // may put that line before msg#, where the parse reads it and the file
    // item reader never sees it: take it from the parse, then let any later
    // from line replace it as before.
    dvConfig.msgFrom.clear();
    dvConfig.flags |= inboundParsing;
    dvParseOneMessage(exp.get());  // whatever it gives, the file item is looked for
    dvConfig.flags &= static_cast<std::uint8_t>(~inboundParsing);
    if (!dvConfig.msgFrom.empty()) dvConfig.fromAddr = dvConfig.msgFrom;

    std::string name;
    dvStatus result = dvOK;
    Next next = dvGetFileItem(exp.get(), &name) == dvOK
                    ? unpackWrapper(&exp, expPath, name, detached, &result)
                    : returnMisdirected(&exp, expPath, detached, &result);
    if (next == Next::kReturn) return result;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessages()");
  return dvOK;
}
