// status - the status codes that every step of a run returns, and the log levels.
//
// A status is judged by its number alone: 0 is success, 1 to 6 a utility's
// exit code passed on, 101 the gateway's own failure, a negative value a
// utility that could not be started, 256 and up a utility ended by a signal.
//
// Trace lines: a dv function writes ">>>> Entry->" and "<<<< Exit <-" at
// dvLOG_TRACE, unless its header names it a helper of our own; helpers (with
// or without the dv prefix) write no trace lines, so that a level-2 log shows
// only the steps an operator knows.
#pragma once

#include <cstddef>
#include <cstdint>

using dvStatus = std::int16_t;

constexpr dvStatus dvOK = 0;
constexpr dvStatus dvEOF = 1;          // end of an input file (interchange readers)
constexpr dvStatus dvNO_MESSAGES = 2;  // no (further) message for the request
constexpr dvStatus dvFAILURE = 101;    // the gateway's own failure
constexpr dvStatus dvSPAWN_FAILED = -1;

// Utility exit codes as dvBadExit reads them.
constexpr dvStatus dvEXIT_INCOMPLETE = 1;
constexpr dvStatus dvEXIT_UNDELIVERABLE = 2;
constexpr dvStatus dvEXIT_BAD_MAILBOX = 3;
constexpr dvStatus dvEXIT_BAD_PASSWORD = 4;
constexpr dvStatus dvEXIT_BAD_PATH = 5;
constexpr dvStatus dvEXIT_NAME_NOT_FOUND = 6;
// EXPORT or IMPORT could not do it now (the store busy or full, an I/O
// error): a failed run that the next run repeats, never a refusal.
constexpr dvStatus dvEXIT_TEMPFAIL = 75;
// EXPORT found the message damaged and set it aside in the post office's
// hold box: the flow goes on with the messages behind it.
constexpr dvStatus dvEXIT_SET_ASIDE = 8;

// Log levels of dvLogLine.
constexpr std::int16_t dvLOG_TRACE = 2;   // entry and exit of every function
constexpr std::int16_t dvLOG_DETAIL = 3;  // utility starts, temporary names
constexpr std::int16_t dvLOG_LINES = 4;   // every tagged line read

// Longest configured text or password (a field of 128 with its terminator).
constexpr std::size_t dvMAX_TEXT = 127;
