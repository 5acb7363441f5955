// Tests of the tagged-line reader and writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/gateway_config.h"
#include "interchange/tagged_line.h"

namespace {

struct MemFile {
  std::FILE* f;
  explicit MemFile(const std::string& text) : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~MemFile() { std::fclose(f); }
};

struct LineCase {
  const char* text;
  std::int16_t id;
  const char* value;
};

TEST(GetLine, SplitsKeywordAndValue) {
  const LineCase cases[] = {
      {"from: Smith\n", 18, "Smith"},
      {"FROM: Smith\n", 18, "Smith"},
      {"subject  : hi\n", 12, "hi"},
      {"date: 10/12/92 14:30\n", 15, "10/12/92 14:30"},
      {"to: a b  \n", 6, "a b  "},
      {" \tto:\t  x\n", 6, "x"},
      {"contents:\n", 16, ""},
      {"contents:   \n", 16, ""},
      {"from: Smith\r\n", 18, "Smith"},
      {"logLevel: 4", 45, "4"},
      {": v\n", 99, "v"},
  };
  for (const LineCase& c : cases) {
    MemFile file(c.text);
    std::int16_t id = 0;
    std::string value;
    ASSERT_EQ(dvGetLine(file.f, &id, &value), dvOK) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(GetLine, PassesOverEmptyLinesAndEndsWithEof) {
  MemFile file("\n\r\n\nname: A\n\n");
  std::int16_t id = 0;
  std::string value;
  ASSERT_EQ(dvGetLine(file.f, &id, &value), dvOK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(dvGetLine(file.f, &id, &value), dvEOF);
}

TEST(PutLine, WritesKeywordColonBlankValue) {
  std::FILE* f = std::tmpfile();
  ASSERT_EQ(dvPutLine(f, 16, nullptr), dvOK);
  ASSERT_EQ(dvPutLine(f, 18, ""), dvOK);
  ASSERT_EQ(dvPutLine(f, 24, nullptr), dvOK);
  ASSERT_EQ(dvPutLine(f, 19, "High"), dvOK);
  EXPECT_EQ(dvPutLine(f, 12, std::string(1100, 'x').c_str()), dvFAILURE);
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "contents: \nfrom: \nCannot send msg to Dorvan-user directly: \nPriority: High\n");
}

}  // namespace
