// tagged_line - read and write the "keyword: value" lines of every file.
//
// Neither function opens, positions or closes the stream it is given.
//
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/run.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "gateway/status.h"

// dvGetLine - read the next line that holds anything; dvOK with id and value set,
// dvEOF at the end of the file, dvFAILURE when the stream cannot be read or the
// line holds a NUL byte. Lines end in LF or CR LF and are read whole, however
// long. A line without a colon gives id 99 and the whole line (less its
// leading blanks) as its value, with no unknown-symbol line.
dvStatus dvGetLine(std::FILE* stream, std::int16_t* id, std::string* value);

// dvPutLine - write "keyword: value\n" for id (value may be null), whole
// whatever its length; dvOK, or dvFAILURE after an error line.
dvStatus dvPutLine(std::FILE* stream, std::int16_t id, const char* value);

// What readTextLine found.
enum class TextLine { kRead, kEnd, kError };

// readTextLine - the next line of stream, whatever its length, with its line
// end; a CR LF end comes back as LF (a CR anywhere else stays). kRead with
// *line set (the last line of a file may lack its LF), kEnd when nothing is
// left, kError when the stream cannot be read. A helper of our own: it writes
// no trace line.
TextLine readTextLine(std::FILE* stream, std::string* line);
