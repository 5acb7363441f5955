// initialize - dvInitialize: the passwords and the configuration file into dvConfig.
//
// Each line takes effect as it is read (a logLevel or logFileName line governs
// the lines after it). Any line that is not a configuration key, a text over
// 127 characters, or a file or log that cannot be opened is fatal: dvFAILURE.
#include "config/initialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/gateway_config.h"
#include "config/symbol_table.h"
#include "gateway/files.h"
#include "gateway/log.h"
#include "interchange/tagged_line.h"

namespace {

// Opens the configuration file for reading. The open does not wait (a FIFO
// with no writer would hold the run for ever), and only a regular file is
// taken; nullptr otherwise, with errno set or *notRegular.
std::FILE* openConfig(const char* path, bool* notRegular) {
  *notRegular = false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool queried = ::fstat(fd, &st) == 0;
  if (!queried || !S_ISREG(st.st_mode)) {
    const int err = errno;
    *notRegular = queried;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* stream = nullptr;
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return stream;
}

// Overwrites a command-line argument in place, so that a process listing
// (/proc/<pid>/cmdline, ps) no longer shows it.
void scrubArgument(char* argument) {
  if (argument != nullptr) std::memset(argument, 'x', std::strlen(argument));
}

// Blanks and tabs, an optional sign, decimal digits up to the first other
// character; the low 8 bits as a signed value (300 gives 44, 255 gives -1).
std::int8_t parseLogLevel(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned int low = 0;  // only the low 8 bits matter, so no overflow to fear
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    low = (low * 10 + static_cast<unsigned int>(text[i] - '0')) & 0xffu;
  }
  if (negative) low = (0x100u - low) & 0xffu;
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(low));
}

// The text field that a copied key fills, or nullptr for any other id.
std::string* textField(std::int16_t id) {
  switch (id) {
    case dvID_TEMPDIR: return &dvConfig.tempDir;
    case dvID_PMDATADIR: return &dvConfig.pmdataDir;
    case dvID_LOCPONAME: return &dvConfig.locPOname;
    case dvID_DORVANUSERNAME: return &dvConfig.dorvanUserName;
    case dvID_EXPORTPGMLOC: return &dvConfig.exportPgmLoc;
    case dvID_IMPORTPGMLOC: return &dvConfig.importPgmLoc;
    case dvID_FROMADDR: return &dvConfig.fromAddr;
    case dvID_SUBJECTSTRING: return &dvConfig.subjectString;
    case dvID_ADMINADDR: return &dvConfig.adminAddr;
    default: return nullptr;
  }
}

// The key's text as the table spells it (no trace lines: a helper of our own).
const char* keyName(std::int16_t id) {
  for (const SymbolEntry* row = dvSymbolTable; row->id != dvID_END; ++row) {
    if (row->id == id) return row->text;
  }
  return "";
}

// Points the log at standard error or at the named file opened for appending.
dvStatus openLog(const std::string& name) {
  dvConfig.logFileName = name;
  if (name == "stderr") {
    dvConfig.logStream = stderr;
    return dvOK;
  }
  // A file opened by an earlier logFileName line stays open, idle.
  dvConfig.logStream = std::fopen(name.c_str(), "a");
  if (dvConfig.logStream == nullptr) {
    const int err = errno;
    dvConfig.flags &= static_cast<std::uint8_t>(~logCloseAtExit);
    dvLogError("dvInitialize-> Failed to open Log file: %s: %s", name.c_str(), std::strerror(err));
    return dvFAILURE;
  }
  return dvOK;
}

// Acts on one configuration line; dvOK, or dvFAILURE after an error line.
dvStatus applyLine(std::int16_t id, const std::string& value) {
  if (std::string* field = textField(id)) {
    *field = value;
    return dvOK;
  }
  switch (id) {
    case dvID_PROCESSOUTBOUND:
      if (sameIgnoringCase(value, "yes")) dvConfig.flags |= outboundEnabled;
      return dvOK;
    case dvID_PROCESSINBOUND:
      if (sameIgnoringCase(value, "yes")) dvConfig.flags |= inboundEnabled;
      return dvOK;
    case dvID_LOGFILENAME: return openLog(value);
    case dvID_LOGLEVEL: dvConfig.logLevel = parseLogLevel(value); return dvOK;
    default:
      dvLogError("Unknown symbol [%d] in Config file where value = %s", id, value.c_str());
      return dvFAILURE;
  }
}

// Whether id is one of the thirteen configuration keys.
bool isConfigKey(std::int16_t id) {
  return textField(id) != nullptr || id == dvID_PROCESSOUTBOUND || id == dvID_PROCESSINBOUND ||
         id == dvID_LOGFILENAME || id == dvID_LOGLEVEL;
}

}  // namespace

dvStatus dvInitialize(char** argv) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvInitialize()");
  bool notRegular = false;
  FileStream config(openConfig(argv[3], &notRegular));
  if (!config) {
    const int err = errno;
    scrubArgument(argv[1]);
    scrubArgument(argv[2]);
    if (notRegular) {
      dvLogError("dvInitialize-> Config file %s is not a regular file", argv[3]);
    } else {
      dvLogError("dvInitialize-> Failed to open Config file: %s: %s", argv[3], std::strerror(err));
    }
    return dvFAILURE;
  }
  dvConfig = GatewayConfig{};

  // The passwords are refused whole rather than cut; the message never shows them.
  const char* passwords[2] = {argv[1], argv[2]};
  for (int i = 0; i < 2; ++i) {
    if (std::strlen(passwords[i]) > dvMAX_TEXT) {
      scrubArgument(argv[1]);
      scrubArgument(argv[2]);
      dvLogError("dvInitialize-> %s password longer than %zu characters",
                 i == 0 ? "Local post office" : "Dorvan-user", dvMAX_TEXT);
      return dvFAILURE;
    }
  }
  dvConfig.localPostOfficePassword = argv[1];
  dvConfig.dorvanUserPassword = argv[2];
  scrubArgument(argv[1]);
  scrubArgument(argv[2]);
  dvConfig.flags |= logCloseAtExit;

  for (;;) {
    std::int16_t id = dvID_END;
    std::string value;
    dvStatus status = dvGetLine(config.get(), &id, &value);
    if (status == dvEOF) break;
    if (status != dvOK) {  // after the error line of dvGetLine, the file it was reading
      dvLogError("dvInitialize-> Failed to read Config file: %s", argv[3]);
      return dvFAILURE;
    }
    if (isConfigKey(id) && value.size() > dvMAX_TEXT) {
      dvLogError("dvInitialize-> Value of %s longer than %zu characters", keyName(id), dvMAX_TEXT);
      return dvFAILURE;
    }
    if (applyLine(id, value) != dvOK) return dvFAILURE;
  }
  config.close();
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInitialize()");
  return dvOK;
}

dvStatus checkTempDir(const char* configFileName) {
  if (!dvConfig.tempDir.empty()) return dvOK;
  dvLogError("dvInitialize-> tempDir is missing or empty in Config file %s", configFileName);
  return dvFAILURE;
}
