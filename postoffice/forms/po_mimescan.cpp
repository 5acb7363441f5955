// po_mimescan - counting a message's parts line by line.
#include "po_mimescan.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>

#include "po_base.h"
#include "po_mime.h"

namespace {

// A Content-Type field may be this long; a line is kept up to a little more,
// so that a delimiter of any boundary it can name is seen whole.
constexpr std::size_t kTypeCap = std::size_t{64} * 1024;
constexpr std::size_t kLineCap = kTypeCap + 1024;

// Blanks at most, and the CR of a CRLF line end.
bool lwspOnly(const char* p, std::size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\t') return false;
  }
  return true;
}

bool isContentType(const char* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  return n == 12 && g_ascii_strncasecmp(p, "Content-Type", 12) == 0;
}

}  // namespace

int poMimeScan::refuse(const std::string& why) {
  failed_ = poFail(poBAD_WIRE, why);
  return failed_;
}

int poMimeScan::feed(const char* data, std::size_t n) {
  while (failed_ == 0 && n > 0) {
    const void* nl = std::memchr(data, '\n', n);
    std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
    if (line_.size() + len > kLineCap) lineCut_ = true;
    if (!nl) {
      line_.append(data, std::min(len, kLineCap - line_.size()));
      return poOK;
    }
    if (line_.empty() && !lineCut_) {
      line(data, len, false);
    } else {
      line_.append(data, std::min(len, kLineCap - line_.size()));
      line(line_.data(), line_.size(), lineCut_);
      line_.clear();
      lineCut_ = false;
    }
    data += len + 1;
    n -= len + 1;
  }
  return failed_;
}

int poMimeScan::finish() {
  if (failed_ == 0 && (!line_.empty() || lineCut_)) line(line_.data(), line_.size(), lineCut_);
  line_.clear();
  lineCut_ = false;
  return failed_;
}

int poMimeScan::line(const char* p, std::size_t n, bool cut) {
  if (n > kLineCap) {
    n = kLineCap;
    cut = true;
  }
  // A delimiter is matched with its CR (a boundary may end in one), a
  // header line without.
  if (n >= 2 && p[0] == '-' && p[1] == '-' && !frames_.empty()) {
    Match m = match(p, n, cut);
    if (m.first >= 0) {
      // A delimiter ends a header block, whose part the parser still makes
      // (a multipart among them, whose boundary the line is matched against
      // too, as the parser does).
      if (inHeaders_) {
        if (int rc = endHeaders(surely(m))) return rc;
        m = match(p, n, cut);
      }
      return boundaryLine(m);
    }
  }
  if (!inHeaders_) return poOK;
  // Beyond its first kLineCap bytes the scan would not see where the name
  // ends, nor the whole of a value.
  if (cut) return refuse("a header line over 65 KiB");
  const char* raw = p;
  const std::size_t rawLength = n;
  if (n > 0 && p[n - 1] == '\r') --n;
  if (n == 0) return endHeaders(true);
  const bool folded = p[0] == ' ' || p[0] == '\t';
  // The parser drops the other CRs of a header line too, also inside a
  // value, where it keeps the value; what it reads the type from may still
  // hold them: the scan reads both (see endHeaders).
  if (std::memchr(p, '\r', n) != nullptr) {
    plain_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != '\r') plain_.push_back(p[i]);
    }
    p = plain_.data();
    n = plain_.size();
  }
  if (folded) {
    if (!inType_) return poOK;
    type_.append(p, n);
    typeRaw_.push_back('\n');
    typeRaw_.append(raw, rawLength);
  } else {
    inType_ = false;
    if (++fields_ > poMIME_MAX_FIELDS) {
      return refuse("more than " + std::to_string(poMIME_MAX_FIELDS) + " header fields");
    }
    const void* colon = std::memchr(p, ':', n);
    if (colon == nullptr) return poOK;
    std::size_t name = static_cast<std::size_t>(static_cast<const char*>(colon) - p);
    if (!isContentType(p, name)) return poOK;
    // Of two the parser takes one, and the scan would not know which.
    if (hasType_) return refuse("a MIME part with two Content-Type fields");
    type_.assign(p + name + 1, n - name - 1);
    const void* rawColon = std::memchr(raw, ':', rawLength);
    std::size_t rawName = static_cast<std::size_t>(static_cast<const char*>(rawColon) - raw);
    typeRaw_.assign(raw + rawName + 1, rawLength - rawName - 1);
    typeNamed_ = isContentType(raw, rawName);
    hasType_ = inType_ = true;
  }
  if (typeRaw_.size() > kTypeCap) return refuse("a Content-Type field over 64 KiB");
  return poOK;
}

namespace {

// What the parser makes of a Content-Type value: a multipart and its
// boundary (an empty one is one too: every line that starts with "--"),
// or an enclosed message (the types it reads as one).
struct Reading {
  bool multipart = false, message = false;
  std::string bound;
  bool operator==(const Reading&) const = default;
};

Reading readType(const std::string& value) {
  Reading r;
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, value.c_str());
  if (ct == nullptr) return r;
  const char* b = g_mime_content_type_get_parameter(ct, "boundary");
  if (g_mime_content_type_is_type(ct, "multipart", "*") && b != nullptr) {
    r.multipart = true;
    r.bound = b;
  } else if (g_mime_content_type_is_type(ct, "message", "rfc822") ||
             g_mime_content_type_is_type(ct, "message", "rfc2822") ||
             g_mime_content_type_is_type(ct, "message", "news") ||
             g_mime_content_type_is_type(ct, "message", "global")) {
    r.message = true;
  }
  g_object_unref(ct);
  return r;
}

}  // namespace

// The block's Content-Type read with and without its CRs (and its name
// with them): where the readings differ, the scan keeps what both make of
// it, and none of it is sure.
int poMimeScan::endHeaders(bool sureEnd) {
  bool sure = sureBlock_ && sureEnd;
  inHeaders_ = false;
  inType_ = false;
  Frame f;
  bool message = false;
  if (hasType_) {
    Reading plain = readType(type_), raw = readType(typeRaw_);
    sure = sure && typeNamed_ && plain == raw;
    for (const Reading& r : {plain, raw}) {
      if (r.multipart && (f.bounds.empty() || f.bounds[0] != r.bound)) f.bounds.push_back(r.bound);
      message = message || r.message;
    }
  }
  hasType_ = false;
  if (!seenTop_) {
    seenTop_ = true;
    topMultipart_ = !f.bounds.empty();
  }
  f.sure = sure;
  if (!f.bounds.empty()) frames_.push_back(std::move(f));
  if (message) {
    // An enclosed message: its header block follows, one level deeper.
    frames_.push_back(Frame{{}, sure});
    inHeaders_ = true;
    sureBlock_ = sure;
    if (++parts_ > poMIME_MAX_PARTS) {
      return refuse("more than " + std::to_string(poMIME_MAX_PARTS) + " MIME parts");
    }
  }
  depth_ = std::max(depth_, static_cast<int>(frames_.size()));
  if (frames_.size() > static_cast<std::size_t>(poMIME_MAX_DEPTH)) {
    return refuse("MIME parts nested more than " + std::to_string(poMIME_MAX_DEPTH) + " deep");
  }
  return poOK;
}

bool poMimeScan::surely(const Match& m) const {
  return m.first >= 0 && frames_[static_cast<std::size_t>(m.first)].sure && (m.part || m.end);
}

poMimeScan::Match poMimeScan::match(const char* p, std::size_t n, bool cut) const {
  Match m;
  for (std::size_t i = frames_.size(); i-- > 0;) {
    for (const std::string& b : frames_[i].bounds) {
      if (n < 2 + b.size() || std::memcmp(p + 2, b.data(), b.size()) != 0) continue;
      m.lowest = static_cast<int>(i);
      if (m.first >= 0) continue;
      m.first = static_cast<int>(i);
      const char* rest = p + 2 + b.size();
      std::size_t left = n - 2 - b.size();
      m.end = !cut && left >= 2 && rest[0] == '-' && rest[1] == '-' && lwspOnly(rest + 2, left - 2);
      m.part = !cut && lwspOnly(rest, left);
    }
  }
  return m;
}

// A line that starts with "--" and an open boundary counts as a part. The
// frames follow the parser's only where the parser's reading of the line
// is certain: the innermost frame it matches is sure (the parser has it)
// and the boundary is followed by blanks at most, or by "--" and blanks
// (a closing delimiter). Any other such line the parser may take for
// content, a delimiter or a closing one: every frame from the lowest that
// it matches on is then no longer sure, and no frame closes on it.
int poMimeScan::boundaryLine(const Match& m) {
  inType_ = hasType_ = false;
  const bool sure = surely(m);
  if (sure && m.end) {
    frames_.resize(static_cast<std::size_t>(m.first));
    if (m.first == 0 && topMultipart_) closed_ = true;
    inHeaders_ = false;
    return poOK;
  }
  if (sure) {
    frames_.resize(static_cast<std::size_t>(m.first) + 1);
  } else {
    for (std::size_t k = static_cast<std::size_t>(m.lowest); k < frames_.size(); ++k)
      frames_[k].sure = false;
  }
  sureBlock_ = sure;
  inHeaders_ = true;
  if (++parts_ > poMIME_MAX_PARTS) {
    return refuse("more than " + std::to_string(poMIME_MAX_PARTS) + " MIME parts");
  }
  return poOK;
}
