// tagged_line - read and write the "keyword: value" lines of every file.
//
// Neither function opens, positions or closes the stream it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "gateway/status.h"

// Longest piece taken from a stream in one read, and longest written line
// (keyword and value together).
constexpr std::size_t dvLINE_PIECE = 1023;
constexpr std::size_t dvMAX_PUT_LINE = 1020;

// dvGetLine - read the next line that holds anything; dvOK with id and value set,
// dvEOF at the end of the file, dvFAILURE when the stream cannot be read or the
// line holds a NUL byte. Lines end in LF or CR LF; a line is taken in pieces
// of at most 1023 characters. A line without a colon gives id 99 and the whole
// line (less its leading blanks) as its value, with no unknown-symbol line.
dvStatus dvGetLine(std::FILE* stream, std::int16_t* id, std::string* value);

// dvPutLine - write "keyword: value\n" for id (value may be null);
// dvOK, or dvFAILURE after an error line.
dvStatus dvPutLine(std::FILE* stream, std::int16_t id, const char* value);
