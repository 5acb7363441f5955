// misdirected - the two notices for a message sent to the Dorvan-user directly,
// and the administrator's report on mail the gateway cannot carry.
//
// The first notice goes to the sender with a fresh copy of the message attached
// (expB), the second to the administrator; then the message leaves the mailbox.
// The notice file impB is removed once IMPORT has delivered the second notice.
// A report takes the same road with one notice, to the administrator alone:
// a wrapper comes from a peer's Dorvan-user, and answering it would make two
// gateways answer each other for ever.
#include "flows/misdirected.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "config/symbol_table.h"
#include "flows/undelivered.h"
#include "gateway/bad_exit.h"
#include "gateway/files.h"
#include "gateway/log.h"
#include "interchange/message_record.h"
#include "interchange/tagged_line.h"
#include "interchange/temp_file.h"

namespace {

constexpr const char* kSubject = "Warning: No direct mailing to dorvan-user";
constexpr const char* kReportSubject = "Warning: Dorvan message held for the administrator";

struct Line {
  std::int16_t id;
  const char* value;
};

// Writes the lines in order; false after the error line of dvPutLine.
template <std::size_t N>
bool putLines(std::FILE* stream, const Line (&lines)[N]) {
  for (const Line& line : lines) {
    if (dvPutLine(stream, line.id, line.value) != dvOK) return false;
  }
  return true;
}

// Names and opens the notice file (impB) and names the copy file (expB),
// created empty; 0 or 101 after an error line.
dvStatus openNoticeAndCopy(std::string* impB, FileStream* notice, std::string* expB) {
  if (dvCreateTempFile(impB, "impB") != dvOK) return dvFAILURE;
  if (!notice->open(*impB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open impFile: %s: %s", impB->c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  if (dvCreateTempFile(expB, "expB") != dvOK) return dvFAILURE;
  FileStream copy;
  if (!copy.open(*expB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open expFile: %s: %s", expB->c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  return dvOK;
}

bool closeNotice(FileStream* notice, const std::string& impB) {
  if (notice->close()) return true;
  dvLogError("dvProcessBadMsg-> Failed to close impFile: %s: %s", impB.c_str(),
             std::strerror(errno));
  return false;
}

// After the read export of message msgNumber gave s (not dvOK): a read export
// that came back empty ends the run with its 2 here, through dvBadExit.
// Passed back, that 2 would read as "gone, export the next", though the
// mailbox export has just given the message. Any other status is returned.
dvStatus readFailed(dvStatus s) {
  if (s == dvNO_MESSAGES) dvBadExit(s);
  return s;
}

// Writes the administrator's report: its attachments, why, and the sender.
bool putReport(std::FILE* stream, const std::vector<std::string>& why, const std::string& sender,
               const std::vector<std::string>& attachments) {
  const Line head[] = {
      {dvID_MESSAGE, nullptr},
      {dvID_FROM, dvConfig.dorvanUserName.c_str()},
      {dvID_TO, dvConfig.adminAddr.c_str()},
      {dvID_SUBJECT, kReportSubject},
      {dvID_CONTENTS, nullptr},
  };
  if (!putLines(stream, head)) return false;
  for (const std::string& file : attachments)
    if (dvPutLine(stream, dvID_FILE_ITEM, file.c_str()) != dvOK) return false;
  if (dvPutLine(stream, dvID_TEXT_ITEM, nullptr) != dvOK) return false;
  for (const std::string& line : why) {
    if (std::fprintf(stream, "%s\n", line.c_str()) < 0) {
      dvLogError("dvReportToAdmin-> Failed to write the report: %s", std::strerror(errno));
      return false;
    }
  }
  return dvPutLine(stream, dvID_FROM, sender.c_str()) == dvOK;
}

// Writes and imports the report with the attachments, then removes them and
// the notice file. 0, 101 or IMPORT's status; on failure the files stay.
dvStatus sendReport(const std::string& impB, FileStream* notice,
                    const std::vector<std::string>& why, const std::string& sender,
                    const std::vector<std::string>& attachments) {
  if (!putReport(notice->get(), why, sender, attachments)) return dvFAILURE;
  if (!closeNotice(notice, impB)) return dvFAILURE;
  dvStatus s = returnUndeliverable(dvImportMessages(impB), impB, IfNoticeFails::kFailStep);
  if (s != dvOK) return s;
  for (const std::string& file : attachments) dvRemoveFile(file);
  dvRemoveFile(impB);
  return dvOK;
}

}  // namespace

dvStatus dvProcessBadMsg() {
  std::string impB, expB;
  FileStream notice;
  if (openNoticeAndCopy(&impB, &notice, &expB) != dvOK) return dvFAILURE;

  dvStatus s = dvExtractMessage(expB, nullptr, dvEXTRACT_READ);
  if (s != dvOK) {
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvProcessBadMsg()");
    return readFailed(s);
  }
  const Line warning[] = {
      {dvID_MESSAGE, nullptr},
      {dvID_FROM, dvConfig.adminAddr.c_str()},
      {dvID_TO, dvConfig.fromAddr.c_str()},
      {dvID_SUBJECT, kSubject},
      {dvID_CONTENTS, nullptr},
      {dvID_FILE_ITEM, expB.c_str()},
      {dvID_TEXT_ITEM, nullptr},
      {dvID_CANNOT_SEND, nullptr},
      {dvID_ORIG_ATTACHED, nullptr},
  };
  if (!putLines(notice.get(), warning)) return dvFAILURE;
  if (!closeNotice(&notice, impB)) return dvFAILURE;

  s = returnUndeliverable(dvImportMessages(impB), impB, IfNoticeFails::kEndRun);
  if (s != dvOK) return s;
  if (!dvUnlinkOrLog(expB, "dvProcessBadMsg", "exp file")) return dvFAILURE;

  if (!notice.open(impB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open impFile: %s: %s", impB.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  const Line report[] = {
      {dvID_MESSAGE, nullptr},
      {dvID_FROM, dvConfig.dorvanUserName.c_str()},
      {dvID_TO, dvConfig.adminAddr.c_str()},
      {dvID_SUBJECT, kSubject},
      {dvID_CONTENTS, nullptr},
      {dvID_TEXT_ITEM, nullptr},
      {dvID_FROM, dvConfig.fromAddr.c_str()},
      {dvID_ABOVE_USER, nullptr},
      {dvID_CANNOT_SEND, nullptr},
  };
  if (!putLines(notice.get(), report)) return dvFAILURE;
  if (!closeNotice(&notice, impB)) return dvFAILURE;
  s = returnUndeliverable(dvImportMessages(impB), impB, IfNoticeFails::kFailStep);
  if (s != dvOK) return s;
  dvRemoveFile(impB);  // delivered; a left copy would only fill tempDir

  s = dvExtractMessage(expB, nullptr, dvEXTRACT_DELETE);
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvProcessBadMsg()");
  return s;
}

dvStatus dvReportToAdmin(const std::vector<std::string>& why, const std::string& sender) {
  std::string impB, expB;
  FileStream notice;
  if (openNoticeAndCopy(&impB, &notice, &expB) != dvOK) return dvFAILURE;
  dvStatus s = dvExtractMessage(expB, nullptr, dvEXTRACT_READ);
  if (s != dvOK) return readFailed(s);
  s = sendReport(impB, &notice, why, sender, {expB});
  if (s != dvOK) return s;
  return dvExtractMessage(expB, nullptr, dvEXTRACT_DELETE);
}

dvStatus dvReportFilesToAdmin(const std::vector<std::string>& why, const std::string& sender,
                              const std::vector<std::string>& files) {
  std::string impB;
  if (dvCreateTempFile(&impB, "impB") != dvOK) return dvFAILURE;
  FileStream notice;
  if (!notice.open(impB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open impFile: %s: %s", impB.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  // Copies beside the notice, where IMPORT takes its file items from.
  std::vector<std::string> copies;
  for (const std::string& file : files) {
    std::string expB;
    if (dvCreateTempFile(&expB, "expB") != dvOK) return dvFAILURE;
    std::error_code ec;
    std::filesystem::copy_file(file, expB, ec);
    if (ec) {
      dvLogError("dvReportToAdmin-> Failed to copy %s to %s: %s", file.c_str(), expB.c_str(),
                 ec.message().c_str());
      return dvFAILURE;
    }
    copies.push_back(expB);
  }
  return sendReport(impB, &notice, why, sender, copies);
}
