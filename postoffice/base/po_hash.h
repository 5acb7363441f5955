// po_hash - passwords are stored only as sha512crypt hashes made by the
// system's crypt library; hashes of the older form ("sha256$...") are still
// read, and a caller rewrites them after a successful check.
#pragma once

#include <string>

// poHashPassword - "$6$rounds=1000$<salt>$<hash>" for pw with a fresh random
// salt; "" when no random bytes could be had.
std::string poHashPassword(const std::string& pw);

// poCheckPasswordHash - true when pw matches a stored hash of either form.
bool poCheckPasswordHash(const std::string& pw, const std::string& stored);

// poHashIsCurrent - false when stored is of the older form or made with
// other settings than poHashPassword uses now: it is due to be rewritten.
bool poHashIsCurrent(const std::string& stored);
