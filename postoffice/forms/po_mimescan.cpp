// po_mimescan - counting a message's parts line by line.
#include "po_mimescan.h"

#include <gmime/gmime.h>

#include <cstring>

#include "po_base.h"
#include "po_mime.h"

namespace {

// A Content-Type field may be this long; a line is kept up to a little more,
// so that a delimiter of any boundary it can name is seen whole.
constexpr std::size_t kTypeCap = std::size_t{64} * 1024;
constexpr std::size_t kLineCap = kTypeCap + 1024;
// Content-Type fields in one header block (the parser takes one; a boundary
// of each of them is watched for).
constexpr std::size_t kTypesPerBlock = 4;

bool lwspOnly(const char* p, std::size_t n) {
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
  if (!cut && n > 0 && p[n - 1] == '\r') --n;
  if (n >= 2 && p[0] == '-' && p[1] == '-' && !frames_.empty()) {
    bool was = false;
    if (int rc = boundaryLine(p, n, cut, &was)) return rc;
    if (was) return poOK;
  }
  if (!inHeaders_) return poOK;
  if (n == 0) return endHeaders();
  if (p[0] == ' ' || p[0] == '\t') {
    if (!inType_) return poOK;
    types_.back().append(p, n);
  } else {
    inType_ = false;
    if (++fields_ > poMIME_MAX_FIELDS) {
      return refuse("more than " + std::to_string(poMIME_MAX_FIELDS) + " header fields");
    }
    const void* colon = std::memchr(p, ':', n);
    if (colon == nullptr) return poOK;
    std::size_t name = static_cast<std::size_t>(static_cast<const char*>(colon) - p);
    if (!isContentType(p, name)) return poOK;
    if (types_.size() >= kTypesPerBlock) {
      return refuse("more than " + std::to_string(kTypesPerBlock) +
                    " Content-Type fields in one part");
    }
    types_.emplace_back(p + name + 1, n - name - 1);
    inType_ = true;
  }
  if (cut || types_.back().size() > kTypeCap) return refuse("a Content-Type field over 64 KiB");
  return poOK;
}

int poMimeScan::endHeaders() {
  inHeaders_ = false;
  inType_ = false;
  Frame f;
  bool message = false;
  for (const std::string& t : types_) {
    GMimeContentType* ct = g_mime_content_type_parse(nullptr, t.c_str());
    if (ct == nullptr) continue;
    if (g_mime_content_type_is_type(ct, "multipart", "*")) {
      const char* b = g_mime_content_type_get_parameter(ct, "boundary");
      if (b != nullptr && *b != '\0') f.bounds.emplace_back(b);
    } else if (g_mime_content_type_is_type(ct, "message", "rfc822") ||
               g_mime_content_type_is_type(ct, "message", "news") ||
               g_mime_content_type_is_type(ct, "message", "global")) {
      message = true;
    }
    g_object_unref(ct);
  }
  types_.clear();
  if (!seenTop_) {
    seenTop_ = true;
    topMultipart_ = !f.bounds.empty();
  }
  if (!f.bounds.empty()) frames_.push_back(std::move(f));
  if (message) {
    // An enclosed message: its header block follows, one level deeper.
    frames_.emplace_back();
    inHeaders_ = true;
    if (++parts_ > poMIME_MAX_PARTS) {
      return refuse("more than " + std::to_string(poMIME_MAX_PARTS) + " MIME parts");
    }
  }
  if (frames_.size() > static_cast<std::size_t>(poMIME_MAX_DEPTH)) {
    return refuse("MIME parts nested more than " + std::to_string(poMIME_MAX_DEPTH) + " deep");
  }
  return poOK;
}

// A line that starts with "--" and an open boundary (the innermost first)
// starts a part. Only a delimiter line that the parser takes for one under
// any reading (the boundary followed by blanks at most) closes the parts
// inside it, and only such a closing delimiter closes its multipart.
int poMimeScan::boundaryLine(const char* p, std::size_t n, bool cut, bool* was) {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    for (const std::string& b : frames_[i].bounds) {
      if (n < 2 + b.size() || std::memcmp(p + 2, b.data(), b.size()) != 0) continue;
      *was = true;
      const char* rest = p + 2 + b.size();
      std::size_t left = n - 2 - b.size();
      inType_ = false;
      types_.clear();
      if (!cut && left >= 2 && rest[0] == '-' && rest[1] == '-' && lwspOnly(rest + 2, left - 2)) {
        frames_.resize(i);
        if (i == 0 && topMultipart_) closed_ = true;
        inHeaders_ = false;
        return poOK;
      }
      if (!cut && lwspOnly(rest, left)) frames_.resize(i + 1);
      inHeaders_ = true;
      if (++parts_ > poMIME_MAX_PARTS) {
        return refuse("more than " + std::to_string(poMIME_MAX_PARTS) + " MIME parts");
      }
      return poOK;
    }
  }
  return poOK;
}
