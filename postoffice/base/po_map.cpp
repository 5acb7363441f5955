// po_map - the maps of routes.
#include "po_map.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "po_base.h"

// Routes are appended to *routes, which is not cleared first; after a failure those read before it
// remain.
int poReadMap(const std::string& path, bool withClients, std::vector<poRoute>* routes,
              poMapError* err) {
  std::ifstream in(path);
  if (!in) {
    *err = {poMapError::cannotOpen, 0, errno};
    return poFAILED;
  }
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    poRoute r;
    if (!(words >> r.address) || r.address[0] == '#') continue;
    bool whole = static_cast<bool>(words >> r.dir >> r.mailbox);
    for (std::string w; whole && words >> w;) r.clients.push_back(w);
    // The two sides differ when a required CLIENT word is missing, or when a fourth word stands
    // where only three may.
    if (!whole || r.clients.empty() != !withClients) {
      *err = {poMapError::badLine, no, 0};
      return poFAILED;
    }
    routes->push_back(std::move(r));
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() marks the error.
  if (in.bad()) {
    *err = {poMapError::cannotRead, 0, 0};
    return poFAILED;
  }
  return poOK;
}

const poRoute* poFindRoute(const std::vector<poRoute>& routes, const std::string& addr) {
  const std::string a = poTrim(addr);
  for (const poRoute& r : routes) {
    // The pointer leads into routes, so it holds only while that vector is unchanged.
    if (poEqualNoCase(r.address, a)) return &r;
  }
  return nullptr;
}
