// po_hash - passwords are stored only as salted, iterated SHA-256 hashes.
#pragma once

#include <string>

// poSha256 - the SHA-256 digest of data (32 bytes).
std::string poSha256(const std::string& data);

// poHashPassword - "sha256$<rounds>$<salt hex>$<hash hex>" for pw with a fresh
// random salt; "" when no random bytes could be read.
std::string poHashPassword(const std::string& pw);

// poCheckPasswordHash - true when pw matches a value of poHashPassword.
bool poCheckPasswordHash(const std::string& pw, const std::string& stored);
