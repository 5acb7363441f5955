// po_hash - passwords are stored only as sha512crypt hashes made by the
// system's crypt library; hashes of the older form ("sha256$...") are still
// read, and a caller rewrites them after a successful check. Also the
// SHA-256 digests of stored messages and the kernel's random bytes.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>

// poHashPassword - "$6$rounds=1000$<salt>$<hash>" for pw with a fresh random
// salt; "" when no random bytes could be had.
std::string poHashPassword(const std::string& pw);

// poCheckPasswordHash - true when pw matches a stored hash of either form.
bool poCheckPasswordHash(const std::string& pw, const std::string& stored);

// poHashIsCurrent - false when stored is of the older form or made with
// other settings than poHashPassword uses now: it is due to be rewritten.
bool poHashIsCurrent(const std::string& stored);

// A SHA-256 digest (nettle) made piece by piece.
class poSha256 {
 public:
  poSha256() { sha256_init(&ctx_); }
  void add(const void* data, std::size_t n) {
    sha256_update(&ctx_, n, static_cast<const unsigned char*>(data));
  }
  // field - its length, then its bytes: fields one after another stay apart.
  void field(const std::string& s);
  // hex - the digest as 64 lowercase hex characters; the digest starts over.
  std::string hex();

 private:
  sha256_ctx ctx_;
};

// poRandomHex - n bytes of the kernel's random source (getrandom) as 2n
// lowercase hex characters; false when none could be had.
bool poRandomHex(std::size_t n, std::string* hex);
