// po_hash - the stored password forms.
#include "po_hash.h"

#include <crypt.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char* const kHexDigits = "0123456789abcdef";

std::string hexOf(const unsigned char* b, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[b[i] >> 4]);
    out.push_back(kHexDigits[b[i] & 15]);
  }
  return out;
}

// sha512crypt at 1000 rounds (its floor) costs about as much per check as the
// older form did: EXPORT and IMPORT check a password at every start.
const char* const kPrefix = "$6$";
const unsigned long kRounds = 1000;
const char* const kCurrent = "$6$rounds=1000$";

bool equalNoTiming(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  unsigned diff = 0;  // no early exit: the time does not tell how much matched
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The older form "sha256$<rounds>$<salt hex>$<hash hex>": d1 = H(salt pw),
// d(i+1) = H(d(i) salt pw); the hex of the last. Read only, never written.
bool checkOldForm(const std::string& pw, const std::string& stored) {
  std::size_t a = stored.find('$');
  std::size_t b = stored.find('$', a + 1);
  std::size_t c = stored.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  int rounds = std::atoi(stored.substr(a + 1, b - a - 1).c_str());
  if (rounds < 1 || rounds > 1000000) return false;
  const std::string salt = stored.substr(b + 1, c - b - 1);
  unsigned char d[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (int i = 0; i < rounds; ++i) {
    if (i > 0) sha256_update(&ctx, sizeof d, d);
    sha256_update(&ctx, salt.size(), reinterpret_cast<const unsigned char*>(salt.data()));
    sha256_update(&ctx, pw.size(), reinterpret_cast<const unsigned char*>(pw.data()));
    sha256_digest(&ctx, sizeof d, d);  // also starts the next digest afresh
  }
  static const char* digits = "0123456789abcdef";
  char hex[2 * SHA256_DIGEST_SIZE + 1];
  for (std::size_t i = 0; i < sizeof d; ++i) {
    hex[2 * i] = digits[d[i] >> 4];
    hex[2 * i + 1] = digits[d[i] & 15];
  }
  hex[sizeof hex - 1] = '\0';
  std::memset(d, 0, sizeof d);
  return equalNoTiming(stored.substr(c + 1), hex);
}

}  // namespace

std::string poHashPassword(const std::string& pw) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library takes them from the kernel.
  if (!crypt_gensalt_rn(kPrefix, kRounds, nullptr, 0, setting, sizeof setting)) return "";
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it the first time
  const char* hash = crypt_r(pw.c_str(), setting, data.get());
  // A failed call gives null or a string starting "*", never a hash.
  std::string out = hash && hash[0] == '$' ? hash : "";
  explicit_bzero(data.get(), sizeof *data);  // no copy of the password stays behind
  return out;
}

bool poCheckPasswordHash(const std::string& pw, const std::string& stored) {
  if (stored.rfind("sha256$", 0) == 0) return checkOldForm(pw, stored);
  if (stored.empty() || stored[0] != '$') return false;
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(pw.c_str(), stored.c_str(), data.get());
  const bool ok = hash && hash[0] == '$' && equalNoTiming(stored, hash);
  explicit_bzero(data.get(), sizeof *data);
  return ok;
}

bool poHashIsCurrent(const std::string& stored) { return stored.rfind(kCurrent, 0) == 0; }

void poSha256::field(const std::string& s) {
  std::string size = std::to_string(s.size()) + ":";
  add(size.data(), size.size());
  add(s.data(), s.size());
}

std::string poSha256::hex() {
  unsigned char d[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx_, sizeof d, d);
  return hexOf(d, sizeof d);
}

bool poRandomHex(std::size_t n, std::string* hex) {
  auto b = std::make_unique<unsigned char[]>(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(b.get() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  *hex = hexOf(b.get(), n);
  return true;
}
