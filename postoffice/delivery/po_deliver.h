// po_deliver - the delivery of one message for one recipient into the post
// office and mailbox that podeliver's map names: shared by the delivery
// command (one message on standard input) and the LMTP server (many
// messages a connection, each store kept open between them).
//
// Each function answers with a sysexits code (0 stored, or stored before;
// exDATAERR mail that can never be stored; exNOUSER a recipient not in the
// map; exNOPERM a client the map does not name for it; exTEMPFAIL any other
// trouble, which the MTA retries) and, when it is not 0, the one-line text
// why.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "po_map.h"
#include "po_store.h"

// poRouteOf - the route for rcpt in podeliver's map at path: 0, exNOUSER
// (none), exTEMPFAIL (an unreadable map, a line of the wrong form).
int poRouteOf(const std::string& path, const std::string& rcpt, poRoute* r, std::string* why);

// poClientAllowed - whether r takes mail from client ("" a local sender).
bool poClientAllowed(const poRoute& r, const std::string& client);

// poCheckRoute - the route of rcpt, checked for client: 0, exTEMPFAIL,
// exNOUSER or exNOPERM.
int poCheckRoute(const std::string& map, const std::string& rcpt, const std::string& client,
                 poRoute* r, std::string* why);

// The mail of one delivery: kept in memory up to poSpool::kInMemory bytes,
// larger mail in an unnamed file in dir (fd), which the parser may seek in;
// memory stays flat with a large attachment.
struct poSpool {
  static constexpr std::size_t kInMemory = std::size_t{256} * 1024;
  std::string dir;
  std::string mail;
  int fd = -1;
  poSpool() = default;
  poSpool(const poSpool&) = delete;
  poSpool& operator=(const poSpool&) = delete;
  ~poSpool();
};

// poSpoolAdd - append n bytes; false on failure (errno says why).
bool poSpoolAdd(poSpool* spool, const char* data, std::size_t n);

// poSpoolClear - empty it for the next message (its file closed).
void poSpoolClear(poSpool* spool);

// The stores of one delivery program, by directory, each opened once with
// poDeferSync and kept open for the next delivery into it (dropped after a
// failure, reopened by the next).
struct poStores {
  std::map<std::string, std::unique_ptr<poStore>> open;
  // Set by a program that answers before it checkpoints (the LMTP server):
  // poDeliver leaves a full WAL's checkpoint to poCheckpointStores.
  bool checkpointLater = false;
};

// poCheckpointStores - the checkpoint of each open store whose WAL a
// delivery filled (poCheckpointIfFull).
void poCheckpointStores(poStores* stores);

// poDeliver - store the spooled mail for rcpt into r's mailbox, durable
// before it returns (group commit); 0 also for a message stored before.
int poDeliver(poStores* stores, const poRoute& r, const std::string& rcpt, const poSpool& mail,
              std::string* why);
