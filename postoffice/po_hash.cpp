// po_hash - SHA-256 (FIPS 180-4) and the stored password form.
#include "po_hash.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void block(std::uint32_t h[8], const unsigned char* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
           (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

#if defined(__x86_64__) || defined(__i386__)
// The same compression with the processor's SHA instructions (4 rounds per
// step); used only when the processor has them.
__attribute__((target("sha,sse4.1,ssse3"))) void blocksShaNi(std::uint32_t h[8],
                                                            const unsigned char* p,
                                                            std::size_t n) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // A B E F
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // C D G H
  for (; n > 0; --n, p += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
    for (int g = 0; g < 16; ++g) {
      __m128i& x = w[g & 3];
      if (g < 4) {
        x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        // x held words 4g-16..4g-13; w[(g+1)&3] 4g-12.., w[(g+2)&3] 4g-8.., w[(g+3)&3] 4g-4..
        const __m128i& m3 = w[(g + 1) & 3];
        const __m128i& m2 = w[(g + 2) & 3];
        const __m128i& m1 = w[(g + 3) & 3];
        x = _mm_sha256msg1_epu32(x, m3);
        x = _mm_add_epi32(x, _mm_alignr_epi8(m1, m2, 4));
        x = _mm_sha256msg2_epu32(x, m1);
      }
      __m128i msg = _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);       // F E B A
  s1 = _mm_shuffle_epi32(s1, 0xB1);        // D C H G
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);     // D C B A
  s1 = _mm_alignr_epi8(s1, tmp, 8);        // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), s1);
}

bool haveShaNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
  return sha && sse41 && ssse3;
}
#endif

// n whole 64-byte blocks into h.
void blocks(std::uint32_t h[8], const unsigned char* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool shaNi = haveShaNi();
  if (shaNi) {
    blocksShaNi(h, p, n);
    return;
  }
#endif
  for (; n > 0; --n, p += 64) block(h, p);
}

const std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The padded length of an n-byte message: a whole number of blocks.
std::size_t paddedSize(std::size_t n) { return (n + 8) / 64 * 64 + 64; }

// Pads the n-byte message at the start of buf (paddedSize(n) bytes) in place.
void pad(unsigned char* buf, std::size_t n) {
  const std::size_t total = paddedSize(n);
  std::memset(buf + n, 0, total - n);
  buf[n] = 0x80;
  const std::uint64_t bits = std::uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) buf[total - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The digest of a padded message of size bytes into out (32 bytes).
void digest(const unsigned char* padded, std::size_t size, unsigned char out[32]) {
  std::uint32_t h[8];
  std::memcpy(h, kInit, sizeof h);
  blocks(h, padded, size / 64);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

const int kRounds = 2000;

// d1 = H(salt pw), d(i+1) = H(d(i) salt pw); the hex of the last. Every round
// after the first hashes a message of one length whose tail never changes:
// it is padded once in a fixed buffer and only the 32 digest bytes in front
// are written again.
std::string derive(const std::string& pw, const std::string& salt, int rounds) {
  const std::size_t tail = salt.size() + pw.size();
  std::vector<unsigned char> first(paddedSize(tail));
  std::memcpy(first.data(), salt.data(), salt.size());
  std::memcpy(first.data() + salt.size(), pw.data(), pw.size());
  pad(first.data(), tail);
  std::vector<unsigned char> next(paddedSize(32 + tail));
  digest(first.data(), first.size(), next.data());
  std::memcpy(next.data() + 32, first.data(), tail);
  pad(next.data(), 32 + tail);
  for (int i = 1; i < rounds; ++i) digest(next.data(), next.size(), next.data());
  std::string out = hex(next.data(), 32);
  std::fill(first.begin(), first.end(), 0);  // no copy of the password stays behind
  std::fill(next.begin(), next.end(), 0);
  return out;
}

}  // namespace

std::string poSha256(const std::string& data) {
  std::vector<unsigned char> msg(paddedSize(data.size()));
  std::memcpy(msg.data(), data.data(), data.size());
  pad(msg.data(), data.size());
  unsigned char out[32];
  digest(msg.data(), msg.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string poHashPassword(const std::string& pw) {
  std::string salt(16, '\0');
  std::FILE* r = std::fopen("/dev/urandom", "rb");
  if (!r) return "";
  bool ok = std::fread(salt.data(), 1, salt.size(), r) == salt.size();
  std::fclose(r);
  if (!ok) return "";
  std::string saltHex = hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  return "sha256$" + std::to_string(kRounds) + "$" + saltHex + "$" + derive(pw, saltHex, kRounds);
}

bool poCheckPasswordHash(const std::string& pw, const std::string& stored) {
  std::size_t a = stored.find('$');
  std::size_t b = stored.find('$', a + 1);
  std::size_t c = stored.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  if (stored.substr(0, a) != "sha256") return false;
  int rounds = std::atoi(stored.substr(a + 1, b - a - 1).c_str());
  if (rounds < 1 || rounds > 1000000) return false;
  std::string want = stored.substr(c + 1);
  std::string got = derive(pw, stored.substr(b + 1, c - b - 1), rounds);
  if (got.size() != want.size()) return false;
  unsigned diff = 0;  // no early exit: the time does not tell how much matched
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}
