// temp_file - dvCreateTempFile: the directory (TMP, tempDir, "/", "."), the
// prefix and the next value of one 16-bit counter for the whole run. Only the
// name is made; the caller or EXPORT creates the file.
#include "interchange/temp_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/gateway_config.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"

namespace {

std::uint16_t tempCounter = 0;  // moved on by every try, shared by all prefixes

// The folder last found for a TMP value and tempDir: a run asks for a name
// several times a message, and a folder that was there stays there for it.
// Only a folder that exists is kept; TMP or tempDir changed asks again.
struct KnownFolder {
  bool valid = false;
  bool hadTmp = false;
  std::string tmp, tempDir, chosen;
};
KnownFolder knownFolder;

std::string chooseDirectory() {
  const char* tmp = std::getenv("TMP");
  const KnownFolder& k = knownFolder;
  if (k.valid && k.hadTmp == (tmp != nullptr) && (tmp == nullptr || k.tmp == tmp) &&
      k.tempDir == dvConfig.tempDir)
    return k.chosen;
  std::string chosen;
  if (tmp != nullptr && dvFileExists(tmp)) chosen = tmp;
  else if (dvFileExists(dvConfig.tempDir)) chosen = dvConfig.tempDir;
  if (chosen.empty()) return dvFileExists("/") ? "/" : ".";
  knownFolder = {true, tmp != nullptr, tmp != nullptr ? tmp : "", dvConfig.tempDir, chosen};
  return chosen;
}

}  // namespace

dvStatus dvCreateTempFile(std::string* buffer, const char* prefix) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvCreateTempFile()");
  const std::string pre = prefix == nullptr ? "" : prefix;
  std::string dir = chooseDirectory();
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';

  // The digits keep the base name within 8 characters: "exp" takes up to 5.
  const std::size_t digits = pre.size() < dvTEMP_BASE_MAX ? dvTEMP_BASE_MAX - pre.size() : 0;
  unsigned long modulus = 1;
  for (std::size_t i = 0; i < digits && modulus <= 65536; ++i) modulus *= 10;

  if (digits > 0 && dir.size() + pre.size() + 1 <= dvTEMP_NAME_MAX) {
    for (unsigned tries = 0; tries <= UINT16_MAX; ++tries) {
      const unsigned value = static_cast<unsigned>(tempCounter++ % modulus);
      std::string name = dir + pre + std::to_string(value);
      if (name.size() > dvTEMP_NAME_MAX || !dvNameIsFree(name)) continue;
      // Recorded before anyone creates the file: only a file the journal
      // names is ever taken for a work file of ours.
      if (!dvJournalOwn(name)) {
        dvLogError("dvCreateTempFile-> Failed to record %s in the run journal: %s", name.c_str(),
                   std::strerror(errno));
        return dvFAILURE;
      }
      *buffer = std::move(name);
      dvLogLine(dvLOG_DETAIL, "Created temp file name [%s]", buffer->c_str());
      dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvCreateTempFile()");
      return dvOK;
    }
  }
  dvLogError("dvCreateTempFile-> Failed to create temp file");
  return dvFAILURE;
}
