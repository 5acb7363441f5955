// tagged_line - dvGetLine and dvPutLine.
#include "interchange/tagged_line.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "config/symbol_table.h"
#include "gateway/log.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

TextLine readTextLine(std::FILE* stream, std::string* line) {
  // One buffer for the whole run: getline grows it to the longest line met.
  static char* buffer = nullptr;
  static std::size_t capacity = 0;
  line->clear();
  const ssize_t got = ::getline(&buffer, &capacity, stream);
  if (got < 0) return std::ferror(stream) ? TextLine::kError : TextLine::kEnd;
  line->assign(buffer, static_cast<std::size_t>(got));
  if (line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0) {
    line->erase(line->size() - 2, 1);
  }
  return TextLine::kRead;
}

dvStatus dvGetLine(std::FILE* stream, std::int16_t* id, std::string* value) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetLine()");
  // One buffer for the line and one for its keyword, kept for the run as
  // readTextLine's: a line read allocates nothing once they have grown.
  static std::string text;
  static std::string keyword;
  for (;;) {
    TextLine got = readTextLine(stream, &text);
    if (got == TextLine::kEnd) return dvEOF;
    if (got == TextLine::kError) {
      dvLogError("dvGetLine-> Failure while reading file: %s", std::strerror(errno));
      return dvFAILURE;
    }
    // A NUL byte is no part of a text file: cutting the line there would
    // lose the rest of it unseen, so the read fails wherever the NUL stands.
    if (text.find('\0') != std::string::npos) {
      dvLogError("dvGetLine-> Failure while reading file");
      return dvFAILURE;
    }
    if (text.size() == 1) continue;  // an empty line, or one lone character at the end
    if (text.back() == '\n') text.pop_back();
    break;
  }

  std::size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  std::size_t colon = text.find(':', start);
  if (colon == std::string::npos) {
    // No colon: no keyword; callers pass such a line over or reject it.
    dvLogLine(dvLOG_LINES, "Found id [%s], value [%s]", "", text.c_str() + start);
    *id = dvID_END;
    value->assign(text, start, std::string::npos);
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetLine()");
    return dvOK;
  }
  std::size_t keyEnd = colon;
  while (keyEnd > start && isBlank(text[keyEnd - 1])) --keyEnd;
  std::size_t valueStart = colon + 1;
  while (valueStart < text.size() && isBlank(text[valueStart])) ++valueStart;

  keyword.assign(text, start, keyEnd - start);
  value->assign(text, valueStart, std::string::npos);
  dvLogLine(dvLOG_LINES, "Found id [%s], value [%s]", keyword.c_str(), value->c_str());
  *id = dvGetNumericId(keyword.c_str());
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetLine()");
  return dvOK;
}

dvStatus dvPutLine(std::FILE* stream, std::int16_t id, const char* value) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvPutLine()");
  const char* keyword = dvGetStringId(id);
  if (keyword == nullptr) {
    dvLogError("dvPutLine-> Error while writing File");
    return dvFAILURE;
  }
  static std::string line;  // one buffer for the run's lines
  line.assign(keyword);
  if (value != nullptr) {
    line += ": ";
    line += value;
    line += "\n";
  } else {
    line += ": \n";
  }
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
    dvLogError("dvPutLine-> Error while writing File: %s", std::strerror(errno));
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvPutLine()");
  return dvOK;
}
