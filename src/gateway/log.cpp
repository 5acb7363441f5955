// log - dvLogLine, dvLogError, dvCloseLog and the line of a failed removal.
#include "gateway/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/gateway_config.h"
#include "gateway/files.h"

namespace {

std::FILE* logTarget() {
  if (dvConfig.logStream == nullptr) dvConfig.logStream = stderr;
  return dvConfig.logStream;
}

// A log file that cannot be written (a full disk, a device) is reported on
// standard error once per run: the run goes on, and every later line would
// only repeat the report.
void reportFailedWrite(std::FILE* out, int err) {
  static bool reported = false;
  if (reported || out == stderr) return;
  reported = true;
  std::fprintf(stderr, "**ERROR**-> Failed to write Log file %s: %s\n",
               dvConfig.logFileName.c_str(), std::strerror(err));
  std::fflush(stderr);
}

// Writes the optional prefix, the formatted line and its newline, and flushes
// them. The newline rule looks at the format, never at the formatted text.
void writeLine(std::FILE* out, const char* prefix, const char* format, va_list args) {
  bool written = prefix == nullptr || std::fputs(prefix, out) >= 0;
  written = std::vfprintf(out, format, args) >= 0 && written;
  if (std::strchr(format, '\n') == nullptr) written = std::fputc('\n', out) != EOF && written;
  written = std::fflush(out) == 0 && written;
  if (!written) reportFailedWrite(out, errno);
}

}  // namespace

void dvLogLine(std::int16_t level, const char* format, ...) {
  if (level > static_cast<std::int16_t>(dvConfig.logLevel)) return;
  va_list args;
  va_start(args, format);
  writeLine(logTarget(), nullptr, format, args);
  va_end(args);
}

void dvLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(logTarget(), "**ERROR**-> ", format, args);
  va_end(args);
}

// Closes the log stream. Standard error is flushed, never closed: the process
// (and a sanitizer's report at exit) still writes to descriptor 2.
void dvCloseLog() {
  if (dvConfig.logStream == nullptr) return;
  if (dvConfig.logStream == stderr) {
    std::fflush(stderr);
  } else {
    std::fclose(dvConfig.logStream);
  }
  dvConfig.logStream = nullptr;
}

void dvLogUnlinkFailure(const std::string& path, const char* who, const char* what) {
  const int err = errno;
  dvLogError("%s-> Failed to unlink %s%s%s: %s", who, what, *what != '\0' ? " " : "", path.c_str(),
             std::strerror(err));
  errno = err;
}

bool dvUnlinkOrLog(const std::string& path, const char* who, const char* what,
                   const std::string& shown) {
  if (dvRemoveFile(path)) return true;
  dvLogUnlinkFailure(shown.empty() ? path : shown, who, what);
  return false;
}
