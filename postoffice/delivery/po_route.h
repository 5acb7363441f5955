// po_route - where an address leads, and delivery of a stored body into
// every box its addresses lead to.
//
// "user at PO" names a user of the post office PO (this one) or, for a remote
// post office PO of the directory, its queue; a bare name is a local user or
// a remote post office; an address with '@' goes to the foreign outbox;
// anything else is undeliverable.
#pragma once

#include <string>
#include <vector>

#include "po_store.h"

// poResolve - the box that addr leads to; true when it leads to one.
bool poResolve(poStore* store, const std::string& addr, poBox* box);

// poAddresses - the to, cc and bcc addresses of head, in order.
std::vector<std::string> poAddresses(const poHead& head);

// poDeliver - put one copy of the body into each box that addrs lead to (one
// copy per box, its envelope the addresses that led there); the addresses
// that lead nowhere go to *undeliverable; *copies counts the copies placed;
// poOK or poFAILED.
//
// With a key (the identity of the message: an origin text, or a derived
// one), a box that took that key with the same contents in an earlier run
// takes it no second time (the foreign outbox: per address), and every box
// that takes it records it with digest, its contents (poBodyDigest when
// digest is ""). A box that took the key only with other contents takes
// this one as well, and the administrator is told (po_once; a line without
// one names IMPORT, the one caller with a key).
int poDeliver(poStore* store, std::int64_t bodyId, const std::vector<std::string>& addrs,
              std::vector<std::string>* undeliverable, int* copies, const std::string& key = "",
              const std::string& digest = "");

// poCheckForeignAddress - whether addr has the form of a foreign address,
// local@domain: printable ASCII, no blank, one '@', a local part and a
// domain of labels split by single dots. poOK, or poFAILED with *why
// saying what is wrong with it.
int poCheckForeignAddress(const std::string& addr, std::string* why);

// poDorvanFan - the foreign address that a remote post office's directory
// address names after its DORVAN route ("DORVAN: fan"), as the gateway
// reads it: true and *fan set when addr names the route, *fan "" when no
// colon follows the word.
bool poDorvanFan(const std::string& addr, std::string* fan);
