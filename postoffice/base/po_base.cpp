// po_base - status codes, error text and small checks shared by the programs.
#include "po_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "po_sysexits.h"

namespace {
// The latest failure overwrites both values, and no success clears them, so they mean something
// only after a call that returned a failure code.
std::string gError;
poKind gKind = poKind::other;
}  // namespace

// Recording a failure again through this form resets its kind to other, so a busy or io failure
// would then no longer end as exTEMPFAIL in poReport.
int poFail(int code, const std::string& msg) { return poFail(code, poKind::other, msg); }

int poFail(int code, poKind kind, const std::string& msg) {
  gError = msg;
  gKind = kind;
  return code;
}

// The caller passes errno as an argument, so calls made while this text is built cannot change the
// value reported.
int poFailErrno(int code, const std::string& msg, int err) {
  return poFail(code, poKindOfErrno(err), msg + ": " + std::strerror(err));
}

poKind poKindOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return poKind::permission;
    case ENOENT:
    case ENOTDIR: return poKind::notFound;
    case EEXIST: return poKind::exists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO: return poKind::io;
    case EAGAIN:
    case EBUSY: return poKind::busy;
    default: return poKind::other;
  }
}

const std::string& poLastError() { return gError; }

poKind poLastKind() { return gKind; }

void poErrorLine(const char* prog, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", prog, text.c_str());
}

int poReport(const char* prog, int rc) {
  // Exit code 2 of IMPORT is an outcome the caller reads from PELMAR.UND, not
  // a failure: it adds no line to the caller's standard error.
  if (rc != poOK && rc != poUNDELIVERABLE) poErrorLine(prog, gError.empty() ? "failed" : gError);
  // The store could not take it now (busy, the disk full, a device error):
  // not a refusal of the message, which the caller may offer again.
  if (rc == poFAILED && (gKind == poKind::busy || gKind == poKind::io)) return exTEMPFAIL;
  // Codes 2 to 6 come back unchanged even when the recorded kind is busy or io.
  return rc;
}

// Folds only A to Z, whatever the locale; bytes above 0x7f must match exactly.
bool poEqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string poTrim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  // For " a b\t", b is 1 and e is 3, so three characters remain: "a b". A carriage return is not
  // trimmed.
  return s.substr(b, e - b + 1);
}

static bool printableNoBlank(const std::string& s) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and refused
  // as control characters. Here they pass, so UTF-8 text is accepted.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

int poCheckName(const std::string& what, const std::string& name) {
  // The limit of 127 counts bytes, so a name in multibyte characters reaches it sooner.
  if (name.empty() || name.size() > 127 || !printableNoBlank(name) ||
      name.find_first_of("@:") != std::string::npos) {
    return poFail(poFAILED, what + " \"" + name +
                                "\" is not a valid name (1 to 127 printable characters, "
                                "no blank, '@' or ':')");
  }
  return poOK;
}

int poCheckPassword(const std::string& pw) {
  if (pw.empty() || pw.size() > 127 || !printableNoBlank(pw)) {
    return poFail(poFAILED, "a password must be 1 to 127 printable characters without blanks");
  }
  return poOK;
}

int poCheckHeading(const std::string& what, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    return poFail(poFAILED, what + " must not hold a line end");
  }
  return poOK;
}

std::string poNowDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M", &tm);
  return buf;
}

bool poParseCount(const std::string& text, std::int64_t* out) {
  // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. Leading zeros
  // count as digits.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // Refuses "0" and "000"; on every refusal *out keeps its old value.
  if (n < 1) return false;
  *out = n;
  return true;
}
