// po_lines - reading and writing tagged lines.
#include "po_lines.h"

#include "po_base.h"

// Bytes are taken one by one up to LF, so a line of any length comes back whole; a last line
// without LF still counts.
bool poReadLine(std::FILE* stream, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::getc(stream)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  // Tells the end of the file from an empty line: "\n" alone gives true and "".
  if (!any) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

poLine poSplitLine(const std::string& raw) {
  poLine out;
  out.raw = raw;
  std::size_t start = raw.find_first_not_of(" \t");
  if (start == std::string::npos) {
    out.blank = true;
    return out;
  }
  out.atColumn0 = (start == 0);
  // Only the first colon splits: " To : a:b " gives keyword "To" and value "a:b ", its trailing
  // blank kept.
  std::size_t colon = raw.find(':', start);
  if (colon == std::string::npos) return out;
  out.tagged = true;
  std::size_t kwEnd = colon;
  while (kwEnd > start && (raw[kwEnd - 1] == ' ' || raw[kwEnd - 1] == '\t')) --kwEnd;
  out.keyword = raw.substr(start, kwEnd - start);
  std::size_t v = raw.find_first_not_of(" \t", colon + 1);
  out.value = (v == std::string::npos) ? "" : raw.substr(v);
  return out;
}

bool poIs(const poLine& line, const char* kw) {
  return line.tagged && poEqualNoCase(line.keyword, kw);
}

bool poPutLine(std::FILE* stream, const char* kw, const std::string& value) {
  std::string text = std::string(kw) + ": " + value + "\n";
  // True means the stream took the bytes; a failed write may show only at the flush.
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}
