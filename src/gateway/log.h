// log - the leveled log line and the error line that every function writes.
//
// Both write to dvConfig.logStream (standard error until a log file is named),
// add a newline unless the format holds one, and flush after every line.
// They are the log, not steps of the run: neither writes a trace line, and
// neither ends the process (a log file that cannot be written is reported
// once on standard error, and the run goes on).
#pragma once

#include <cstdint>
#include <string>

// dvLogLine - write the line when level <= dvConfig.logLevel; returns nothing.
void dvLogLine(std::int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// dvLogError - write "**ERROR**-> " and the line, whatever the level; returns nothing.
void dvLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// dvCloseLog - close the log file (standard error is flushed, never closed).
void dvCloseLog();

// dvUnlinkOrLog - remove path (dvRemoveFile); when that fails, write the
// error line "WHO-> Failed to unlink WHAT NAME: REASON" (WHAT left out when
// what is empty; NAME is shown, or path when shown is empty) and return
// false with errno as the removal left it.
bool dvUnlinkOrLog(const std::string& path, const char* who, const char* what,
                   const std::string& shown = "");

// dvLogUnlinkFailure - that error line alone, for errno as it stands.
void dvLogUnlinkFailure(const std::string& path, const char* who, const char* what);
