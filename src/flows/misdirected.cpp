// misdirected - the two notices for a message sent to the Dorvan-user directly.
//
// The first notice goes to the sender with a fresh copy of the message attached
// (expB), the second to the administrator; then the message leaves the mailbox.
// The notice file impB is removed once IMPORT has delivered the second notice.
#include "flows/misdirected.h"

#include <string>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "config/symbol_table.h"
#include "flows/flow_files.h"
#include "flows/undelivered.h"
#include "gateway/log.h"
#include "gateway/run.h"
#include "interchange/message_record.h"
#include "interchange/tagged_line.h"
#include "interchange/temp_file.h"

namespace {

constexpr const char* kSubject = "Warning: No direct mailing to dorvan-user";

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

}  // namespace

dvStatus dvProcessBadMsg() {
  bool deleted = false;
  return dvProcessBadMsg(&deleted);
}

dvStatus dvProcessBadMsg(bool* deleted) {
  *deleted = false;
  std::string impB;
  if (dvCreateTempFile(&impB, "impB") != dvOK) return dvFAILURE;
  FileStream notice;
  if (!notice.open(impB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open impFile: %s", impB.c_str());
    return dvFAILURE;
  }
  std::string expB;
  if (dvCreateTempFile(&expB, "expB") != dvOK) return dvFAILURE;
  FileStream copy;
  if (!copy.open(expB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open expFile: %s", expB.c_str());
    return dvFAILURE;
  }

  dvStatus s = dvExtractMessage(expB, nullptr, dvEXTRACT_READ);
  if (s != dvOK) {
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvProcessBadMsg()");
    return s;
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
  if (!notice.close()) {
    dvLogError("dvProcessBadMsg-> Failed to close impFile: %s", impB.c_str());
    return dvFAILURE;
  }
  copy.close();

  s = dvImportMessages(impB);
  if (s != dvOK && s != dvEXIT_UNDELIVERABLE) return s;
  if (s == dvEXIT_UNDELIVERABLE) {
    s = dvUndeliveredMessages(impB);
    if (s != dvOK) dvBadExit(s);
  }
  if (!dvRemoveFile(expB)) {
    dvLogError("dvProcessBadMsg-> Failed to unlink exp file %s", expB.c_str());
    return dvFAILURE;
  }

  if (!notice.open(impB, "w")) {
    dvLogError("dvProcessBadMsg-> Failed to open impFile: %s", impB.c_str());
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
  if (!notice.close()) {
    dvLogError("dvProcessBadMsg-> Failed to close impFile: %s", impB.c_str());
    return dvFAILURE;
  }
  s = dvImportMessages(impB);
  if (s == dvEXIT_UNDELIVERABLE) {
    if (dvUndeliveredMessages(impB) != dvOK) return dvFAILURE;
  } else if (s != dvOK) {
    return s;
  }
  dvRemoveFile(impB);  // delivered; a left copy would only fill tempDir

  s = dvExtractMessage(expB, nullptr, dvEXTRACT_DELETE);
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvProcessBadMsg()");
  if (s == dvNO_MESSAGES) {
    *deleted = true;
    return dvOK;
  }
  return s;
}
