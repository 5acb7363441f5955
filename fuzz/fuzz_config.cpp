// fuzz_config - dvInitialize over any configuration file. Every configured
// text it accepts fits its field, and both passwords leave the argument list.
//
// The input must not make the reader open a log file anywhere on the machine:
// inputs whose logFileName lines name anything but "stderr" or one "fuzz.log"
// (in the working folder) are refused before dvInitialize sees them. The same
// reader finds those lines, so no line split can slip past the check.
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/initialize.h"
#include "config/symbol_table.h"
#include "fuzz_common.h"
#include "gateway/status.h"
#include "interchange/tagged_line.h"

namespace {

const std::string& inputPath() {
  static const std::string path = [] {
    std::atexit([] { unlink(("fuzz-config-" + std::to_string(getpid()) + ".conf").c_str()); });
    return "fuzz-config-" + std::to_string(getpid()) + ".conf";
  }();
  return path;
}

// Whether every logFileName line of the file is safe to obey.
bool logLinesSafe(const std::uint8_t* data, std::size_t size) {
  std::FILE* stream = fuzzOpen(data, size);
  if (stream == nullptr) return true;
  int files = 0;
  bool safe = true;
  std::int16_t id;
  std::string value;
  dvStatus status;
  while (safe && (status = dvGetLine(stream, &id, &value)) == dvOK) {
    if (id != dvID_LOGFILENAME || value == "stderr") continue;
    safe = value == "fuzz.log" && ++files == 1;
  }
  std::fclose(stream);
  return safe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzResetConfig();
  if (!logLinesSafe(data, size)) return -1;
  std::FILE* file = std::fopen(inputPath().c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
  std::fclose(file);

  char program[] = "PMDORVAN";
  char localPassword[] = "LocalSecret";
  char dorvanPassword[] = "DorvanSecret";
  std::string path = inputPath();
  char* argv[] = {program, localPassword, dorvanPassword, path.data(), nullptr};
  dvStatus status = dvInitialize(argv);

  FUZZ_CHECK(status == dvOK || status == dvFAILURE);
  FUZZ_CHECK(std::strstr(localPassword, "Secret") == nullptr);
  FUZZ_CHECK(std::strstr(dorvanPassword, "Secret") == nullptr);
  if (status == dvOK) {
    FUZZ_CHECK(dvConfig.localPostOfficePassword == "LocalSecret");
    FUZZ_CHECK(dvConfig.dorvanUserPassword == "DorvanSecret");
    for (const std::string* text :
         {&dvConfig.tempDir, &dvConfig.pmdataDir, &dvConfig.locPOname, &dvConfig.dorvanUserName,
          &dvConfig.exportPgmLoc, &dvConfig.importPgmLoc, &dvConfig.fromAddr,
          &dvConfig.subjectString, &dvConfig.adminAddr, &dvConfig.logFileName}) {
      FUZZ_CHECK(text->size() <= dvMAX_TEXT);
    }
    FUZZ_CHECK((dvConfig.flags & ~(outboundEnabled | inboundEnabled | logCloseAtExit)) == 0);
  }
  if (dvConfig.logStream != nullptr && dvConfig.logStream != stderr) {
    std::fclose(dvConfig.logStream);
    unlink("fuzz.log");  // appended to by every input that names it
  }
  dvConfig.logStream = nullptr;
  return 0;
}
