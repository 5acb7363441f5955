// undelivered - return the mail system's undeliverable file as one notice.
//
// dvScanUndeliverable and returnUndeliverable are helpers of our own, without
// trace lines. Only returnUndeliverable, with IfNoticeFails::kEndRun, ends the
// process (through dvBadExit, which skips the destructors of every caller's
// objects). dvUndeliveredMessages sets msgDate and msgPriority from the
// undeliverable file when it holds them, and reads them otherwise as the last
// parse left them.
#pragma once

#include <cstdio>
#include <string>

#include "gateway/status.h"

// What the scan of an undeliverable file found: the last file item and from
// values, the original_from value, and the date and Priority values.
struct UndeliverableScan {
  bool fileItemSeen = false;
  std::string fileItem;
  bool fromSeen = false;
  std::string from;
  bool origFromSeen = false;
  std::string origFrom;
  bool dateSeen = false;
  std::string date;
  bool prioritySeen = false;
  std::string priority;
};

// dvScanUndeliverable - read the stream to its end or to the original_from line
// into *scan; dvOK, or the failing status of dvGetLine.
dvStatus dvScanUndeliverable(std::FILE* stream, UndeliverableScan* scan);

// dvUndeliveredMessages - turn PELMAR.UND into a notice and import it;
// 0, 2 when the notice is undeliverable itself, 101, or a status.
dvStatus dvUndeliveredMessages();

// dvUndeliveredMessages - the same after IMPORT of imported, a file that may lie
// outside tempDir (in TMP): PELMAR.UND is looked for in tempDir, then beside it.
dvStatus dvUndeliveredMessages(const std::string& imported);

// What the caller of returnUndeliverable does when the notice fails.
enum class IfNoticeFails {
  kEndRun,          // dvBadExit with the notice's status: the process ends there
  kFailStep,        // dvFAILURE: the caller fails its step, and main ends the run
  kKeepForNextRun,  // the notice's status: the caller keeps its file, the run goes on
};

// returnUndeliverable - after IMPORT of imported gave status: on 2 (some of
// it undeliverable), the notice of dvUndeliveredMessages(imported). dvOK for 0,
// or for 2 once the notice is imported; any other status of IMPORT unchanged;
// when the notice fails, what ifFails says. A helper of our own, without
// trace lines; with kEndRun it can end the process.
dvStatus returnUndeliverable(dvStatus status, const std::string& imported, IfNoticeFails ifFails);
