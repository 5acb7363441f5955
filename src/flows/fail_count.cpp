// fail_count - the refusal counts in tempDir/.FAILURES.
//
// The file is small (one line per waiting message), read whole once per run
// and written whole on every change.
// It is replaced through a temporary name, so a killed run leaves the old or
// the new counts; a lost count only delays the report to the administrator.
#include "flows/fail_count.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "config/gateway_config.h"
#include "gateway/files.h"
#include "gateway/log.h"

namespace {

// A leading dot: a mailbox export never gives a detached attachment such a
// name, so no peer can write this file.
constexpr const char* kFailFile = ".FAILURES";

using Counts = std::map<std::string, int>;

// The counts as this run last read or wrote them. Only the run that holds
// the run lock touches the file, so it is read once per run, not for every
// message; a write that fails leaves the file as it may be, and the next
// look reads it again.
struct Known {
  std::string path;  // the file the counts are of
  Counts counts;
  bool present = false;  // whether the file is there
  bool valid = false;
};
Known known;

void remember(const std::string& path, const Counts& counts, bool present) {
  known = {path, counts, present, true};
}

// The counts as the run knows them, read first when it does not: a look
// at them copies nothing.
const Counts& knownCounts() {
  const std::string path = dvWorkPath(kFailFile);
  if (known.valid && known.path == path) return known.counts;
  Counts counts;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos || blank + 1 >= line.size()) continue;
    int n = std::atoi(line.substr(0, blank).c_str());
    if (n > 0) counts[line.substr(blank + 1)] = n;
  }
  // Unreadable is taken as no counts, as before; only a file that could not
  // be opened counts as absent.
  remember(path, counts, in.is_open());
  return known.counts;
}

Counts readCounts() { return knownCounts(); }

// Whether the counts file is there (as far as this run knows).
bool countsFilePresent() {
  knownCounts();
  return known.present;
}

void writeCounts(const Counts& counts) {
  const std::string path = dvWorkPath(kFailFile);
  known.valid = false;
  if (counts.empty()) {
    if (dvQueryFile(path) != FileState::kMissing && !dvUnlinkOrLog(path, "dvCountFailure", "")) {
      return;
    }
    remember(path, counts, false);
    return;
  }
  const std::string fresh = path + ".new";
  int err = 0;  // the reason of the failed open, write or rename
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (const auto& [key, n] : counts) out << n << ' ' << key << '\n';
    out.flush();
    if (out && std::rename(fresh.c_str(), path.c_str()) == 0) {
      remember(path, counts, true);
      return;
    }
    err = errno;
  }
  std::remove(fresh.c_str());
  dvLogError("dvCountFailure-> Failed to write %s: %s", path.c_str(), std::strerror(err));
}

}  // namespace

int dvFailCount(const std::string& key) {
  const Counts& counts = knownCounts();
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

int dvCountFailure(const std::string& key) {
  Counts counts = readCounts();
  int n = ++counts[key];
  writeCounts(counts);
  return n;
}

int dvCountRefusal(const std::string& key, const char* caller, const std::string& what) {
  const int n = dvCountFailure(key);
  dvLogError("%s-> IMPORT refused %s: refusal %d of %d in a row", caller, what.c_str(), n,
             dvREFUSALS_TO_ADMIN);
  return n;
}

namespace {

void clearWhere(bool (*match)(const std::string& key, const std::string& text),
                const std::string& text) {
  if (!countsFilePresent()) return;
  Counts counts = readCounts();
  bool changed = false;
  for (auto it = counts.begin(); it != counts.end();) {
    if (match(it->first, text)) {
      it = counts.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed || counts.empty()) writeCounts(counts);
}

}  // namespace

void dvClearFailure(const std::string& key) {
  clearWhere([](const std::string& k, const std::string& t) { return k == t; }, key);
}

void dvClearFailures(const std::string& prefix) {
  clearWhere(
      [](const std::string& k, const std::string& t) { return k.compare(0, t.size(), t) == 0; },
      prefix);
}

std::string dvContentDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::uint64_t h = 1469598103934665603ULL;  // 64-bit FNV-1a
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
    if (!in) break;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}
