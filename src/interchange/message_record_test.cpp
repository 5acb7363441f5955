// Tests of the message-record readers, the quoting copy and the wrapper writer.
//
// The readers and dvCopyFile work on small files through tmpfile(); the
// wrapper writer runs the scripted fake utility in place of EXPORT.
#include "interchange/message_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/gateway_config.h"
#include "config/run_record_reset.h"
#include "flows/outbound.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct MemFile {
  std::FILE* f;
  explicit MemFile(const std::string& text = "") : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~MemFile() { std::fclose(f); }
  std::string all() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    int c;
    while ((c = std::getc(f)) != EOF) out.push_back(static_cast<char>(c));
    return out;
  }
  std::string rest() {
    std::string out;
    int c;
    while ((c = std::getc(f)) != EOF) out.push_back(static_cast<char>(c));
    return out;
  }
};

using testsupport::readFile;
using testsupport::writeFile;

class MessageRecord : public ::testing::Test {
 protected:
  RunRecordReset reset_;
  void SetUp() override {
    dvConfig.logStream = log.f;
    dvConfig.logLevel = 0;
  }
  MemFile log;
};

TEST_F(MessageRecord, ParseFillsHeadingsAndStopsAtPriority) {
  dvConfig.msgNumber = "old";
  MemFile file(
      "junk: x\nmessage:\nfrom: Ann at HQ\nto: Bob at FAR\nsubject: Hi\n"
      "date: 10/12/92 14:30\nPriority: HIGH\nnext: line\n");
  ASSERT_EQ(dvParseOneMessage(file.f), dvOK);
  EXPECT_EQ(dvConfig.msgFrom, "Ann at HQ");
  EXPECT_EQ(dvConfig.msgDate, "10/12/92 14:30");
  EXPECT_EQ(dvConfig.msgPriority, "HIGH");
  EXPECT_EQ(dvConfig.msgNumber, "old");
  EXPECT_EQ(file.rest(), "next: line\n");
}

TEST_F(MessageRecord, ParseWithoutPriorityReadsToTheEnd) {
  dvConfig.msgPriority = "stale";
  MemFile file("message:\nfrom: A\ndate: d1\nmessage:\nfrom: B\ndate: d2\n");
  ASSERT_EQ(dvParseOneMessage(file.f), dvOK);
  EXPECT_EQ(dvConfig.msgFrom, "B");
  EXPECT_EQ(dvConfig.msgDate, "d2");
  EXPECT_EQ(dvConfig.msgPriority, "");
}

TEST_F(MessageRecord, ParseOfMailboxExportStopsAtMsgNumber) {
  dvConfig.flags |= inboundParsing;
  MemFile file("message:\nfrom: peer\nmsg#: 17\nPriority: LOW\noriginal_from: x\n");
  ASSERT_EQ(dvParseOneMessage(file.f), dvOK);
  EXPECT_EQ(dvConfig.msgNumber, "17");
  EXPECT_EQ(dvConfig.msgPriority, "");
  EXPECT_EQ(file.rest(), "Priority: LOW\noriginal_from: x\n");
}

TEST_F(MessageRecord, ParseWithoutMessageLineLeavesEveryField) {
  dvConfig.msgNumber = "1";
  dvConfig.msgFrom = "f";
  dvConfig.msgDate = "d";
  dvConfig.msgPriority = "p";
  MemFile file("from: other\nPriority: x\n");
  EXPECT_EQ(dvParseOneMessage(file.f), dvEOF);
  EXPECT_EQ(dvConfig.msgNumber, "1");
  EXPECT_EQ(dvConfig.msgFrom, "f");
  EXPECT_EQ(dvConfig.msgDate, "d");
  EXPECT_EQ(dvConfig.msgPriority, "p");
  MemFile empty;
  EXPECT_EQ(dvParseOneMessage(empty.f), dvEOF);
}

TEST_F(MessageRecord, SkiptoItemStopsJustAfterTheLine) {
  MemFile file("a: 1\ncontents:\nb: 2\n");
  EXPECT_EQ(dvSkiptoItem(file.f, 16), dvOK);
  EXPECT_EQ(file.rest(), "b: 2\n");
  MemFile none("a: 1\n");
  EXPECT_EQ(dvSkiptoItem(none.f, 16), dvEOF);
}

struct FileItemCase {
  const char* text;
  dvStatus result;
  const char* name;
  const char* fromAddr;
};

TEST_F(MessageRecord, GetFileItemFindsTheNameOfTheWrapper) {
  const FileItemCase cases[] = {
      // the name alone: leading blank passed over, words after it dropped
      {"from: p\nfile item:  /t/exp1 ARCHIVE 9\noriginal_from: a\n", dvOK, "/t/exp1", "p"},
      {"file item: exp1\ntext item:\noriginal_from: a\n", dvOK, "exp1", ""},
      // a tab does not end the name
      {"file item: a\tb c\noriginal_from: a\n", dvOK, "a\tb", ""},
      // the second of two file items
      {"file item: one\nfile item: two\noriginal_from: a\n", dvOK, "two", ""},
      // a file item after original_from is not read
      {"file item: one\noriginal_from: a\nfile item: late\n", dvOK, "one", ""},
      // no file item at all: the empty name, which every caller refuses
      {"from: p\noriginal_from: a\n", dvOK, "", "p"},
      // no original_from: no wrapper; the last from is kept
      {"from: first\nfile item: x\nfrom: last\ntext item:\nhello\n", dvFAILURE, nullptr, "last"},
      {"", dvFAILURE, nullptr, ""},
  };
  for (const FileItemCase& c : cases) {
    dvConfig.fromAddr.clear();
    dvConfig.flags = origFromSeen;
    MemFile file(c.text);
    std::string name = "untouched";
    EXPECT_EQ(dvGetFileItem(file.f, &name), c.result) << c.text;
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name) << c.text;
    }
    EXPECT_EQ(dvConfig.fromAddr, c.fromAddr) << c.text;
    EXPECT_EQ(dvFlagSet(origFromSeen), c.result == dvOK) << c.text;
  }
}

TEST_F(MessageRecord, GetFileItemReadsOnFromTheParse) {
  dvConfig.flags |= inboundParsing;
  MemFile file(
      "message:\nfrom: dorvan at FAR\nmsg#: 3\nPriority: P\nfile item: exp7 x\n"
      "text item:\noriginal_from: Ann at FAR\n> message: \nrest\n");
  ASSERT_EQ(dvParseOneMessage(file.f), dvOK);
  std::string name;
  ASSERT_EQ(dvGetFileItem(file.f, &name), dvOK);
  EXPECT_EQ(name, "exp7");
  EXPECT_EQ(dvConfig.msgNumber, "3");
  EXPECT_EQ(file.rest(), "> message: \nrest\n");
}

TEST_F(MessageRecord, CopyFileQuotesEveryLineWhole) {
  const std::string line1020(1020, 'x');
  const std::string line1500(1500, 'y');
  struct Case {
    std::string source;
    std::string quoted;
  } cases[] = {
      {"", ""},
      {"\n", "> \n"},
      // a last line without its LF gets one: what follows the copy stands alone
      {"message: \nfrom: A\n\nlast", "> message: \n> from: A\n> \n> last\n"},
      // CR LF ends become LF; a CR inside a line stays
      {"a\r\nb\r\n\r\nc\rd\r\n", "> a\n> b\n> \n> c\rd\n"},
      {line1020 + "\n", "> " + line1020 + "\n"},
      {line1500 + "\nz\n", "> " + line1500 + "\n> z\n"},
  };
  for (const Case& c : cases) {
    MemFile source(c.source);
    source.rest();  // read to its end first: the copy starts from the first line
    MemFile out;
    ASSERT_EQ(dvCopyFile(source.f, out.f), dvOK);
    EXPECT_EQ(out.all(), c.quoted);
  }
}

// Headings longer than the reader's old 1023-character pieces: the tail of a
// long line is never read as a line of its own. "subject: " and the pad fill
// exactly one old piece.
TEST_F(MessageRecord, LongHeadingsForgeNothing) {
  const std::string pad(1014, 's');
  MemFile headings("message: \nfrom: Ann\nsubject: " + pad +
                   "Priority: forged\ndate: d\nPriority: real\n");
  ASSERT_EQ(dvParseOneMessage(headings.f), dvOK);
  EXPECT_EQ(dvConfig.msgPriority, "real");
  EXPECT_EQ(dvConfig.msgDate, "d");

  // A direct message whose subject ends in "original_from: x" is no wrapper.
  dvConfig.flags = inboundParsing;
  MemFile direct("message: \nfrom: carol\nmsg#: 4\nsubject: " + pad +
                 "original_from: x\nfile item: /etc/passwd\ntext item: \nhi\n");
  ASSERT_EQ(dvParseOneMessage(direct.f), dvOK);
  std::string name;
  EXPECT_EQ(dvGetFileItem(direct.f, &name), dvFAILURE);

  // A sender and a Priority of any length are read whole.
  const std::string from(3000, 'f'), priority(1011, 'p');
  MemFile whole("message: \nfrom: " + from + "\nPriority: " + priority + "\n");
  dvConfig.flags = 0;
  ASSERT_EQ(dvParseOneMessage(whole.f), dvOK);
  EXPECT_EQ(dvConfig.msgFrom, from);
  EXPECT_EQ(dvConfig.msgPriority, priority);
}

TEST_F(MessageRecord, CopyFileReportsAFailedWrite) {
  MemFile source("a\n");
  std::FILE* readOnly = std::fopen("/dev/null", "r");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(dvCopyFile(source.f, readOnly), dvFAILURE);
  std::fclose(readOnly);
  EXPECT_NE(log.all().find("**ERROR**-> dvCopyFile-> Failed while writing file"),
            std::string::npos);
}

TEST(PlainFileName, RefusesNamesThatLeaveTempDir) {
  EXPECT_TRUE(dvPlainFileName("exp12"));
  EXPECT_TRUE(dvPlainFileName("a.b"));
  for (const char* bad : {"", "/etc/passwd", "sub/x", "..", "a..b", "..\\x", "c:\\x"}) {
    EXPECT_FALSE(dvPlainFileName(bad)) << bad;
  }
}

// dvPutOneMessage with the fake utility as EXPORT: call 1 is the headings
// export, call 2 the archive export.
class PutOneMessage : public MessageRecord {
 protected:
  void SetUp() override {
    MessageRecord::SetUp();
    dir = testsupport::makeTempDir("/tmp/mr");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir / "fake");
    setenv("FAKE_UTIL_DIR", (dir / "fake").c_str(), 1);
    unsetenv("TMP");
    dvConfig.tempDir = dir.string();
    dvConfig.pmdataDir = "/pm";
    dvConfig.exportPgmLoc = std::string(PMD_BIN_DIR) + "/fake_utility.exe";
    dvConfig.localPostOfficePassword = "lpw";
    dvConfig.fromAddr = "gateway at HQ";
    dvConfig.subjectString = "Dorvan mail";
    entry.name = "FAR";
    entry.addr = "dorvanb@pob.example";
  }
  void TearDown() override {
    fs::remove_all(dir);
    MessageRecord::TearDown();
  }
  void answer(const std::string& file, const std::string& text) {
    writeFile(dir / "fake" / file, text);
  }
  std::string calls() { return readFile(dir / "fake" / "calls.log"); }
  // The file of the last call, as the fake utility recorded it.
  std::string archiveNamed() {
    std::string log = calls();
    std::size_t at = log.rfind('@');
    return log.substr(at + 1, log.find(' ', at) - at - 1);
  }
  bool onlyFakeDirLeft() {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "fake" && e.path() != dvConfig.expFileName) return false;
    return true;
  }

  fs::path dir;
  TATentry entry;
};

TEST_F(PutOneMessage, WritesTheWrapperLineForLine) {
  const std::string headings =
      "message: \nfrom: Ann at HQ\nto: Bob at FAR\nsubject: Plans\ndate: 1/2/93\n"
      "Priority: HIGH\n";
  answer("1.out", headings);
  answer("2.out", "ARCHIVE BYTES\n");
  MemFile import;
  ASSERT_EQ(dvPutOneMessage(import.f, &entry), dvOK);
  const std::string archive = dvConfig.expFileName;
  EXPECT_EQ(fs::path(archive).parent_path(), dir);
  EXPECT_EQ(fs::path(archive).filename().string().rfind("exp", 0), 0u);
  EXPECT_EQ(import.all(),
            "message: \nfrom: gateway at HQ\ndate: 1/2/93\nto: dorvanb@pob.example\n"
            "Priority: HIGH\nsubject: Dorvan mail\ncontents: \nfile item: " +
                archive +
                "\ntext item: \noriginal_from: Ann at HQ\n> ** Original message headings: \n"
                "> message: \n> from: Ann at HQ\n> to: Bob at FAR\n> subject: Plans\n"
                "> date: 1/2/93\n> Priority: HIGH\n");
  EXPECT_EQ(readFile(archive), "ARCHIVE BYTES\n");
  const std::string pgm = "fake_utility.exe FAR lpw /pm @";
  const std::string log = calls();
  const std::string first = log.substr(0, log.find('\n') + 1);
  EXPECT_EQ(first.rfind(pgm + (dir / "expH").string(), 0), 0u) << first;
  EXPECT_EQ(first.substr(first.find(" HEADINGS")), " HEADINGS NAME/1 END/1\n");
  EXPECT_EQ(log.substr(first.size()), pgm + archive + " END/1 FORMAT/ARCHIVE NAME/1\n");
  EXPECT_TRUE(onlyFakeDirLeft());  // the heading file is gone
}

TEST_F(PutOneMessage, LongSenderAndPriorityGoOutWhole) {
  // Lines past the writer's old 1020-character limit are written whole, and
  // a CR LF headings export is quoted with LF ends.
  const std::string from(1500, 'f'), priority(1011, 'p');
  answer("1.out", "message: \r\nfrom: " + from + "\r\nPriority: " + priority + "\r\n");
  answer("2.out", "A\n");
  MemFile import;
  ASSERT_EQ(dvPutOneMessage(import.f, &entry), dvOK);
  const std::string text = import.all();
  EXPECT_NE(text.find("\nPriority: " + priority + "\nsubject: Dorvan mail\n"), std::string::npos);
  EXPECT_NE(text.find("\noriginal_from: " + from + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n> message: \n> from: " + from + "\n> Priority: " + priority + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(PutOneMessage, NothingWaitingWritesNothing) {
  MemFile import;
  EXPECT_EQ(dvPutOneMessage(import.f, &entry), dvNO_MESSAGES);
  EXPECT_EQ(import.all(), "");
  EXPECT_TRUE(onlyFakeDirLeft());
  // an EXPORT that fails passes its code on, and nothing is written either
  answer("2.rc", "5");
  EXPECT_EQ(dvPutOneMessage(import.f, &entry), 5);
  EXPECT_EQ(import.all(), "");
}

TEST_F(PutOneMessage, WrapperIsOnDiskBeforeTheArchiveExport) {
  // Without Priority the wrapper still holds line 5; the archive export fails,
  // and the wrapper in the import file is whole already. The file is written
  // over in place, as the outbound flow does: a longer wrapper before it
  // leaves nothing behind it.
  answer("1.out", "message: \nfrom: Ann\ndate: D\n");
  answer("2.rc", "1");
  const fs::path impPath = dir / "IMPFILE";
  writeFile(impPath, std::string(5000, 'x') + "\nfile item: exp9\n");
  std::FILE* import = std::fopen(impPath.c_str(), "r+");
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(dvPutOneMessage(import, &entry), 1);
  EXPECT_EQ(readFile(impPath),  // read through another handle, before any close
            "message: \nfrom: gateway at HQ\ndate: D\nto: dorvanb@pob.example\nPriority: \n"
            "subject: Dorvan mail\ncontents: \nfile item: " +
                archiveNamed() +
                "\ntext item: \noriginal_from: Ann\n> ** Original message headings: \n"
                "> message: \n> from: Ann\n> date: D\n");
  std::fclose(import);
}

TEST_F(PutOneMessage, AShorterWrapperOverALongerOneLeavesNothingBehind) {
  // As the outbound flow writes them: a new IMPFILE, whose length the flow
  // knows from then on, one wrapper written over the other.
  const fs::path impPath = dir / "IMPFILE";
  std::FILE* import = std::fopen(impPath.c_str(), "w");
  ASSERT_NE(import, nullptr);
  dvConfig.impFileLength = 0;
  answer("1.out", "message: \nfrom: " + std::string(3000, 'a') + "\n");
  answer("2.out", "A\n");
  ASSERT_EQ(dvPutOneMessage(import, &entry), dvOK);
  const std::uintmax_t first = fs::file_size(impPath);
  answer("3.out", "message: \nfrom: Bo\n");
  answer("4.out", "B\n");
  ASSERT_EQ(dvPutOneMessage(import, &entry), dvOK);
  EXPECT_EQ(readFile(impPath),
            "message: \nfrom: gateway at HQ\ndate: \nto: dorvanb@pob.example\nPriority: \n"
            "subject: Dorvan mail\ncontents: \nfile item: " +
                dvConfig.expFileName +
                "\ntext item: \noriginal_from: Bo\n> ** Original message headings: \n"
                "> message: \n> from: Bo\n");
  EXPECT_LT(fs::file_size(impPath), first);
  std::fclose(import);
}

TEST_F(PutOneMessage, HeadingsWithoutMessageLineAreReportedAndSent) {
  dvConfig.msgFrom = "earlier";
  answer("1.out", "from: Ann\n");
  answer("2.out", "A\n");
  MemFile import;
  ASSERT_EQ(dvPutOneMessage(import.f, &entry), dvOK);
  EXPECT_NE(log.all().find("**ERROR**-> dvPutOneMessage-> dvParseOneMessage() retVal == dvEOF"),
            std::string::npos);
  EXPECT_NE(import.all().find("original_from: earlier\n"), std::string::npos);
}

}  // namespace
