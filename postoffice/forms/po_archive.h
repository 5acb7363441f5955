// po_archive - the archive form: messages whole (headings, envelope, text and
// attachments, binary-safe) in one file that IMPORT delivers as they were.
//
// Layout: the line "archive: 1"; per message "message: ", its heading lines
// (origin, when the message has one, always first; from, to/cc/bcc, subject, date, Priority,
// status, envelope), "contents: ", its items as "text item: <bytes>" or "file item: <bytes> <name>"
// each followed by exactly that many bytes and a newline, then "end: message"; finally "end:
// archive". A file without that last line is incomplete.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "po_store.h"

constexpr const char* poARCHIVE_MAGIC = "archive: 1";

// poWriteArchive - write messages of the store in archive form to out;
// poOK or poFAILED.
int poWriteArchive(poStore* store, std::FILE* out, const std::vector<poMessage>& msgs);

// poIsArchive - true when the file at path begins with the archive line.
bool poIsArchive(const std::string& path);

// One message read from an archive; its body is already stored.
struct poArchived {
  poHead head;
  std::vector<std::string> envelope;
  std::int64_t bodyId = 0;
  // The digest of its contents as stored (poBodyDigest), made from the
  // bytes as they were stored; "" when it was not made (an archive read
  // from a stream that cannot seek).
  std::string digest;
};

// poReadArchive - store every message of the archive in (a transaction must
// be open) and hand each to sink; poOK, poFAILED for a malformed archive, or
// the first non-zero result of sink.
int poReadArchive(poStore* store, std::FILE* in, const std::string& path,
                  const std::function<int(const poArchived&)>& sink);

// poArchiveOrigin - the origin of the first message when in (at its start)
// is an archive, else ""; in is put back where it was; false when it cannot be.
bool poArchiveOrigin(std::FILE* in, std::string* origin);
