// po_relay - poadmin relay: carries the foreign outbox of each post office
// that a network map names into the mailboxes its routes name (the map:
// "FOREIGN-ADDRESS POST-OFFICE-DIR MAILBOX" a line, see po_map). A message
// goes target first, then out of the outbox; a target that took it before
// (a relay stopped in between) takes it no second time.
#pragma once

#include <string>
#include <vector>

#include "po_map.h"

// poReadNetworkMap - the routes of the network map at path; poOK, or
// exCONFIG with the error line (the map missing or a line wrong).
int poReadNetworkMap(const std::string& path, std::vector<poRoute>* routes);

// poRelayDirs - the post-office directories the routes name, each once, in
// the map's order.
std::vector<std::string> poRelayDirs(const std::vector<poRoute>& routes);

// poRelayOutbox - carry the foreign outbox of the post office in dir: each
// message whose every address a route names is copied into the mailboxes
// they lead to and then leaves the outbox (*moved counts them); one with an
// address without a route stays, with a line on stderr (*left); a damaged
// one is set aside into the hold box, with a line (*held). A remote post
// office whose address no route names gets a warning line. poOK; exCONFIG
// (a route's mailbox missing), exTEMPFAIL (a message changed while it was
// read), or another failure of the store.
int poRelayOutbox(const std::string& dir, const std::vector<poRoute>& routes, int* moved, int* left,
                  int* held);
