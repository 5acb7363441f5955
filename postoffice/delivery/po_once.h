// po_once - what makes a copy the same message as one a box took before, and
// the report when it is not.
//
// A box records each message it takes by its identity (an origin, or a key
// made from one) and the digest of its contents. A copy of that identity and
// those contents is a repeat and is not stored again; a copy of that
// identity with other contents is another message (a forgery that copied the
// identity, or a fault at its source): it is stored as a message of its own
// and the post office's administrator is told, in the same transaction.
#pragma once

#include <cstdint>
#include <string>

#include "po_store.h"

// poBodyDigest - the SHA-256 of a stored body's contents in 64 hex
// characters: its headings (from, to/cc/bcc in order, subject, date,
// Priority, status; not its origin, which is the identity itself) and every
// item in order (kind, name and bytes). Copies of one message in any store
// give the same digest. poOK or poFAILED.
int poBodyDigest(poStore* store, std::int64_t bodyId, std::string* digest);

// poFileDigest - the SHA-256 of the whole file fd (read from its start
// with pread, its offset left as it is); poOK, or poFAILED with "cannot read
// " + what.
int poFileDigest(int fd, const std::string& what, std::string* digest);

// poTellSameIdentity - a notice to the administrator (poAdministrator) of
// the post office, in the caller's transaction: box (poBoxKey) took message
// no, whose identity key came before with other contents. With no
// administrator named, or one that is no longer a user, a line on stderr
// starting with prog instead. poOK or poFAILED.
int poTellSameIdentity(poStore* store, const char* prog, const std::string& key,
                       const std::string& box, std::int64_t no);
