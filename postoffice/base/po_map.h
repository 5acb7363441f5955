// po_map - the maps that say where mail for an address goes: one route a
// line, "ADDRESS POST-OFFICE-DIR MAILBOX" and, in podeliver's map, the
// CLIENT words after them (the MTAs that may send mail for ADDRESS); blank
// lines and lines that start with '#' are skipped, a CR before the line end
// is dropped. poadmin relay reads the network map, podeliver its map.
#pragma once

#include <string>
#include <vector>

struct poRoute {
  std::string address, dir, mailbox;
  std::vector<std::string> clients;  // podeliver's map only
};

// What went wrong in reading a map (each caller words its own line).
struct poMapError {
  enum What { none, cannotOpen, badLine, cannotRead } what = none;
  int line = 0;   // badLine: its number, from 1
  int error = 0;  // cannotOpen: errno
};

// poReadMap - every route of the map at path in order; withClients: each
// route has one or more CLIENT words, else exactly the three words. poOK,
// or poFAILED with *err set (no error text recorded).
int poReadMap(const std::string& path, bool withClients, std::vector<poRoute>* routes,
              poMapError* err);

// poFindRoute - the first route for addr (blanks around it ignored, letters
// without regard to case); nullptr when none.
const poRoute* poFindRoute(const std::vector<poRoute>& routes, const std::string& addr);
