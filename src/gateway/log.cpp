// log - dvLogLine and dvLogError.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/gateway_config.h"
#include "gateway/log.h"

namespace {

std::FILE* logTarget() {
  if (dvConfig.logStream == nullptr) dvConfig.logStream = stderr;
  return dvConfig.logStream;
}

// Writes the formatted line and flushes it. The newline rule looks at the
// format, never at the formatted text.
void writeLine(std::FILE* out, const char* format, va_list args) {
  std::vfprintf(out, format, args);
  if (std::strchr(format, '\n') == nullptr) std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

void dvLogLine(std::int16_t level, const char* format, ...) {
  if (level > static_cast<std::int16_t>(dvConfig.logLevel)) return;
  va_list args;
  va_start(args, format);
  writeLine(logTarget(), format, args);
  va_end(args);
}

void dvLogError(const char* format, ...) {
  std::FILE* out = logTarget();
  std::fputs("**ERROR**-> ", out);
  va_list args;
  va_start(args, format);
  writeLine(out, format, args);
  va_end(args);
}
