// po_mime - the wire form of a stored message: Internet mail (RFC 5322,
// MIME) that an MTA carries between sites, written and read with GMime.
//
// Written: From, To, Cc (the addresses holding '@'), Subject, Date and a
// stable Message-ID for the MTA and for people; "X-Dorvan-Items: N",
// "X-Dorvan-Form: 1" and one "X-Dorvan-Heading: KIND BASE64" per heading
// (from, to, cc, subject, date, Priority, status, in that order; bcc never)
// that give back the heading bytes exactly; then a multipart/mixed body with
// one base64 part per item in order, each marked "X-Dorvan-Item: text" or
// "X-Dorvan-Item: file BASE64-NAME" (text/plain, application/octet-stream, or
// application/x-dorvan-archive for an archive) and carrying
// "X-Dorvan-Size: BYTES" and "X-Dorvan-Sha256: HEX" of its item. Mail with
// X-Dorvan-Items is stored only whole; mail of our form without it (older
// sites) as it comes.
//
// Items stream in both directions: a part's content is read from the store's
// chunks as it is encoded, and a part is decoded into the store as it is read
// from a seekable file, so memory stays flat whatever an item's size.
#pragma once

#include <cstdint>
#include <string>

#include "po_store.h"
#include "po_sysexits.h"

// A message that can never be stored (podeliver answers it with 65).
constexpr int poBAD_WIRE = exDATAERR;

// poMimeInit - ready GMime; once per program, before any other call here.
void poMimeInit();

// The Message-ID of a message between sites names its origin:
// "ORIGIN@pmdorvan.invalid" (here without the angle brackets), the same on
// every retry; the far side's records key on the origin it carries.
// poWireMessageId - the Message-ID that carries origin.
std::string poWireMessageId(const std::string& origin);

// poWireOrigin - the origin that messageId carries when it is one of ours
// (an origin of either form, see poParseOrigin); true then, else false.
bool poWireOrigin(const std::string& messageId, std::string* origin);

struct poWireOut {
  std::string messageId;  // without the angle brackets
  std::string siteAddr;   // the From address when the "from" heading holds no '@'
};

// poWriteWire - write message msg of store in wire form to the file
// descriptor fd (left open); *size (when given) gets the bytes written; poOK
// or poFAILED.
int poWriteWire(poStore* store, const poMessage& msg, const poWireOut& out, int fd,
                std::int64_t* size = nullptr);

// poWireSize - the size in bytes that poWriteWire would write; poOK or poFAILED.
int poWireSize(poStore* store, const poMessage& msg, const poWireOut& out, std::int64_t* size);

// A message read from a seekable file or from memory, not yet stored.
struct poWireIn {
  poWireIn() = default;
  poWireIn(const poWireIn&) = delete;
  poWireIn& operator=(const poWireIn&) = delete;
  ~poWireIn();
  bool ours = false;       // carries our headings and items
  poHead head;             // ours: exact; otherwise made from the mail's headers
  std::string messageId;   // without the angle brackets; "" when it has none
  bool closed = false;     // its top multipart ended with its closing delimiter
  void* parsed = nullptr;  // the parsed message (GMimeMessage)
};

// poReadWire - parse the mail in file descriptor fd (seekable, read from its
// start; it must stay open until *in is gone); poOK, poBAD_WIRE for mail that
// claims our form but breaks it or passes the limits of po_mimescan.h (counted
// before it is parsed), poFAILED for trouble reading it.
int poReadWire(int fd, poWireIn* in);

// poReadWireText - the same for mail held in memory (a copy is kept).
int poReadWireText(const std::string& mail, poWireIn* in);

// poStoreWire - store the items of a parsed message as a new body with
// in.head (a transaction must be open): ours item by item; otherwise its text
// parts as text items and every other part as a file item; poOK, poBAD_WIRE
// (also for mail of our form that is cut short or altered: see po_mime.cpp)
// or poFAILED.
int poStoreWire(poStore* store, const poWireIn& in, std::int64_t* bodyId);
