// po_lines - the tagged lines "keyword: value" of the interchange files,
// read and written by the post office's own code.
//
// Lines end in LF or CR LF on reading and in LF on writing; values are kept
// whole, whatever their length.
#pragma once

#include <cstdio>
#include <string>

// Longest heading line the programs take (a damaged file cannot make them
// hold more): the same for tagged files and archives, so that whatever one
// stores the other can carry.
constexpr std::size_t poMAX_HEADING = std::size_t{16} * 1024 * 1024;

// One line split into its parts.
struct poLine {
  std::string raw;         // the line without its line end
  std::string keyword;     // text before the first colon, blanks around it dropped
  std::string value;       // text after the colon and the blanks that follow it
  bool tagged = false;     // the line holds a colon
  bool blank = false;      // the line holds nothing but blanks and tabs
  bool atColumn0 = false;  // the keyword starts in the first column
};

// poReadLine - read the next line of stream into *line (line end and a CR
// before it removed); true when a line was read, false at the end of the
// file or on a read error (check ferror).
bool poReadLine(std::FILE* stream, std::string* line);

// poSplitLine - split raw into keyword and value; returns the parts.
poLine poSplitLine(const std::string& raw);

// poIs - the line is tagged and its keyword is kw (letters without regard to case).
bool poIs(const poLine& line, const char* kw);

// poPutLine - write "kw: value\n"; true when the whole line was taken.
bool poPutLine(std::FILE* stream, const char* kw, const std::string& value);
