// Tests of the tagged-line reader and writer.
#include "interchange/tagged_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/gateway_config.h"
#include "config/run_record_reset.h"

namespace {

// Holds the text in a temporary file that goes away when closed. The rewind puts the position back
// on the first byte, because dvGetLine reads from wherever the stream stands. Writing by size
// rather than to a terminator lets the text carry NUL bytes.
struct MemFile {
  std::FILE* f;
  explicit MemFile(const std::string& text) : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~MemFile() { std::fclose(f); }
};

// One input line with the id and value expected of it. An id of 99 stands for a keyword that the
// symbol table does not give an id, as with the empty keyword in ": v".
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

// Each empty line, CR LF included, is one LF by the time dvGetLine checks its size, so its loop
// reads on within the same call. The empty line after "name: A" therefore gives dvEOF, not a line
// with an empty value.
TEST(GetLine, PassesOverEmptyLinesAndEndsWithEof) {
  MemFile file("\n\r\n\nname: A\n\n");
  std::int16_t id = 0;
  std::string value;
  ASSERT_EQ(dvGetLine(file.f, &id, &value), dvOK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(dvGetLine(file.f, &id, &value), dvEOF);
}

// Reads every line of text: "id|value" for each, then the final status.
std::string readAll(const std::string& text) {
  // The final status is part of the result, so a read that stops early differs from one that
  // reaches the end: dvEOF shows as 1 and dvFAILURE as 101.
  MemFile file(text);
  std::string got;
  std::int16_t id = 0;
  std::string value;
  dvStatus status;
  while ((status = dvGetLine(file.f, &id, &value)) == dvOK) {
    got += std::to_string(id) + "|" + value + "\n";
  }
  return got + "status " + std::to_string(status);
}

TEST(GetLine, LongLinesAreReadWhole) {
  // Lines around the old 1023-character piece and far beyond it: whatever
  // stands after the first 1023 characters is part of the value, never a
  // line of its own (a subject ending in "original_from: x" stays a subject).
  for (std::size_t length : {1014u, 1015u, 1022u, 5000u, 300000u}) {
    // "subject: " is 9 characters, so with 1014 letters the tail starts right after character
    // 1023.
    const std::string subject = std::string(length, 'a') + " original_from: x";
    EXPECT_EQ(readAll("subject: " + subject + "\nfrom: y\n"), "12|" + subject + "\n18|y\nstatus 1")
        << length;
    // The same value must come back from a CR LF line: the CR is dropped before the value is cut
    // out.
    EXPECT_EQ(readAll("subject: " + subject + "\r\nPriority: p\r\n"),
              "12|" + subject + "\n19|p\nstatus 1")
        << length;
  }
}

TEST(GetLine, LinesWithoutColonAndLoneCharacters) {
  // No colon: id 99 and the line less its leading blanks; a lone CR stays in a value.
  EXPECT_EQ(readAll("  just text here\n\t \nname: A\rB\nz"),
            "99|just text here\n99|\n1|A\rB\nstatus 1");
  // A "\t " line above still counts as a line with an empty value, while bare line ends do not;
  // nor does the lone "z" at the end, being one character long.
  EXPECT_EQ(readAll("\n\n\r\n"), "status 1");
  EXPECT_EQ(readAll(""), "status 1");
}

TEST(GetLine, NulByteOrUnreadableStreamFails) {
  RunRecordReset reset;
  // The lengths are given because a string built from the bare literal would end at its first NUL.
  const std::string cases[] = {std::string("\0name: A\n", 9), std::string("name: A\0B\n", 10),
                               std::string("name: A\n\0\n", 10)};
  for (const std::string& text : cases) {
    testing::internal::CaptureStderr();
    std::string got = readAll(text);
    // Only the last ten characters are compared, since the third text yields "1|A" before its NUL
    // line fails.
    EXPECT_EQ(got.substr(got.size() - 10), "status 101");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "**ERROR**-> dvGetLine-> Failure while reading file\n");
  }
  // The NUL failures carry no system reason, but a failed read appends the errno text.
  std::FILE* dir = std::fopen("/", "r");  // opens, but cannot be read
  ASSERT_NE(dir, nullptr);
  std::int16_t id = 7;
  std::string value = "kept";
  testing::internal::CaptureStderr();
  EXPECT_EQ(dvGetLine(dir, &id, &value), dvFAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "**ERROR**-> dvGetLine-> Failure while reading file: Is a directory\n");
  // dvGetLine returns before it assigns either output, so a failed read leaves the caller's id and
  // value as they were.
  EXPECT_EQ(id, 7);
  EXPECT_EQ(value, "kept");
  std::fclose(dir);
}

TEST(GetLine, LogsEachLineReadAtLevelFour) {
  RunRecordReset reset;
  dvConfig.logStream = std::tmpfile();
  dvConfig.logLevel = 4;
  // The "%s" in the value must reach the log unchanged, which holds only while values are passed
  // as arguments and never as the format.
  MemFile file("\n X-Mailer : mine %s\n");
  std::int16_t id = 0;
  std::string value;
  ASSERT_EQ(dvGetLine(file.f, &id, &value), dvOK);
  EXPECT_EQ(id, 99);
  EXPECT_EQ(value, "mine %s");
  // The stream was last written to, so it must be repositioned before it can be read.
  std::rewind(dvConfig.logStream);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, dvConfig.logStream);
  EXPECT_EQ(std::string(buf, n),
            ">>>> Entry->    dvGetLine()\n"
            "Found id [X-Mailer], value [mine %s]\n"
            ">>>> Entry->    dvGetNumericId()\n"
            "**ERROR**-> dvGetNumericId-> Unknown symbol [X-Mailer]\n"
            "<<<< Exit <-    dvGetLine()\n");
  std::fclose(dvConfig.logStream);
}

TEST(PutLine, WrittenLinesOfAnyLengthReadBack) {
  std::FILE* f = std::tmpfile();
  // Trailing blanks survive the round trip, but a value with leading blanks would not, because
  // dvGetLine skips the blanks after the colon.
  const std::pair<std::int16_t, std::string> lines[] = {{18, "Smith at HQ"},
                                                        {15, "10/12/92 14:30"},
                                                        {13, "a b\tc  "},
                                                        {16, ""},
                                                        {12, std::string(1020 - 7, 's')},
                                                        {19, std::string(1011, 'p')},
                                                        {18, std::string(70000, 'f')}};
  for (const auto& [id, value] : lines) ASSERT_EQ(dvPutLine(f, id, value.c_str()), dvOK);
  std::rewind(f);
  for (const auto& [id, value] : lines) {
    std::int16_t got = 0;
    std::string text;
    ASSERT_EQ(dvGetLine(f, &got, &text), dvOK);
    EXPECT_EQ(got, id);
    EXPECT_EQ(text, value);
  }
  std::fclose(f);
}

TEST(PutLine, WritesKeywordColonBlankValue) {
  std::FILE* f = std::tmpfile();
  ASSERT_EQ(dvPutLine(f, 16, nullptr), dvOK);
  // A null value and an empty one give the same bytes, the keyword followed by ": " and LF.
  ASSERT_EQ(dvPutLine(f, 18, ""), dvOK);
  ASSERT_EQ(dvPutLine(f, 24, nullptr), dvOK);
  ASSERT_EQ(dvPutLine(f, 19, "High"), dvOK);
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "contents: \nfrom: \nCannot send msg to Dorvan-user directly: \nPriority: High\n");
}

}  // namespace
