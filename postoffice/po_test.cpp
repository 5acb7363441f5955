// po_test - the post office's programs, started as the gateway starts them:
// round trips, export forms, routing, bad input, relay, and kills at any point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "po_hash.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the export, import and admin programs as child processes on two temporary post offices and
// judges them by exit code, output, written files and database rows. The fixture's helpers start a
// program, wait for it and leave its output in out_ and err_, which the next run replaces. Mail
// crosses over by an export from one store's queue to a file and an import of that file into the
// other store. The kill tests end a child after spread delays and check the stores after each
// round. The password hash test needs no fixture and calls the hash functions directly.
const std::string kBin = PMD_BIN_DIR;
const std::string kExport = kBin + "/EXPORT.exe";
const std::string kImport = kBin + "/IMPORT.exe";
const std::string kAdmin = kBin + "/poadmin";

using testsupport::readFile;
using testsupport::writeFile;

// The seed fixes the whole sequence, so a failing test sees the same bytes when it is run again.
// One draw fills one char with its low 8 bits, so NULs, line ends and bytes from 0x80 up all occur
// in large data.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A started program, its output in files of the test's directory.
struct Child {
  pid_t pid = -1;
  std::string out, err;
};

// Returns without waiting, so the caller has to pass the Child to reap(). The two output files
// have fixed names inside dir: children that run at the same time need a directory each, or they
// would write over each other's output.
Child start(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  Child c;
  c.out = dir + "/child.out";
  c.err = dir + "/child.err";
  c.pid = testsupport::startChild(args, testsupport::childEnvironment(env), c.out, c.err);
  return c;
}

// The child's exit code, 1000 + the signal that ended it, or -1.
int reap(const Child& c) { return testsupport::waitChild(c.pid); }

// Rows of every table, attachments by length and a prefix: equal dumps mean
// an unchanged store.
std::string dumpStore(const std::string& dir) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((dir + "/postoffice.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite hands back a handle even when the open fails, and it has to be closed on this path
    // too.
    sqlite3_close(db);
    return "cannot open";
  }
  // Every query sorts its rows, so two dumps of equal contents are equal text whatever order the
  // rows are stored in. A table that gets no query here can change without any test noticing.
  const char* queries[] = {
      "SELECT * FROM box ORDER BY id", "SELECT name, box_id FROM user ORDER BY name",
      "SELECT * FROM remote ORDER BY name", "SELECT * FROM body ORDER BY id",
      "SELECT * FROM heading ORDER BY body_id, seq", "SELECT * FROM item ORDER BY id",
      "SELECT item_id, seq, length(data), hex(substr(data, 1, 8)) FROM chunk ORDER BY item_id, seq",
      "SELECT * FROM message ORDER BY id", "SELECT * FROM envelope ORDER BY message_id, seq"};
  for (const char* q : queries) {
    out += std::string(q) + "\n";
    // The lambda captures nothing, as it has to convert to the plain function pointer that
    // sqlite3_exec takes; the string to fill travels through the void pointer instead.
    sqlite3_exec(
        db, q,
        [](void* o, int n, char** vals, char**) {
          // An SQL NULL arrives as a null pointer. It is written as a word, which keeps it apart
          // from an empty string and keeps a null out of the std::string constructor.
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += std::string(vals[i] ? vals[i] : "NULL") + "|";
          *static_cast<std::string*>(o) += "\n";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// A sound database gives exactly "ok;": integrity_check answers with the one row "ok", and
// foreign_key_check adds a row for each violation and none otherwise. The handle is a writable
// one, with which SQLite can roll back a journal that a killed program left behind.
std::string integrity(const std::string& dir) {
  sqlite3* db = nullptr;
  std::string out;
  sqlite3_open_v2((dir + "/postoffice.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(
      db, "PRAGMA integrity_check; PRAGMA foreign_key_check;",
      [](void* o, int n, char** vals, char**) {
        for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += std::string(vals[i] ? vals[i] : "") + ";";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Lines of a file that follow "keyword: " at the start of a line.
std::vector<std::string> valuesOf(const std::string& text, const std::string& keyword) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 can match only at the start of the line. With the keyword "from", the
    // line "from: y" gives "y", while "original_from: z" and an indented line give nothing; "to: "
    // with nothing after it gives an empty value.
    if (line.rfind(keyword + ": ", 0) == 0) out.push_back(line.substr(keyword.size() + 2));
  }
  return out;
}

// Two post offices, POA and POB, each with a Dorvan-user and a user, each
// listing the other as a remote post office on the Dorvan route.
class PostOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the directory's name, so a directory that TearDown leaves
    // in place after a failure can be told from others.
    dir_ = testsupport::makeTempDir(fs::temp_directory_path().string() + "/po_test_" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/work");
    poa_ = dir_ + "/poa";
    pob_ = dir_ + "/pob";
    work_ = dir_ + "/work";
    admin({"create", poa_, "POA", "pwa"});
    admin({"adduser", poa_, "alice", "alpw"});
    admin({"adduser", poa_, "DORVAN", "dva"});
    // The address and the comment come back word for word in the directory export that
    // ExportFormsKeepTheOrderTheReadersRelyOn compares as a whole, so a change here needs one
    // there.
    admin({"addpo", poa_, "POB", "DORVAN: dorvanb@pob.example", "--cmts", "far away"});
    admin({"create", pob_, "POB", "pwb"});
    admin({"adduser", pob_, "bob", "bopw"});
    admin({"adduser", pob_, "carol", "capw"});
    admin({"adduser", pob_, "DORVAN", "dvb"});
    admin({"addpo", pob_, "POA", "DORVAN: dorvana@poa.example"});
  }
  void TearDown() override {
    // A failed test keeps its stores and work files, so that they can be looked at afterwards.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Waits for the program to end before reading its output files. Since count() and admin() also
  // come through here, out_ and err_ have to be checked before either is called again.
  int run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    Child c = start(dir_, args, env);
    int rc = reap(c);
    out_ = readFile(c.out);
    err_ = readFile(c.err);
    return rc;
  }
  void admin(std::vector<std::string> args) {
    args.insert(args.begin(), kAdmin);
    // ASSERT leaves only this function: the calling test is marked as failed but goes on with its
    // next statement.
    ASSERT_EQ(run(args), 0) << err_;
  }
  // The password depends on what box names. With a user it is the user's own; with a remote office
  // the export takes that office's queue under the password of the store itself, so "POB" with
  // "pwa" on poa_ empties queue:POB.
  int exportAs(const std::string& box, const std::string& pw, const std::string& po,
               const std::string& file, std::vector<std::string> switches) {
    std::vector<std::string> args = {kExport, box, pw, po, "@" + file};
    args.insert(args.end(), switches.begin(), switches.end());
    return run(args);
  }
  // name and pw are those of the receiving post office, not of a user: an archive made at POA for
  // POB goes in with "POB", "pwb" and pob_.
  int importInto(const std::string& name, const std::string& pw, const std::string& po,
                 const std::string& file) {
    return run({kImport, name, pw, po, "@" + file, "NAME/1"});
  }
  // Number of messages poadmin lists in a box.
  int count(const std::string& po, const std::string& box) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed
    // listing is recorded, and the count goes on with whatever was printed.
    EXPECT_EQ(run({kAdmin, "list", po, box}), 0) << err_;
    // Message lines start with the message's number (after blanks).
    int n = 0;
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = line.find_first_not_of(' ');
      // The comparison adds 0 or 1. A blank line gives npos, which is tested first because it is
      // no valid index into line.
      n += at != std::string::npos && line[at] >= '0' && line[at] <= '9';
    }
    return n;
  }

  std::string dir_, poa_, pob_, work_, out_, err_;
};

// Text that resembles the tagged form without being it: a real record starts with "message: " and
// nothing after it, and a real item is not indented. These lines have to come back as text, the
// empty one included, in every form a message passes through.
const char* kTrickyLines[] = {"message: x", "from: y", "original_from: z",
                              "> ** Original message headings: ", "  file item: indented",
                              "", "last line: with colon"};

// Stored password hashes must verify on any machine, whichever SHA-256 core
// (plain or the processor's instructions) computed them: known answers at the
// padding boundaries.
TEST(PasswordHash, Sha256GivesTheKnownDigests) {
  struct Case {
    std::size_t length;
    const char* hex;
  };
  // Padding adds at least 9 bytes, the 0x80 and an 8-byte length. So 55 bytes just fill one block
  // (55 + 9 = 64), 56 need a second (65), and 64 give one block of data and one of padding alone.
  // 0 bytes make one block, and 1000 make 16.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "7f84122d2b3e1a5b25c00b45923cb7c939969584950709d2315330cf02f5ad67"},
      {56, "6cf076e006a4cfa25fbff54d693dbe9ab2596deb7f76e17022420582654acdf4"},
      {64, "ae02e99bbdd3713ac87427589a48fc45818ef9a7ecd27941142d8f6f61afb7c1"},
      {1000, "e5030bdd5c14f2cfa4476c021451de0fdfe7710f5e8e990cd3332176d1bacfd5"},
  };
  for (const Case& c : cases) {
    std::string data;
    // The bytes run from 32 to 121 and start over, so all are printable. The digests above belong
    // to exactly this pattern.
    for (std::size_t i = 0; i < c.length; ++i) data.push_back(static_cast<char>(32 + i % 90));
    std::string hex;
    // As unsigned char a byte is 0 to 255 and b >> 4 stays within the 16 digits; a signed char
    // from 0x80 up would index before the array.
    for (unsigned char b : poSha256(data)) {
      static const char* digits = "0123456789abcdef";
      hex.push_back(digits[b >> 4]);
      hex.push_back(digits[b & 15]);
    }
    EXPECT_EQ(hex, c.hex) << c.length << " bytes";
  }
  EXPECT_EQ(poSha256("abc").size(), 32u);
  // The salt is random, so stored differs on every run and can be tested only through the check
  // function. The wrong password differs in its last letter alone. Were no random bytes to be had,
  // stored would be empty and the first check below would fail.
  const std::string stored = poHashPassword("pa ss:word");
  EXPECT_TRUE(poCheckPasswordHash("pa ss:word", stored));
  EXPECT_FALSE(poCheckPasswordHash("pa ss:wore", stored));
}

TEST_F(PostOffice, ArchiveRoundTripKeepsEveryHeadingLineAndByte) {
  // 5 MiB and 17 bytes is an odd size, so no split into equal chunks of an even size comes out
  // without a short last one.
  std::string big = randomBytes(5 * 1024 * 1024 + 17, 1);
  // The explicit length keeps what follows the NUL; without it the string would end after "a".
  std::string small("a\0b\r\n\xff\n", 7);
  writeFile(work_ + "/big.bin", big);
  writeFile(work_ + "/small.dat", small);
  std::vector<std::string> send = {"send",      poa_,           "alice",         "--to",
                                   "bob at POB", "--cc",         "carol at POB",  "--subject",
                                   "Re: Fwd: a: b", "--priority", "urgent"};
  for (const char* l : kTrickyLines) {
    send.push_back("--text");
    send.push_back(l);
  }
  for (const char* f : {"/big.bin", "/small.dat"}) {
    send.push_back("--attach");
    send.push_back(work_ + f);
  }
  admin(send);
  // The headings are taken before the archive because this export leaves the message in the queue,
  // while the archive export removes it. They serve below as the standard for what each recipient
  // gets.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/head", {"HEADINGS", "NAME/1", "END/1"}), 0) << err_;
  std::string head = readFile(work_ + "/head");
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  // Nothing left: the next archive export is empty.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc2", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  EXPECT_EQ(fs::file_size(work_ + "/arc2"), 0u);

  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  for (const char* who : {"bob", "carol"}) {
    std::string pw = std::string(who) == "bob" ? "bopw" : "capw";
    // A directory for each user keeps the attachment names free. In a shared one the second user's
    // copies would find big.bin and small.dat taken and come out under numbered names.
    std::string out = work_ + "/" + who;
    fs::create_directories(out);
    ASSERT_EQ(exportAs(who, pw, pob_, out + "/exp", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}), 0) << err_;
    std::string exp = readFile(out + "/exp");
    // Only the part before the contents is searched for headings: the text itself holds lines such
    // as "from: y", which valuesOf would take for a second sender.
    std::string headings = exp.substr(0, exp.find("contents: \n"));
    for (const char* kw : {"from", "to", "cc", "subject", "date", "Priority"}) {
      EXPECT_EQ(valuesOf(headings, kw), valuesOf(head, kw)) << kw;
    }
    EXPECT_EQ(valuesOf(exp, "subject"), std::vector<std::string>{"Re: Fwd: a: b"});
    // The expected block is one piece, so the find below also proves that the lines keep their
    // order and that nothing slips in between the text and the two file items.
    std::string text = "text item: \n";
    for (const char* l : kTrickyLines) text += std::string(l) + "\n";
    text += "file item: big.bin\nfile item: small.dat\n";
    EXPECT_NE(exp.find(text), std::string::npos) << exp;
    EXPECT_EQ(readFile(out + "/big.bin"), big);
    EXPECT_EQ(readFile(out + "/small.dat"), small);
  }
}

TEST_F(PostOffice, TaggedImportKeepsTaggedLookingTextAsText) {
  writeFile(work_ + "/att.bin", std::string("\0\1\2", 3));
  // Two messages in one import: the first reaches bob by his bare name, the second by "bob at POB"
  // and without any contents. Both land in the same box as numbers 1 and 2.
  std::string in = "message: \nfrom: alice at POA\nto: bob\nsubject: s: t\ncontents: \ntext item: \n";
  for (const char* l : kTrickyLines) in += std::string(l) + "\r\n";  // CR LF accepted
  in += "file item: att.bin\ntext item: \nsecond\nmessage: \nfrom: x at POA\nto: bob at POB\n";
  writeFile(work_ + "/in", in);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 0) << err_;
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/exp", {"FILES/DETACH", "NAME/1", "MSG#"}), 0) << err_;
  std::string exp = readFile(work_ + "/exp");
  // The CRs of the input are gone here. The attachment is att-1.bin because the export goes to the
  // directory where att.bin, its source, still lies. The closing "message: " line begins the
  // second message, so nothing may stand between it and "second".
  std::string want = "contents: \ntext item: \n";
  for (const char* l : kTrickyLines) want += std::string(l) + "\n";
  want += "file item: att-1.bin\ntext item: \nsecond\nmessage: \n";
  EXPECT_NE(exp.find(want), std::string::npos) << exp;
  EXPECT_EQ(valuesOf(exp, "msg#"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(readFile(work_ + "/att.bin"), std::string("\0\1\2", 3));  // untouched
  EXPECT_EQ(readFile(work_ + "/att-1.bin"), std::string("\0\1\2", 3));  // detached beside it
}

// One IMPORT of several messages: each text item holds its own text, so each
// archive export of them reads back whole (a reused item writer once carried
// the sizes of the earlier items on, and the archive came out malformed).
TEST_F(PostOffice, EachMessageOfOneImportKeepsItsOwnItemSizes) {
  std::string in;
  // The texts are 10, 19 and 5 bytes long, so a size carried on from an earlier message cannot fit
  // a later one by chance.
  for (const char* text : {"first text", "second, longer text", "third"}) {
    in += "message: \nfrom: alice at POA\nto: bob at POB\ncontents: \ntext item: \n";
    in += std::string(text) + "\n";
  }
  writeFile(work_ + "/in", in);
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/in"), 0) << err_;
  for (int i = 0; i < 3; ++i) {
    std::string arc = work_ + "/arc" + std::to_string(i);
    ASSERT_EQ(exportAs("POB", "pwa", poa_, arc, {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
    ASSERT_EQ(importInto("POB", "pwb", pob_, arc), 0) << err_ << readFile(arc);
  }
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/exp", {"NAME/3"}), 0) << err_;
  std::string exp = readFile(work_ + "/exp");
  for (const char* text : {"first text", "second, longer text", "third"}) {
    EXPECT_NE(exp.find(std::string("text item: \n") + text + "\n"), std::string::npos) << exp;
  }
}

// The steps depend on each other through the numbers in DORVAN's box: "one" is 1, "two" is 2 and
// its copy imported from the read file is 3. All three are deleted, and the mail sent last must
// still get 4. A message added or dropped in between shifts every later number.
TEST_F(PostOffice, ExportFormsKeepTheOrderTheReadersRelyOn) {
  admin({"send", poa_, "alice", "--to", "DORVAN", "--subject", "one", "--text", "hello"});
  // Directory: a "name" line, then its "addr".
  ASSERT_EQ(exportAs("POA", "pwa", poa_, work_ + "/dir", {"DIRECTORY/P", "NAME/1"}), 0) << err_;
  EXPECT_EQ(readFile(work_ + "/dir"), "name: POB\naddr: DORVAN: dorvanb@pob.example\ncmts: far away\n");
  // Mailbox export: msg# before Priority, Priority before the items.
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/mb", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}), 0);
  std::string mb = readFile(work_ + "/mb");
  // Comparing rfind from 0 with 0 ties the text to the first byte of the file. It stops after
  // "date: ", since the date differs from run to run.
  EXPECT_EQ(mb.rfind("message: \nfrom: alice at POA\nto: DORVAN\nsubject: one\ndate: ", 0), 0u) << mb;
  EXPECT_LT(mb.find("msg#: 1\n"), mb.find("Priority: \n"));
  EXPECT_LT(mb.find("Priority: \n"), mb.find("contents: \ntext item: \nhello\n"));
  // READ/n writes that message; a number not there gives an empty file.
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/rd", {"READ/1", "NAME/1"}), 0);
  EXPECT_NE(readFile(work_ + "/rd").find("hello\n"), std::string::npos);
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/rd", {"READ/7", "NAME/1"}), 0);
  EXPECT_EQ(fs::file_size(work_ + "/rd"), 0u);
  // A read copy of a message with attachments carries them: archive form.
  writeFile(work_ + "/att", std::string("\0\xfe", 2));
  admin({"send", poa_, "alice", "--to", "DORVAN", "--subject", "two", "--attach", work_ + "/att"});
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/rd", {"READ/2", "NAME/1"}), 0);
  ASSERT_EQ(readFile(work_ + "/rd").rfind("archive: 1\n", 0), 0u);
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/rd"), 0) << err_;
  ASSERT_EQ(run({kAdmin, "show", poa_, "DORVAN", "3"}), 0);
  EXPECT_NE(out_.find("subject: two\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("file item: att (2 bytes)"), std::string::npos) << out_;
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/d", {"DELETE/2", "NAME/1"}), 0);
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/d", {"DELETE/3", "NAME/1"}), 0);
  // DELETE/n removes it and leaves the file empty; deleting it again fails.
  writeFile(work_ + "/del", "left over");
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/del", {"DELETE/1", "NAME/1"}), 0) << err_;
  // The file held "left over" before the export, so its size of 0 shows that old content is
  // cleared, not just that a new file was made.
  EXPECT_EQ(fs::file_size(work_ + "/del"), 0u);
  EXPECT_EQ(count(poa_, "DORVAN"), 0);
  EXPECT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/del", {"DELETE/1", "NAME/1"}), 1);
  EXPECT_NE(err_.find("no message 1"), std::string::npos);
  // An empty selection gives a file of size 0.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/h", {"HEADINGS", "NAME/1", "END/1"}), 0);
  EXPECT_EQ(fs::file_size(work_ + "/h"), 0u);
  // Numbers are never reused.
  admin({"send", poa_, "alice", "--to", "DORVAN", "--text", "again"});
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/mb", {"NAME/1", "MSG#"}), 0);
  EXPECT_EQ(valuesOf(readFile(work_ + "/mb"), "msg#"), std::vector<std::string>{"4"});
}

TEST_F(PostOffice, DetachWritesPlainNamesAndNeverOverwrites) {
  writeFile(work_ + "/.hidden", "H");
  writeFile(work_ + "/a..b c", "S");
  writeFile(work_ + "/report.txt", "R");
  fs::create_directories(work_ + "/x");
  writeFile(work_ + "/x/IMPFILE", "message: \nfrom: a\nto: b\ntext item: \noriginal_from: c\n");
  admin({"send", poa_, "alice", "--to", "DORVAN", "--attach", work_ + "/.hidden", "--attach",
         work_ + "/a..b c", "--attach", work_ + "/report.txt", "--attach", work_ + "/report.txt",
         "--attach", work_ + "/x/IMPFILE"});
  std::string out = dir_ + "/out";
  fs::create_directories(out);
  writeFile(out + "/report.txt", "already here");
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, out + "/exp", {"FILES/DETACH", "NAME/1", "MSG#"}), 0) << err_;
  // The values come in the order of attaching. The leading dot, the second dot of ".." and the
  // blank each turn into an underscore, so "a..b c" becomes "a._b_c". The name report.txt is taken
  // in the output directory, so the two attached copies count up to -1 and -2.
  std::vector<std::string> names = valuesOf(readFile(out + "/exp"), "file item");
  // A gateway's work-file name is never taken by an attachment.
  EXPECT_EQ(names, (std::vector<std::string>{"_hidden", "a._b_c", "report-1.txt", "report-2.txt",
                                             "att-IMPFILE"}));
  EXPECT_FALSE(fs::exists(out + "/IMPFILE"));
  EXPECT_EQ(readFile(out + "/report.txt"), "already here");
  EXPECT_EQ(readFile(out + "/report-1.txt"), "R");
  EXPECT_EQ(readFile(out + "/a._b_c"), "S");
  // Names are kept plain from the start, so an archive of them travels.
  admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/a..b c"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "1"}), 0);
  EXPECT_NE(out_.find("file item: a._b_c (1 bytes)"), std::string::npos) << out_;
}

TEST_F(PostOffice, RecipientsAreRoutedOrReportedInPelmarUnd) {
  // Each way to route is here once or more: "carol" is a local user, "bob at POB" names the own
  // office, "alice at POA" and the bare "POA" both lead to the queue of POA, and the address with
  // "@" goes to the outbox. The last three fail: two are no users at POB, and NOWHERE is no known
  // office.
  std::string in =
      "message: \nfrom: bob at POB\nto: carol\nto: bob at POB\ncc: alice at POA\ncc: POA\n"
      "bcc: someone@far.example\nto: nobody\nto: ghost at POB\nto: x at NOWHERE\n"
      "date: 01/02/93 10:00\nPriority: high\nsubject: mixed\ncontents: \ntext item: \nhi\n";
  writeFile(work_ + "/in", in);
  // Exit code 2 means that some recipients were not reached. The others have their copies all the
  // same, and the record of the failed ones stands in PELMAR.UND beside the import file.
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 2) << err_;
  EXPECT_EQ(count(pob_, "carol"), 1);
  EXPECT_EQ(count(pob_, "bob"), 1);
  EXPECT_EQ(count(pob_, "queue:POA"), 1);  // one copy for both addresses at POA
  EXPECT_EQ(count(pob_, "outbox"), 1);
  std::string und = readFile(work_ + "/PELMAR.UND");
  EXPECT_EQ(valuesOf(und, "to"), (std::vector<std::string>{"nobody", "ghost at POB", "x at NOWHERE"}));
  EXPECT_EQ(valuesOf(und, "from"), std::vector<std::string>{"bob at POB"});
  EXPECT_EQ(valuesOf(und, "date"), std::vector<std::string>{"01/02/93 10:00"});
  EXPECT_EQ(valuesOf(und, "Priority"), std::vector<std::string>{"high"});
  EXPECT_EQ(valuesOf(und, "subject"), std::vector<std::string>{"mixed"});
  std::vector<std::string> files = valuesOf(und, "file item");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(fs::exists(files[0])) << files[0];
  // The kept file holds the message for exactly the undelivered addresses.
  admin({"adduser", pob_, "nobody", "nopw"});
  // "nobody" is a user by now and gets the kept message, while the other two addresses still fail,
  // hence 2 again. carol stays at 1, as the kept file no longer names her.
  ASSERT_EQ(importInto("POB", "pwb", pob_, files[0]), 2);
  EXPECT_EQ(count(pob_, "nobody"), 1);
  EXPECT_EQ(count(pob_, "carol"), 1);

  // A returned wrapper names the sender of the mail it carries.
  fs::remove(work_ + "/PELMAR.UND");
  writeFile(work_ + "/wrap", "message: \nfrom: DORVAN at POB\nto: \nsubject: w\ncontents: \ntext item: \n"
                        "original_from: alice at POA\n> ** Original message headings: \n");
  // The to line is present but empty. That is no format error, which would give 1: an empty
  // address just resolves to no box, so the message is undeliverable and the code is 2.
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/wrap"), 2);
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "original_from"), std::vector<std::string>{"alice at POA"});

  // An archive's undeliverable record names the archive itself.
  admin({"send", poa_, "alice", "--to", "ghost at POB", "--text", "boo"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  fs::remove(work_ + "/PELMAR.UND");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 2);
  // The record holds the archive's resolved path, so links in the path of the temporary directory
  // have to be resolved for the comparison as well.
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "file item"),
            std::vector<std::string>{fs::canonical(work_ + "/arc").string()});
}

// A command line and the exit code it has to give. The cases use 1 for a bad switch, file or
// content, 3 for an unknown mailbox or post office name, 4 for the password, 5 for the path and 6
// for a name missing from the directory.
struct BadCase {
  const char* what;
  std::vector<std::string> args;  // after the program; {DIR} {FILE} replaced
  const char* file;               // content of {FILE}, or null for none
  int code;
};

TEST_F(PostOffice, BadInputGetsOneLineAndTheRightCodeAndChangesNothing) {
  // One message in the store gives the dumps a body, an item and an envelope that a wrong change
  // could damage.
  admin({"send", pob_, "bob", "--to", "carol", "--text", "keep me"});
  // The cases hold good.c_str(), so this string has to outlive them and stay unchanged.
  const std::string good = "message: \nfrom: a at POB\nto: bob\ncontents: \ntext item: \nx\n";
  const std::vector<BadCase> cases = {
      {"import unknown switch", {"I", "POB", "pwb", "{DIR}", "@{FILE}", "FAST"}, good.c_str(), 1},
      {"import missing file", {"I", "POB", "pwb", "{DIR}", "@{FILE}", "NAME/1"}, nullptr, 1},
      {"import no @", {"I", "POB", "pwb", "{DIR}", "{FILE}", "NAME/1"}, good.c_str(), 1},
      {"text before message", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "hello\nmessage: \n", 1},
      {"untagged heading", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "message: \nfrom: a\nto: bob\nwho\n", 1},
      {"no recipient", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "message: \nfrom: a\ncontents: \n", 1},
      {"no from", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "message: \nto: bob\ncontents: \n", 1},
      {"second message bad",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\nto: bob\nmessage: \nfrom: b\nto: bob\ncontents: \nfile item: nofile\n",
       1},
      {"missing file item", {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\nto: bob\ncontents: \nfile item: /nonexistent/x.bin\n", 1},
      {"archive truncated", {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \ntext item: 10\nabc", 1},
      {"archive name with slash", {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \nfile item: 1 ../x\nA\nend: message\nend: archive\n", 1},
      {"archive name a/b", {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \nfile item: 1 a/b\nA\nend: message\nend: archive\n", 1},
      {"import wrong po name", {"I", "POA", "pwb", "{DIR}", "@{FILE}"}, good.c_str(), 3},
      {"import wrong password", {"I", "POB", "pwa", "{DIR}", "@{FILE}"}, good.c_str(), 4},
      {"import no password", {"I", "POB"}, nullptr, 4},
      {"import wrong path", {"I", "POB", "pwb", "{DIR}/nope", "@{FILE}"}, good.c_str(), 5},
      {"export unknown switch", {"E", "bob", "bopw", "{DIR}", "@{FILE}", "FILES/ATTACH"}, nullptr, 1},
      {"export wrong mailbox", {"E", "dave", "bopw", "{DIR}", "@{FILE}", "NAME/1"}, nullptr, 3},
      {"export no mailbox", {"E"}, nullptr, 3},
      {"export wrong password", {"E", "bob", "capw", "{DIR}", "@{FILE}", "DELETE/1"}, nullptr, 4},
      {"export queue with user pw", {"E", "POA", "bopw", "{DIR}", "@{FILE}", "FORMAT/ARCHIVE"}, nullptr, 4},
      {"export wrong path", {"E", "bob", "bopw", "/nonexistent", "@{FILE}"}, nullptr, 5},
      {"export not in directory", {"E", "POB", "pwb", "{DIR}", "@{FILE}", "MAILBOX/dave"}, nullptr, 6},
      {"export bad number", {"E", "bob", "bopw", "{DIR}", "@{FILE}", "DELETE/x"}, nullptr, 1},
  };
  const std::string before = dumpStore(pob_);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = work_ + "/bad_input";
    // Without this, the file of the case before would still be there for the cases that need it to
    // be missing.
    fs::remove(file);
    fs::remove(work_ + "/PELMAR.UND");
    if (c.file) writeFile(file, c.file);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a == "I") a = kImport;
      if (a == "E") a = kExport;
      for (auto [key, val] : {std::pair<std::string, std::string>{"{DIR}", pob_}, {"{FILE}", file}}) {
        // Replaces until the key is gone, which ends because neither value contains its own key.
        // "@{FILE}" turns into "@" and the full path.
        for (std::size_t p; (p = a.find(key)) != std::string::npos;) a.replace(p, key.size(), val);
      }
      args.push_back(a);
    }
    EXPECT_EQ(run(args), c.code);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(dumpStore(pob_), before);
    EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
  }
}

// A file item names any path a sender likes: only files of the import file's
// own directory or of TMP's are attached, never through ".." or a link that
// leads out; one refused item refuses the whole import.
TEST_F(PostOffice, FileItemsComeOnlyFromTheImportDirectoryOrTmp) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  fs::create_directories(work_ + "/sub");
  writeFile(work_ + "/att.bin", "attached");
  writeFile(tmp + "/exp1", "from tmp");
  writeFile(work_ + "/sub/deep.bin", "deeper");
  // It is the end of a link that counts: out.lnk, etc.lnk and db.lnk lie in permitted directories
  // but lead out of them and are refused, while in.lnk leads to a file beside it and is accepted.
  fs::create_symlink("/etc/passwd", work_ + "/out.lnk");
  fs::create_symlink("/etc", work_ + "/etc.lnk");
  fs::create_symlink(work_ + "/att.bin", work_ + "/in.lnk");
  fs::create_symlink(pob_ + "/postoffice.db", tmp + "/db.lnk");
  struct Case {
    std::string item;
    bool attached;
  };
  // The accepted items come last, and tmp's exp1 is the fourth of them. It becomes bob's message
  // 4, which is shown after the loop, so another accepted case before it would shift that number.
  // Both sub/ items are refused, even the one that leads back to att.bin.
  const std::vector<Case> cases = {
      {"/etc/passwd", false},
      {"../pob/postoffice.db", false},
      {pob_ + "/postoffice.db", false},
      {"out.lnk", false},
      {"etc.lnk/passwd", false},
      {tmp + "/db.lnk", false},
      {"sub/deep.bin", false},
      {"sub/../att.bin", false},
      {"att.bin", true},
      {work_ + "/att.bin", true},
      {"in.lnk", true},
      {tmp + "/exp1", true},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Taken anew for each case, since every accepted import changes the store.
    const std::string before = dumpStore(pob_);
    // A good message first: it must not be delivered when the second is refused.
    writeFile(work_ + "/in",
              "message: \nfrom: x\nto: carol\ncontents: \ntext item: \nfirst\n"
              "message: \nfrom: x\nto: bob\ncontents: \nfile item: " + c.item + "\n");
    int rc = run({kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"}, {"TMP=" + tmp});
    if (c.attached) {
      EXPECT_EQ(rc, 0) << err_;
      ++delivered;
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
      EXPECT_NE(err_.find("refused"), std::string::npos) << err_;
      EXPECT_EQ(dumpStore(pob_), before);
      EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
    }
    // carol is the recipient of the first, good message in each file. Her count grows only when
    // the second message was accepted too, which shows that both stand or fall together.
    EXPECT_EQ(count(pob_, "carol"), delivered);
  }
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "4"}), 0) << err_;
  EXPECT_NE(out_.find("file item: exp1 (8 bytes)"), std::string::npos) << out_;
  // Without TMP only the import file's own directory serves.
  writeFile(work_ + "/in", "message: \nfrom: x\nto: bob\ncontents: \nfile item: " + tmp + "/exp1\n");
  EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 1);
}

// Every cut of a valid archive is refused whole: nothing half-delivered.
TEST_F(PostOffice, EveryTruncatedArchiveIsRefusedAndChangesNothing) {
  // The attachment contains the archive's own closing line, so a reader that searched for that
  // line instead of counting bytes could take a cut file for a whole one. The 16 bytes include the
  // NUL that ends the literal.
  writeFile(work_ + "/a.bin", std::string("\0end: archive\n\xff", 16));
  admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "cut", "--text", "x",
         "--attach", work_ + "/a.bin"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  const std::string whole = readFile(work_ + "/arc");
  const std::string before = dumpStore(pob_);
  // Cuts run from 1 byte to two bytes short of the whole: an archive of 100 bytes is tried at 1 to
  // 98. An empty file and the loss of just the last line end are not among them.
  for (std::size_t n = 1; n + 1 < whole.size(); ++n) {
    SCOPED_TRACE(n);
    writeFile(work_ + "/cut", whole.substr(0, n));
    // ASSERT stops at the first wrong cut; otherwise one defect could be reported for nearly every
    // length.
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/cut"), 1);
    ASSERT_EQ(dumpStore(pob_), before);
  }
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 1);
}

TEST_F(PostOffice, RelayCarriesForeignMailTargetFirstAndLeavesUnroutedMail) {
  admin({"send", poa_, "alice", "--to", "dorvanb@pob.example", "--subject", "wrapped", "--text", "w"});
  admin({"send", poa_, "alice", "--to", "who@elsewhere.example", "--text", "stuck"});
  // The map also holds a comment and an empty line, which must be skipped, and spells POB in
  // capitals where the mail has small letters, so the match may not depend on case.
  writeFile(work_ + "/net.map",
       "# foreign address, post office, mailbox\n\ndorvanb@POB.example " + pob_ + " DORVAN\n"
       "dorvana@poa.example " + poa_ + " DORVAN\n");
  // The one message without a route makes the whole run end with 78, yet the routed one is
  // delivered. The counts below show the first at DORVAN and the other still in the outbox.
  EXPECT_EQ(run({kAdmin, "relay", work_ + "/net.map"}), 78);
  EXPECT_NE(err_.find("no route for \"who@elsewhere.example\""), std::string::npos) << err_;
  EXPECT_EQ(count(pob_, "DORVAN"), 1);
  EXPECT_EQ(count(poa_, "outbox"), 1);
  ASSERT_EQ(run({kAdmin, "show", pob_, "DORVAN", "1"}), 0);
  EXPECT_NE(out_.find("subject: wrapped\n"), std::string::npos) << out_;
  // An operator moves a message aside; it keeps its body under a new number.
  admin({"move", pob_, "DORVAN", "1", "carol"});
  EXPECT_EQ(count(pob_, "DORVAN"), 0);
  ASSERT_EQ(run({kAdmin, "show", pob_, "carol", "1"}), 0);
  EXPECT_NE(out_.find("text item: \nw\n"), std::string::npos) << out_;
  EXPECT_EQ(run({kAdmin, "relay", work_ + "/missing.map"}), 78);
  EXPECT_EQ(run({kAdmin, "frobnicate"}), 64);
  EXPECT_EQ(run({kAdmin, "--help"}), 0);
  EXPECT_NE(out_.find("relay MAP"), std::string::npos);
}

TEST_F(PostOffice, MovedAsideAndBackAMessageStillReachesItsRecipients) {
  admin({"adduser", poa_, "HOLD", "hold"});
  admin({"send", poa_, "alice", "--to", "bob at POB", "--to", "alice", "--subject", "held", "--text", "t"});
  // The move has to keep the envelope. Back in the queue, the message is exported and imported,
  // and only its envelope tells the import that it is for bob.
  admin({"move", poa_, "queue:POB", "1", "HOLD"});
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  // The copies share one body: taking one out leaves the other whole.
  ASSERT_EQ(exportAs("alice", "alpw", poa_, work_ + "/del", {"DELETE/1", "NAME/1"}), 0);
  // Deleting alice's copy came first, so the body must have survived on the strength of this copy
  // alone. HOLD was empty before the move, hence number 1.
  admin({"move", poa_, "HOLD", "1", "queue:POB"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "1"}), 0) << err_;
  EXPECT_NE(out_.find("subject: held\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("text item: \nt\n"), std::string::npos) << out_;
  EXPECT_EQ(integrity(poa_), "ok;");
}

TEST_F(PostOffice, ConcurrentImportsWaitForEachOther) {
  writeFile(work_ + "/in", "message: \nfrom: a at POB\nto: bob\ncontents: \ntext item: \nx\n");
  std::vector<Child> kids;
  for (int i = 0; i < 6; ++i) {
    // Each child writes its output under the same two names, so it needs its own directory. The
    // import file itself is shared.
    std::string d = work_ + "/k" + std::to_string(i);
    fs::create_directories(d);
    kids.push_back(start(d, {kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"}));
  }
  // All six are started before the first is waited for, so they can meet at the store. Each must
  // end with 0: finding the store busy may delay an import but not fail it.
  for (const Child& k : kids) EXPECT_EQ(reap(k), 0) << readFile(k.err);
  EXPECT_EQ(count(pob_, "bob"), 6);
}

// Kills a program after delays spread over its normal run time, then checks
// with `check` after each kill; `prepare` resets the scene for each round.
template <typename Prepare, typename Args, typename Check>
void killAtEveryPoint(const std::string& dir, int rounds, Prepare prepare, Args args, Check check) {
  // A first round runs undisturbed, both to show that the program succeeds and to measure its
  // time. It leaves its results in the stores, which the checks have to allow for.
  prepare();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(start(dir, args())), 0);
  auto full = std::chrono::steady_clock::now() - t0;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    Child c = start(dir, args());
    // With a measured time of 500 ms and 25 rounds the delays are 0, 20, 40 and so on up to 480
    // ms. The full time itself is not reached.
    std::this_thread::sleep_for(full * i / rounds);
    // The child may have ended already. Until reap() has waited for it, its pid cannot pass to
    // another process, so the signal does no harm. The exit code is ignored, as both ends are
    // right, but the wait must come before the check, which opens the stores.
    kill(c.pid, SIGKILL);
    reap(c);
    check(i);
  }
}

TEST_F(PostOffice, KilledExportNeverLosesTheMessage) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 2));
  std::string arc = work_ + "/arc";
  killAtEveryPoint(
      dir_, 25,
      [&] {
        // An archive found by the check must come from this round, so the old one goes first. A
        // new message is sent only when the queue is empty; after a kill that left the message
        // queued, the same one is tried again.
        fs::remove(arc);
        if (count(poa_, "queue:POB") == 0) {
          admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/big.bin"});
        }
      },
      [&] { return std::vector<std::string>{kExport, "POB", "pwa", poa_, "@" + arc, "END/1", "FORMAT/ARCHIVE", "NAME/1"}; },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(poa_), "ok;");
        bool queued = count(poa_, "queue:POB") == 1;
        bool archived = fs::exists(arc);
        // Both may be true, when the kill falls after the archive is in place and before the
        // message leaves the queue. Neither being true would mean lost mail.
        EXPECT_TRUE(queued || archived);
        if (archived) {  // an archive file that exists is complete
          std::string tail = readFile(arc);
          // 13 is the length of the closing line with its line end. For a shorter file the
          // position wraps around and substr throws, which fails the test as well.
          EXPECT_EQ(tail.substr(tail.size() - 13), "end: archive\n");
        }
      });
}

TEST_F(PostOffice, KilledImportDeliversAllOrNothing) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 3));
  writeFile(work_ + "/in", "message: \nfrom: a at POB\nto: bob\nto: carol\ncontents: \nfile item: big.bin\n");
  int delivered = 0;
  killAtEveryPoint(
      dir_, 25, [] {}, [&] { return std::vector<std::string>{kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"}; },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(pob_), "ok;");
        int bob = count(pob_, "bob"), carol = count(pob_, "carol");
        EXPECT_EQ(bob, carol);  // one transaction: both recipients or neither
        // Nothing resets the store between rounds. The undisturbed run delivers one copy and each
        // import that got through adds one, so the count may stand still or grow; a drop would
        // mean that a kill took back delivered mail.
        EXPECT_GE(bob, delivered);
        delivered = bob;
      });
  // Message 1 comes from the undisturbed run, so it is there whatever the kills did. Its size is 4
  // << 20 bytes.
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "1"}), 0);
  EXPECT_NE(out_.find("(4194304 bytes)"), std::string::npos) << out_;
}

TEST_F(PostOffice, KilledRelayDeliversAtLeastOnce) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 4));
  writeFile(work_ + "/net.map", "dorvanb@pob.example " + pob_ + " DORVAN\n");
  int sent = 0;
  killAtEveryPoint(
      dir_, 25,
      [&] {
        // A message that is still in the outbox is relayed again instead of a new one being sent,
        // so sent counts messages and not attempts.
        if (count(poa_, "outbox") == 0) {
          admin({"send", poa_, "alice", "--to", "dorvanb@pob.example", "--attach", work_ + "/big.bin"});
          ++sent;
        }
      },
      [&] { return std::vector<std::string>{kAdmin, "relay", work_ + "/net.map"}; },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(poa_), "ok;");
        EXPECT_EQ(integrity(pob_), "ok;");
        int inOutbox = count(poa_, "outbox");
        int arrived = count(pob_, "DORVAN");
        // Every message sent so far is in the outbox or has arrived (a
        // repeat at worst): never lost.
        EXPECT_GE(inOutbox + arrived, sent);
        // A kill between the delivery at POB and the removal from the outbox leaves 1 arrived and
        // 1 in the outbox for 1 sent; the next relay makes that 2 arrived, which the limit of two
        // for each message still allows.
        EXPECT_LE(arrived, 2 * sent);
      });
}

}  // namespace
