// tagged_line - dvGetLine and dvPutLine.
#include "interchange/tagged_line.h"

#include <cstring>

#include "config/symbol_table.h"
#include "gateway/log.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

enum class PieceResult { kRead, kEnd, kError };

// Reads up to and including the next newline, at most dvLINE_PIECE characters.
// CR LF counts as one newline, as a text-mode read sees it, so the CR is never
// part of a value and a piece boundary never falls between the two.
PieceResult readPiece(std::FILE* stream, std::string* piece) {
  piece->clear();
  while (piece->size() < dvLINE_PIECE) {
    int c = std::getc(stream);
    if (c == EOF) break;
    if (c == '\r') {
      int next = std::getc(stream);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, stream);
      }
    }
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (!piece->empty()) return PieceResult::kRead;
  return std::ferror(stream) ? PieceResult::kError : PieceResult::kEnd;
}

}  // namespace

dvStatus dvGetLine(std::FILE* stream, std::int16_t* id, std::string* value) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetLine()");
  std::string text;
  for (;;) {
    PieceResult got = readPiece(stream, &text);
    if (got == PieceResult::kEnd) return dvEOF;
    if (got == PieceResult::kError) {
      dvLogError("dvGetLine-> Failure while reading file");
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

  std::string keyword = text.substr(start, keyEnd - start);
  std::string found = text.substr(valueStart);
  dvLogLine(dvLOG_LINES, "Found id [%s], value [%s]", keyword.c_str(), found.c_str());
  *id = dvGetNumericId(keyword.c_str());
  *value = std::move(found);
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
  std::string line = keyword;
  if (value != nullptr) {
    if (std::strlen(keyword) + std::strlen(value) > dvMAX_PUT_LINE) {
      dvLogError("dvPutLine-> Line for [%s] longer than %zu characters", keyword, dvMAX_PUT_LINE);
      return dvFAILURE;
    }
    line += ": ";
    line += value;
    line += "\n";
  } else {
    line += ": \n";
  }
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
    dvLogError("dvPutLine-> Error while writing File");
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvPutLine()");
  return dvOK;
}
