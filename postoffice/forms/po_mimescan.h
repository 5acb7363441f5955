// po_mimescan - the shape of a mail message counted line by line before it
// is parsed: its MIME parts, how deep they nest, its header fields, and
// whether its top multipart was closed. The parser builds the whole tree in
// memory (about 1.4 KB a part, 0.5 KB a header field); this scan holds one
// line and the boundaries of the open multiparts, so mail beyond the limits
// is refused before memory grows.
//
// The count errs on the high side: every line that starts with "--" and an
// open boundary counts as a part, also where the parser would take it for
// content, and a boundary leaves the scan only at a line the parser surely
// takes for a delimiter too (see Frame). A header block is read as the
// parser reads it (CRs dropped, a boundary line ends it); a part with two
// Content-Type fields is refused, since the scan cannot know which one the
// parser takes. fuzz/fuzz_po_mime checks the count against the parser's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int poMIME_MAX_PARTS = 10000;
constexpr int poMIME_MAX_DEPTH = 50;
constexpr int poMIME_MAX_FIELDS = 50000;  // header fields, all parts together

class poMimeScan {
 public:
  // feed - the next n bytes of the mail; poOK, or poBAD_WIRE (error
  // recorded) once it passes a limit; later calls then change nothing.
  int feed(const char* data, std::size_t n);
  // finish - the end of the mail; poOK or poBAD_WIRE.
  int finish();
  int parts() const { return parts_; }  // parts below the top, nested messages included
  int depth() const { return depth_; }  // the deepest nesting seen (the top's parts: 1)
  // closed - the top of the mail is a multipart and its closing delimiter
  // ("--BOUNDARY--") was seen.
  bool closed() const { return closed_; }

 private:
  // An open multipart (its boundary) or enclosed message (none). Sure: the
  // parser surely has it open too; a frame that is not sure may be one the
  // parser never opened or has closed already.
  struct Frame {
    std::vector<std::string> bounds;
    bool sure = true;
  };
  // The frames a line starting with "--" matches: the innermost (first) and
  // the outermost (lowest), -1 when none; whether it is exactly a delimiter
  // (part) or closing delimiter (end) of the first.
  struct Match {
    int first = -1, lowest = -1;
    bool part = false, end = false;
  };
  int line(const char* p, std::size_t n, bool cut);
  int endHeaders(bool sureEnd);
  Match match(const char* p, std::size_t n, bool cut) const;
  bool surely(const Match& m) const;  // the parser surely reads the line so
  int boundaryLine(const Match& m);
  int refuse(const std::string& why);
  std::vector<Frame> frames_;
  std::string line_;  // a line begun in an earlier piece (its first kLineCap bytes)
  bool lineCut_ = false;
  std::string plain_;           // a header line without its CRs
  bool inHeaders_ = true;       // the scan is in a header block (the top's first)
  bool sureBlock_ = true;       // and the parser surely reads it as one
  bool inType_ = false;         // the field being read is a Content-Type
  bool hasType_ = false;        // this header block has a Content-Type field:
  std::string type_, typeRaw_;  // its value without CRs, and as it came
  bool typeNamed_ = false;      // its name is Content-Type also with its CRs
  int parts_ = 0, fields_ = 0, depth_ = 0;
  bool seenTop_ = false, topMultipart_ = false, closed_ = false;
  int failed_ = 0;
};
