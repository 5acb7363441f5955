// po_base - status codes, the one error line, and small checks that every
// post-office program shares.
//
// A function that fails records one error text with poFail and returns the
// exit code the program ends with; main prints that text on standard error.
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

// poFail - record msg as the error of this run; returns code.
int poFail(int code, const std::string& msg);

// poLastError - the text recorded by the last poFail ("" when none).
const std::string& poLastError();

// poReport - print "prog: <last error>" on stderr when rc is a failure (not
// 0, not 2); returns rc.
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
