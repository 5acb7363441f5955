// inbound - unpack the wrappers that peer gateways sent to the Dorvan-user.
//
// One message at a time through EXPFILE: export it with its attachment
// detached, import the attachment (the carried message), remove the
// attachment and EXPFILE, then delete the wrapper from the mailbox. A message
// without original_from goes back to its sender (misdirected). A wrapper that
// cannot be unpacked, or whose attachment IMPORT refused in three runs in a
// row, goes to the administrator and leaves the mailbox.
#include "flows/inbound.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/fail_count.h"
#include "flows/misdirected.h"
#include "flows/undelivered.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"
#include "interchange/message_record.h"

namespace {

// Every handler of one exported message returns one status: dvNO_MESSAGES
// when the message has left the mailbox and the flow exports the next, any
// other status to end the flow with (dvOK: the message may still be there).

// The files that one mailbox export detached into tempDir: those that are new
// after it (after, the listing of tempDir then). Taken from the directory, not
// from the file item lines, which a text line could imitate.
std::vector<std::string> detachedBy(const std::set<std::string>& after,
                                    const std::set<std::string>& before) {
  std::vector<std::string> paths;
  for (const std::string& name : after)
    if (name != "EXPFILE" && before.count(name) == 0) paths.push_back(dvWorkPath(name));
  return paths;
}

// Removes what the export detached once the message is handled: left behind,
// an attachment named like a work file (IMPFILE) would be read as one.
// Whether every one of them is gone.
bool removeDetached(const std::vector<std::string>& paths) {
  bool gone = true;
  for (const std::string& path : paths) {
    if (dvRemoveFile(path)) continue;
    if (errno == ENOENT) continue;  // one already removed is gone
    dvLogUnlinkFailure(path, "dvInboundMessages", "attachment");
    gone = false;
  }
  return gone;
}

// An attachment that bears the name of a fixed work file (PELMAR.UND,
// IMPFILE...: an export that did not know them) goes at once: read as that
// file, it would be taken for what IMPORT or the gateway wrote. Whether
// there was one.
bool removeFixedNames(std::vector<std::string>* detached) {
  static const char* const kFixed[] = {"IMPFILE", "EXPFILE", "TATDATA", "PELMAR.UND", "RUNLOCK"};
  bool found = false;
  for (auto it = detached->begin(); it != detached->end();) {
    // Its name in tempDir: what follows the last slash.
    const char* name = it->c_str() + (it->rfind('/') == std::string::npos ? 0 : it->rfind('/') + 1);
    bool fixed = false;
    for (const char* f : kFixed) fixed = fixed || strcasecmp(name, f) == 0;
    if (!fixed) {
      ++it;
      continue;
    }
    found = true;
    removeDetached({*it});
    it = detached->erase(it);
  }
  return found;
}

// Whether an answer or report (its status) went: the message left the
// mailbox (dvNO_MESSAGES) or may still be there (dvOK).
bool answered(dvStatus s) { return s == dvOK || s == dvNO_MESSAGES; }

// After the message has been answered or reported with status s (see
// answered): removes what the export left and EXPFILE; s, or dvFAILURE.
dvStatus afterAnswer(FileStream* exp, const std::string& expPath,
                     const std::vector<std::string>& detached, dvStatus s) {
  exp->close();
  removeDetached(detached);  // the notice carries a copy of its own
  if (!dvUnlinkOrLog(expPath, "dvInboundMessages", "exp file")) return dvFAILURE;
  if (s == dvOK) {
    // The delete export came back with content: the message may still be in
    // the mailbox, and exporting again would answer it again and again.
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessage()");
  }
  return s;
}

// Answers a message that is no wrapper and removes EXPFILE.
dvStatus returnMisdirected(FileStream* exp, const std::string& expPath,
                           const std::vector<std::string>& detached) {
  const dvStatus s = dvProcessBadMsg();
  if (!answered(s)) return s;
  return afterAnswer(exp, expPath, detached, s);
}

// Hands the administrator a wrapper that cannot be unpacked, with the reason,
// and takes it out of the mailbox; the sender is never answered.
dvStatus reportWrapper(FileStream* exp, const std::string& expPath,
                       const std::vector<std::string>& detached, const std::string& why) {
  dvLogError("dvInboundMessages-> Wrapper %s goes to %s: %s", dvConfig.msgNumber.c_str(),
             dvConfig.adminAddr.c_str(), why.c_str());
  const std::string number = dvConfig.msgNumber;
  const dvStatus s = dvReportToAdmin(
      {"The Dorvan gateway could not unpack the attached wrapper " + number + ":", why + "."},
      dvConfig.fromAddr);
  if (!answered(s)) return s;
  dvClearFailure("in:" + number);
  return afterAnswer(exp, expPath, detached, s);
}

// A message whose msg# the delete export cannot take can be neither read nor
// deleted: the administrator gets the export as it is, once, and the flow
// ends for this run, since every export gives this message first until the
// operator moves it aside.
dvStatus holdUndeletable(FileStream* exp, const std::string& expPath,
                         const std::vector<std::string>& detached) {
  exp->close();
  const std::string key = "held:" + dvContentDigest(expPath);
  dvLogError(
      "dvInboundMessages-> Message number [%s] cannot be deleted; the message waits in "
      "the mailbox for the operator",
      dvConfig.msgNumber.c_str());
  if (dvFailCount(key) == 0) {
    std::vector<std::string> files = {expPath};
    files.insert(files.end(), detached.begin(), detached.end());
    const dvStatus s = dvReportFilesToAdmin(
        {"The Dorvan gateway cannot delete the attached message from its mailbox:",
         "its message number [" + dvConfig.msgNumber + "] cannot be given to EXPORT.",
         "Move it aside with the post office's tools."},
        dvConfig.fromAddr, files);
    if (s != dvOK) return s;
    dvCountFailure(key);
  }
  removeDetached(detached);
  if (!dvUnlinkOrLog(expPath, "dvInboundMessages", "exp file")) return dvFAILURE;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessage()");
  return dvOK;  // the message stays: the flow ends for this run
}

// Why the wrapper's file item cannot be imported, or "" when it can.
std::string unpackProblem(const std::string& name, const std::vector<std::string>& detached) {
  if (name.empty()) return "it has no file item";
  // The name comes from a peer: never let it point outside tempDir.
  if (!dvPlainFileName(name)) return "its file item [" + name + "] is not a plain file name";
  const std::string attachment = dvWorkPath(name);
  bool detachedHere = false;
  for (const std::string& path : detached) detachedHere = detachedHere || path == attachment;
  // Only a file that this export detached is imported and removed, never a
  // work file or a leftover that happens to bear the name.
  if (!detachedHere) return "its file item [" + name + "] is no attachment of this message";
  // Only a carried message in archive form goes to IMPORT, never a tagged
  // file whose file items would attach files of this machine.
  if (!dvInArchiveForm(attachment)) return "its attachment [" + name + "] is not in archive form";
  if (dvFailCount("in:" + dvConfig.msgNumber) >= dvREFUSALS_TO_ADMIN)
    return "IMPORT refused its attachment in " + std::to_string(dvREFUSALS_TO_ADMIN) +
           " runs in a row";
  return "";
}

// Imports the carried message that the wrapper in EXPFILE names, removes the
// attachment and EXPFILE, and deletes the wrapper from the mailbox. *plain
// tells whether that went the plain way: IMPORT took it all (no notice was
// made), and every file the export left was removed.
dvStatus unpackWrapper(FileStream* exp, const std::string& expPath, const std::string& name,
                       const std::vector<std::string>& detached, bool* plain) {
  *plain = false;
  const std::string problem = unpackProblem(name, detached);
  if (!problem.empty()) return reportWrapper(exp, expPath, detached, problem);
  const std::string attachment = dvWorkPath(name);
  // Read through already; closed before the import, where the run may end.
  exp->close();
  const dvStatus imported = dvImportMessages(attachment);
  dvStatus s = returnUndeliverable(imported, attachment, IfNoticeFails::kEndRun);
  if (s == dvEXIT_INCOMPLETE &&
      dvCountRefusal("in:" + dvConfig.msgNumber, "dvInboundMessages",
                     "the attachment of wrapper " + dvConfig.msgNumber) >= dvREFUSALS_TO_ADMIN) {
    return reportWrapper(exp, expPath, detached,
                         "IMPORT refused its attachment in " + std::to_string(dvREFUSALS_TO_ADMIN) +
                             " runs in a row");
  }
  if (s != dvOK) return s;
  dvClearFailure("in:" + dvConfig.msgNumber);
  // The attachment goes before EXPFILE: a left EXPFILE whose attachment is gone
  // is dropped by the recovery, and the wrapper, still in the mailbox, comes again.
  const bool attachmentGone = dvUnlinkOrLog(attachment, "dvInboundMessages", "attachment");
  std::vector<std::string> further;  // any further attachment of the wrapper
  for (const std::string& path : detached)
    if (path != attachment) further.push_back(path);
  const bool furtherGone = removeDetached(further);
  if (!dvUnlinkOrLog(expPath, "dvInboundMessages", "exp file")) return dvFAILURE;
  *plain = imported == dvOK && attachmentGone && furtherGone;
  s = dvExtractMessage(expPath, nullptr, dvEXTRACT_DELETE);
  if (s != dvNO_MESSAGES) dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessage()");
  return s;
}

}  // namespace

dvStatus dvInboundMessages() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvInboundMessages()");
  const std::string expPath = dvWorkPath("EXPFILE");
  {
    FileStream fresh;
    if (!fresh.open(expPath, "w")) {
      dvLogError("dvInboundMessages-> Failed to open expFile: %s: %s", expPath.c_str(),
                 std::strerror(errno));
      return dvFAILURE;
    }
  }
  FolderListing tempDir(dvConfig.tempDir);  // listed before and after every export
  // What tempDir holds before the next export. After a message that went the
  // plain way it is known without a listing: the listing after its export,
  // less what the gateway removed since (EXPFILE and every file the export
  // detached); its IMPORT and its delete export leave no file in tempDir.
  std::set<std::string> before;
  bool beforeKnown = false;
  for (;;) {
    if (!beforeKnown) before = tempDir.names();
    beforeKnown = false;
    // The journal knows what tempDir held before the export, so that the
    // next run finds what an export that died with this run detached.
    if (!dvJournalExportBegin(before)) {
      dvLogError("dvInboundMessages-> Failed to record the mailbox export in the run journal: %s",
                 std::strerror(errno));
      return dvFAILURE;
    }
    dvStatus s = dvExtractMessage(expPath, nullptr, dvEXTRACT_MAILBOX);
    std::set<std::string> after = tempDir.names();
    std::vector<std::string> detached = detachedBy(after, before);
    if (!dvJournalExportEnd(detached)) {
      // The next run takes every file new since the export for one of it:
      // this run makes none of its own now, and leaves what it detached.
      dvLogError("dvInboundMessages-> Failed to record the mailbox export in the run journal: %s",
                 std::strerror(errno));
      removeDetached(detached);
      return dvFAILURE;
    }
    if (s == dvNO_MESSAGES) break;
    if (s != dvOK) {
      // A failed or killed export may have detached some attachments: the
      // message is still in the mailbox, and they would stay for good.
      removeDetached(detached);
      // A damaged message left the mailbox for the hold box: the next one.
      if (s == dvEXIT_SET_ASIDE) continue;  // row I8
      return s;
    }
    // dvOK: the export file is there and holds something (an empty or a
    // missing one gave dvNO_MESSAGES or a failure).
    const bool fixedNames = removeFixedNames(&detached);
    char expBuffer[4096];  // the stream's own, so it does not ask the file its block size
    FileStream exp;
    if (!exp.open(expPath, "r")) {
      dvLogError("dvInboundMessages-> Failed to open export file %s: %s", expPath.c_str(),
                 std::strerror(errno));
      return dvFAILURE;
    }
    std::setvbuf(exp.get(), expBuffer, _IOFBF, sizeof expBuffer);
    // The sender of a misdirected message is its from line. A mailbox export
    // may put that line before msg#, where the parse reads it and the file
    // item reader never sees it: take it from the parse, then let any later
    // from line replace it as before.
    dvConfig.msgFrom.clear();
    dvConfig.msgNumber.clear();  // a message without msg# never takes the last one's
    dvConfig.flags |= inboundParsing;
    dvParseOneMessage(exp.get());  // whatever it gives, the file item is looked for
    dvConfig.flags &= static_cast<std::uint8_t>(~inboundParsing);
    if (!dvConfig.msgFrom.empty()) dvConfig.fromAddr = dvConfig.msgFrom;

    std::string name;
    const bool isWrapper = dvGetFileItem(exp.get(), &name) == dvOK;
    // Checked before anything is imported: a message that cannot be deleted
    // would be imported again by every run.
    bool plain = false;
    const dvStatus handled = !dvTakesMessageNumber(dvConfig.msgNumber)
                                 ? holdUndeletable(&exp, expPath, detached)
                             : isWrapper ? unpackWrapper(&exp, expPath, name, detached, &plain)
                                         : returnMisdirected(&exp, expPath, detached);
    if (handled != dvNO_MESSAGES) return handled;
    if (plain && !fixedNames) {
      for (const std::string& path : detached) after.erase(path.substr(path.rfind('/') + 1));
      after.erase("EXPFILE");
      before = std::move(after);
      beforeKnown = true;
    }
  }
  // The mailbox is empty: every count of a message that was in it is over.
  dvClearFailures("in:");
  dvClearFailures("held:");
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundMessages()");
  return dvOK;
}
