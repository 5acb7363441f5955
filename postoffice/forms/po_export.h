// po_export - EXPORT's work (the program reads its words and calls these):
// each writes the file at path, complete or not at all, and ends with
// EXPORT's codes (poOK, poFAILED, poDAMAGED...).
#pragma once

#include <cstdint>
#include <string>

#include "po_store.h"

// The switches of EXPORT.
struct poExportOptions {
  bool directory = false;
  bool headings = false;
  bool archive = false;
  bool detach = false;
  bool msgNumbers = false;
  std::int64_t end = 0;     // 0: every message
  std::int64_t remove = 0;  // DELETE/n
  std::int64_t read = 0;    // READ/n
  std::string mailbox;      // MAILBOX/name
};

// poExportDirectory - the remote post offices: "name", "addr", "cmts", "locn" lines.
int poExportDirectory(poStore* store, const std::string& path);

// poExportMessages - the messages of box in the form o names (tagged lines,
// HEADINGS, FORMAT/ARCHIVE taking them out of the box, FILES/DETACH beside
// path, MSG#, END/n, READ/n).
int poExportMessages(poStore* store, const poBox& box, const poExportOptions& o,
                     const std::string& path);

// poExportDelete - DELETE/n: message no of box removed; path is left empty.
int poExportDelete(poStore* store, const poBox& box, std::int64_t no, const std::string& path);
