// po_base - status codes, the one error line, and small checks that every
// post-office program shares.
//
// A function that fails records one error text with poFail, and with it the
// kind of the failure where it happened (from errno or SQLite's result
// code), and returns the status the program ends with; main prints that
// text on standard error and each program maps the kind to its own exit
// code (see poReport for EXPORT and IMPORT, exitFor in poadmin).
#pragma once

#include <cstdint>
#include <string>

// Exit codes of EXPORT, IMPORT and poadmin.
constexpr int poOK = 0;
constexpr int poFAILED = 1;            // anything else; one line on stderr
constexpr int poUNDELIVERABLE = 2;     // IMPORT: PELMAR.UND written
constexpr int poBAD_MAILBOX = 3;       // mailbox name wrong or missing
constexpr int poBAD_PASSWORD = 4;      // password wrong or missing
constexpr int poBAD_PATH = 5;          // post-office path wrong
constexpr int poNOT_IN_DIRECTORY = 6;  // MAILBOX/name not in the directory

// What a failure was, as far as the caller can act on it.
enum class poKind {
  other,         // none of these: a refused message, a wrong word, a missing row...
  busy,          // others held the store longer than the wait
  permission,    // the system refused access (a file, the store read-only)
  notFound,      // a file, directory or entry is not there
  exists,        // a file or entry is there already
  badData,       // stored data is damaged (the store, an item file)
  io,            // a read or write failed: the disk is full, a device error
  openToOthers,  // the post office's modes let others read it
};

// poFail - record msg as the error of this run, of kind other; returns code.
int poFail(int code, const std::string& msg);
// poFail - the same with its kind.
int poFail(int code, poKind kind, const std::string& msg);
// poFailErrno - record msg + ": " + strerror(err), its kind from err; returns code.
int poFailErrno(int code, const std::string& msg, int err);

// poKindOfErrno - the kind of a failure with that errno.
poKind poKindOfErrno(int err);

// poLastError - the text recorded by the last poFail ("" when none).
const std::string& poLastError();
// poLastKind - the kind recorded with it (other when none).
poKind poLastKind();

// poErrorLine - the one writer of the error line: "prog: text" on stderr.
void poErrorLine(const char* prog, const std::string& text);

// poReport - EXPORT's and IMPORT's end: prints "prog: <last error>" when rc
// is a failure (not 0, not 2) and returns their exit code for rc: a
// failure of kind busy or io is 75 (exTEMPFAIL: the store cannot take it
// now, try again), any other the code of their table 0 to 6.
int poReport(const char* prog, int rc);

// poEqualNoCase - compare two texts, ASCII letters without regard to case.
bool poEqualNoCase(const std::string& a, const std::string& b);

// poTrim - the text without leading and trailing blanks and tabs.
std::string poTrim(const std::string& s);

// poCheckName - a user, post-office or mailbox name the command lines can
// carry: 1 to 127 printable characters, no blank, no '@', no ':'; returns
// poOK or poFAILED with an error naming what.
int poCheckName(const std::string& what, const std::string& name);

// poCheckPassword - 1 to 127 printable characters without blanks; poOK or poFAILED.
int poCheckPassword(const std::string& pw);

// poCheckHeading - a heading value holds no line end; poOK or poFAILED.
int poCheckHeading(const std::string& what, const std::string& value);

// poNowDate - the current local time as "MM/DD/YY HH:MM".
std::string poNowDate();

// poParseCount - a decimal number 1..2^62 from text; true when it is one.
bool poParseCount(const std::string& text, std::int64_t* out);
