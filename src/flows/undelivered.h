// undelivered - return the mail system's undeliverable file as one notice.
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
