// undelivered - the notice "Undelivered Dorvan Message" for PELMAR.UND.
//
// The undeliverable file is quoted whole in the notice and deleted before the
// notice is imported; the notice file is removed once IMPORT has delivered it.
#include "flows/undelivered.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "config/symbol_table.h"
#include "gateway/bad_exit.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"
#include "interchange/message_record.h"
#include "interchange/tagged_line.h"
#include "interchange/temp_file.h"

namespace {

// Notice lines 1 to 9; false after the error line of dvPutLine. A notice for
// the administrator (forAdmin) goes there whoever sent the mail.
bool putNoticeHead(std::FILE* notice, const UndeliverableScan& scan, bool forAdmin) {
  // Without any sender the notice goes to the administrator, never to nobody.
  const std::string& to = forAdmin            ? dvConfig.adminAddr
                          : scan.origFromSeen ? scan.origFrom
                          : scan.fromSeen     ? scan.from
                                              : dvConfig.adminAddr;
  if (dvPutLine(notice, dvID_MESSAGE, nullptr) != dvOK) return false;
  if (dvPutLine(notice, dvID_FROM, dvConfig.adminAddr.c_str()) != dvOK) return false;
  if (dvPutLine(notice, dvID_DATE, dvConfig.msgDate.c_str()) != dvOK) return false;
  if (dvPutLine(notice, dvID_TO, to.c_str()) != dvOK) return false;
  if (dvPutLine(notice, dvID_PRIORITY, dvConfig.msgPriority.c_str()) != dvOK) return false;
  if (dvPutLine(notice, dvID_SUBJECT, "Undelivered Dorvan Message") != dvOK) return false;
  if (dvPutLine(notice, dvID_CONTENTS, nullptr) != dvOK) return false;
  if (scan.fileItemSeen && dvPutLine(notice, dvID_FILE_ITEM, scan.fileItem.c_str()) != dvOK) {
    return false;
  }
  return dvPutLine(notice, dvID_TEXT_ITEM, nullptr) == dvOK;
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Whether the scan met a file item in the folder of the undeliverable file,
// where IMPORT keeps or names what it could not deliver. A file item from
// anywhere else gets no folder handed to IMPORT.
bool besideUndFile(const UndeliverableScan& scan, const std::string& undPath) {
  if (!scan.fileItemSeen) return false;
  std::error_code ec;
  return std::filesystem::equivalent(parentOf(scan.fileItem), parentOf(undPath), ec);
}

// IMPORT keeps an undeliverable message of a tagged file whole in an archive
// ("undeliv" ... ".arc") beside PELMAR.UND and names it there; once the notice
// that carries it is delivered, nothing needs it any more.
void removeKeptArchive(const UndeliverableScan& scan, const std::string& undPath) {
  if (!scan.fileItemSeen) return;
  const std::filesystem::path kept(scan.fileItem);
  if (!dvKeptArchiveName(kept.filename().string())) return;
  std::error_code ec;
  if (std::filesystem::equivalent(kept.parent_path(), std::filesystem::path(undPath).parent_path(),
                                  ec))
    dvRemoveFile(kept.string());
}

}  // namespace

dvStatus dvScanUndeliverable(std::FILE* stream, UndeliverableScan* scan) {
  std::int16_t id = 0;
  std::string value;
  for (;;) {
    dvStatus s = dvGetLine(stream, &id, &value);
    if (s == dvEOF) return dvOK;
    if (s != dvOK) return s;
    switch (id) {
      case dvID_FILE_ITEM:
        scan->fileItemSeen = true;
        scan->fileItem = value;
        break;
      case dvID_DATE:
        scan->dateSeen = true;
        scan->date = value;
        break;
      case dvID_FROM:
        scan->fromSeen = true;
        scan->from = value;
        break;
      case dvID_PRIORITY:
        scan->prioritySeen = true;
        scan->priority = value;
        break;
      case dvID_ORIGINAL_FROM:
        scan->origFromSeen = true;
        scan->origFrom = value;
        return dvOK;
      default: break;
    }
  }
}

dvStatus dvUndeliveredMessages() { return dvUndeliveredMessages(std::string()); }

dvStatus returnUndeliverable(dvStatus status, const std::string& imported, IfNoticeFails ifFails) {
  if (status != dvEXIT_UNDELIVERABLE) return status;
  const dvStatus notice = dvUndeliveredMessages(imported);
  if (notice == dvOK) return dvOK;
  switch (ifFails) {
    case IfNoticeFails::kEndRun: dvBadExit(notice);
    case IfNoticeFails::kFailStep: return dvFAILURE;
    case IfNoticeFails::kKeepForNextRun: return notice;
  }
  return notice;
}

namespace {

// Quotes the undeliverable file at undPath into a new notice (*made), then
// deletes it; *scanned is what the scan found. With a reason, the notice goes
// to the administrator and says why before the quote. 0, or a failure after
// its error line (the undeliverable file stays).
dvStatus writeNotice(const std::string& undPath, const std::string& reason, std::string* made,
                     UndeliverableScan* scanned) {
  FileStream und;
  if (!und.open(undPath, "r")) {
    dvLogError("dvUndeliveredMessages-> Failed to open undFile: %s: %s", undPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  std::string& noticePath = *made;
  if (dvCreateTempFile(&noticePath, "impU") != dvOK) return dvFAILURE;
  FileStream notice;
  if (!notice.open(noticePath, "w")) {
    dvLogError("dvUndeliverMessage-> Failed to open impFile: %s: %s", noticePath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }

  UndeliverableScan& scan = *scanned;
  dvStatus s = dvScanUndeliverable(und.get(), &scan);
  if (s != dvOK) return s;
  if (scan.dateSeen) dvConfig.msgDate = scan.date;
  if (scan.prioritySeen) dvConfig.msgPriority = scan.priority;
  // The one file a left notice may attach when a later run completes it.
  if (scan.fileItemSeen && !dvJournalWith(noticePath, scan.fileItem)) {
    dvLogError("dvUndeliverMessage-> Failed to record %s in the run journal: %s",
               noticePath.c_str(), std::strerror(errno));
    return dvFAILURE;
  }

  if (!putNoticeHead(notice.get(), scan, !reason.empty())) return dvFAILURE;
  if (!reason.empty() && std::fprintf(notice.get(), "%s\n", reason.c_str()) < 0) {
    dvLogError("dvUndeliverMessage-> Failed to write impFile: %s: %s", noticePath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  if (dvCopyFile(und.get(), notice.get()) != dvOK) {
    dvLogError("dvUndeliveredMessages-> Failed to copy from %s to %s", undPath.c_str(),
               noticePath.c_str());
    return dvFAILURE;
  }
  if (!notice.close()) {
    // The notice is not whole on disk: keep the undeliverable file.
    dvLogError("dvUndeliveredMessages-> Failed to copy from %s to %s: %s", undPath.c_str(),
               noticePath.c_str(), std::strerror(errno));
    return dvFAILURE;
  }
  und.close();
  if (!dvUnlinkOrLog(undPath, "dvUndeliveredMessages", "und file")) return dvFAILURE;
  return dvOK;
}

// Imports the notice; 0, or IMPORT's status.
dvStatus importNotice(const std::string& noticePath, const UndeliverableScan& scan,
                      const std::string& undPath) {
  // The notice is named in TMP when TMP is set, while its file item lies
  // beside the undeliverable file: IMPORT gets that folder as its TMP.
  TmpForImport tmp(noticePath, besideUndFile(scan, undPath) ? parentOf(undPath) : "");
  return dvImportMessages(noticePath);
}

// The notice at noticePath was undeliverable itself (its sender's sender
// cannot be reached): IMPORT wrote its PELMAR.UND beside it. The
// administrator gets that as a notice of its own, once, with the reason, and
// the first notice is done. 0 once delivered; else the status to end with
// (2 when IMPORT left no PELMAR.UND, or the administrator cannot be reached).
dvStatus noticeToAdmin(const std::string& noticePath) {
  const std::string undPath =
      (std::filesystem::path(noticePath).parent_path() / "PELMAR.UND").string();
  if (dvQueryFile(undPath) != FileState::kHolds) return dvEXIT_UNDELIVERABLE;
  std::string adminNotice;
  UndeliverableScan scan;
  dvStatus s = writeNotice(undPath,
                           "The notice below has nowhere to go: the sender of the mail it "
                           "returns cannot be reached. It stops here.",
                           &adminNotice, &scan);
  if (s != dvOK) return s;
  s = importNotice(adminNotice, scan, undPath);
  if (s == dvEXIT_UNDELIVERABLE) {
    dvLogError("...IMPORTing a Undelivered Dorvan Message, %s", adminNotice.c_str());
    return s;
  }
  if (s != dvOK) return s;
  dvRemoveFile(adminNotice);
  removeKeptArchive(scan, undPath);
  return dvOK;
}

}  // namespace

dvStatus dvUndeliveredMessages(const std::string& imported) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvUndeliveredMessages()");
  std::string undPath = dvWorkPath("PELMAR.UND");
  // IMPORT leaves the file beside the file it was given; a notice file named
  // in TMP has it there, not in tempDir.
  const std::string beside =
      (std::filesystem::path(imported).parent_path() / "PELMAR.UND").string();
  if (!imported.empty() && dvQueryFile(undPath) == FileState::kMissing &&
      dvQueryFile(beside) != FileState::kMissing) {
    undPath = beside;
  }
  std::string why;
  switch (dvQueryFile(undPath, &why)) {
    case FileState::kMissing:
      dvLogError("dvUndeliveredMessages-> undeliver file [%s] not found", undPath.c_str());
      return dvFAILURE;
    case FileState::kUnknown:
      dvLogError("dvUndeliveredMessages-> undeliver file [%s] not found: %s", undPath.c_str(),
                 why.c_str());
      return dvFAILURE;
    case FileState::kEmpty:
      dvLogError("dvUndeliveredMessages-> undeliver file [%s] is empty", undPath.c_str());
      return dvFAILURE;
    case FileState::kHolds: break;
  }
  std::string noticePath;
  UndeliverableScan scan;
  dvStatus s = writeNotice(undPath, "", &noticePath, &scan);
  if (s != dvOK) return s;
  s = importNotice(noticePath, scan, undPath);
  if (s == dvEXIT_UNDELIVERABLE) {
    dvLogError("UndeliveredMessages-> Problem encountered while... ");
    dvLogError("...IMPORTing a Undelivered Dorvan Message, %s", noticePath.c_str());
    // A notice that cannot go back goes to the administrator, once; when
    // that fails too, it stays for the operator, whom these lines point at it.
    s = noticeToAdmin(noticePath);
    if (s != dvOK) return s;
  }
  if (s != dvOK) return s;
  dvRemoveFile(noticePath);  // delivered; a left copy would only fill tempDir
  removeKeptArchive(scan, undPath);
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvUndeliveredMessages()");
  return dvOK;
}
