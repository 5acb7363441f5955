// po_store_hold - damaged messages and the hold box.
//
// A message whose item does not match its row (see poItems) is set aside:
// it moves into the hold box, the post office's one box for the
// administrator, with a notice right after it that names the message, where
// it was and what is damaged; a record of it stays for poadmin status until
// the message leaves the hold box. The other messages of its box go on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "po_store.h"

// poHoldBox - the hold box; poOK or poFAILED.
int poHoldBox(poStore* store, poBox* box);

// poHoldName - the hold box's name for poFindBox: "hold", or "hold:" where a
// user is named hold.
std::string poHoldName(poStore* store);

// poVerifyBody - read every item of a body whole and check it against its
// row; poOK, poDAMAGED (store->damage says which and how) or poFAILED.
int poVerifyBody(poStore* store, std::int64_t bodyId);

// poMessageThere - whether the message of that row is still in its box
// (another program may have taken it meanwhile); poOK or poFAILED.
int poMessageThere(poStore* store, std::int64_t messageId, bool* there);

// poDamagedMessage - the message among msgs whose body holds the damaged
// item store->damage names; nullptr when none does.
const poMessage* poDamagedMessage(poStore* store, const std::vector<poMessage>& msgs);

// poSetAside - move message m of box from into the hold box, why (what is
// damaged) recorded with it, and put a notice after it (inside the caller's
// poTxn, the write lock held); *heldNo gets its number there. poOK or poFAILED.
int poSetAside(poStore* store, const poBox& from, const poMessage& m, const std::string& why,
               std::int64_t* heldNo);

// poSetAsideDamaged - for a program that found message m of box from
// damaged while it read without the write lock: under the lock (a poTxn of
// its own) the message is checked again, then set aside as poSetAside does
// and committed. *heldNo gets its number in the hold box, 0 when it was not
// set aside (gone meanwhile, or whole after all: read during a change).
// poOK or poFAILED.
int poSetAsideDamaged(poStore* store, const poBox& from, const poMessage& m, std::int64_t* heldNo);

// poSetAsideLine - the line that tells of it: "message 3 of queue:POB is
// damaged (why): set aside as message 1 of hold".
std::string poSetAsideLine(poStore* store, const poBox& from, std::int64_t no,
                           const std::string& why, std::int64_t heldNo);

struct poHeld {
  std::int64_t no = 0;  // its number in the hold box
  std::string box;      // where it was ("queue:POB"), and its number there
  std::int64_t fromNo = 0;
  std::string why;
  std::int64_t at = 0;  // when it was set aside (Unix seconds)
};
// poListHeld - the messages set aside that are still in the hold box, in
// number order; poOK or poFAILED.
int poListHeld(poStore* store, std::vector<poHeld>* out);

struct poDamaged {
  std::string box;  // "queue:POB"
  std::int64_t no = 0;
  std::string what;
};
// poFindDamagedFiles - the messages outside the hold box with an item file
// that is missing, a link, not a regular file or of another length than its
// row (a look at each file, no read: poVerifyBody reads); poOK or poFAILED.
int poFindDamagedFiles(poStore* store, std::vector<poDamaged>* out);
