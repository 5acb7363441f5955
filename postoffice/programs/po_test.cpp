// po_test - the post office's programs, started as the gateway starts them:
// round trips, export forms, routing, bad input, relay, and kills at any point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "po_base.h"
#include "po_hash.h"
#include "po_store_probe.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = PMD_BIN_DIR;
const std::string kExport = kBin + "/EXPORT.exe";
const std::string kImport = kBin + "/IMPORT.exe";
const std::string kAdmin = kBin + "/poadmin";

using testsupport::readFile;
using testsupport::writeFile;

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

// The rows of sql over the database of dir as it lies ("a|b|\n" a row),
// "error: " and the error when it fails.
std::string rowsOf(const std::string& dir, const std::string& sql, bool write) {
  std::vector<poProbeRow> rows;
  std::string out;
  int rc = poProbeFile(dir, sql, write, &rows);
  for (const poProbeRow& row : rows) {
    for (const std::string& v : row) out += v + "|";
    out += "\n";
  }
  if (rc != poOK) out += "error: " + poLastError();
  return out;
}

// Rows of every table, attachments by length and a prefix: equal dumps mean
// an unchanged store.
std::string dumpStore(const std::string& dir) {
  std::string out;
  const char* queries[] = {
      "SELECT * FROM box ORDER BY id",
      "SELECT name, box_id FROM user ORDER BY name",
      "SELECT * FROM remote ORDER BY name",
      "SELECT * FROM body ORDER BY id",
      "SELECT * FROM heading ORDER BY body_id, seq",
      "SELECT * FROM item ORDER BY id",
      "SELECT item_id, seq, length(data), hex(substr(data, 1, 8)) FROM chunk ORDER BY item_id, seq",
      "SELECT * FROM message ORDER BY id",
      "SELECT * FROM envelope ORDER BY message_id, seq"};
  for (const char* q : queries) out += std::string(q) + "\n" + rowsOf(dir, q, false);
  return out;
}

std::string integrity(const std::string& dir) {
  std::vector<poProbeRow> rows;
  poProbeFile(dir, "PRAGMA integrity_check; PRAGMA foreign_key_check;", true, &rows);
  std::string out;
  for (const poProbeRow& row : rows) {
    for (const std::string& v : row) out += v + ";";
  }
  return out;
}

// The rows of one statement over a store ("a|b|\n" per row); a statement
// that changes the store changes it.
std::string sql(const std::string& dir, const std::string& q) { return rowsOf(dir, q, true); }

// The item files of a store against its rows: "" when every file a row
// names is there with the item's size and, with strays false, nothing else
// lies in the folder but files whose removal gone_file keeps (a program
// ended after its commit removed their rows); otherwise one line per fault.
std::string itemFileFaults(const std::string& dir, bool strays = false) {
  std::string faults;
  std::set<std::string> named;
  std::istringstream rows(sql(dir, "SELECT file, size FROM item WHERE file IS NOT NULL"));
  for (std::string row; std::getline(rows, row);) {
    std::string name = row.substr(0, row.find('|'));
    std::string size = row.substr(name.size() + 1, row.size() - name.size() - 2);
    named.insert(name);
    std::error_code ec;
    auto got = fs::file_size(dir + "/postoffice.items/" + name, ec);
    if (ec) faults += "missing " + name + "\n";
    else if (std::to_string(got) != size) faults += "size of " + name + "\n";
  }
  std::istringstream gone(sql(dir, "SELECT name || '|' FROM gone_file"));
  for (std::string row; std::getline(gone, row);) named.insert(row.substr(0, row.find('|')));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/postoffice.items", ec)) {
    std::string name = e.path().filename().string();
    if (!strays && !named.count(name)) faults += "stray " + name + "\n";
  }
  return faults;
}

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Lines of a file that follow "keyword: " at the start of a line.
std::vector<std::string> valuesOf(const std::string& text, const std::string& keyword) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(keyword + ": ", 0) == 0) out.push_back(line.substr(keyword.size() + 2));
  }
  return out;
}

// Two post offices, POA and POB, each with a Dorvan-user and a user, each
// listing the other as a remote post office on the Dorvan route.
class PostOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir(
        fs::temp_directory_path().string() + "/po_test_" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/work");
    poa_ = dir_ + "/poa";
    pob_ = dir_ + "/pob";
    work_ = dir_ + "/work";
    admin({"create", poa_, "POA", "pwa"});
    admin({"adduser", poa_, "alice", "alpw"});
    admin({"adduser", poa_, "DORVAN", "dva"});
    admin({"addpo", poa_, "POB", "DORVAN: dorvanb@pob.example", "--cmts", "far away"});
    admin({"create", pob_, "POB", "pwb"});
    admin({"adduser", pob_, "bob", "bopw"});
    admin({"adduser", pob_, "carol", "capw"});
    admin({"adduser", pob_, "DORVAN", "dvb"});
    admin({"addpo", pob_, "POA", "DORVAN: dorvana@poa.example"});
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  int run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Child c = start(dir_, args, env);
    int rc = reap(c);
    out_ = readFile(c.out);
    err_ = readFile(c.err);
    return rc;
  }
  void admin(std::vector<std::string> args) {
    args.insert(args.begin(), kAdmin);
    ASSERT_EQ(run(args), 0) << err_;
  }
  int exportAs(const std::string& box, const std::string& pw, const std::string& po,
               const std::string& file, std::vector<std::string> switches) {
    std::vector<std::string> args = {kExport, box, pw, po, "@" + file};
    args.insert(args.end(), switches.begin(), switches.end());
    return run(args);
  }
  int importInto(const std::string& name, const std::string& pw, const std::string& po,
                 const std::string& file) {
    return run({kImport, name, pw, po, "@" + file, "NAME/1"});
  }
  // Number of messages poadmin lists in a box.
  int count(const std::string& po, const std::string& box) {
    EXPECT_EQ(run({kAdmin, "list", po, box}), 0) << err_;
    // Message lines start with the message's number (after blanks).
    int n = 0;
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = line.find_first_not_of(' ');
      n += at != std::string::npos && line[at] >= '0' && line[at] <= '9';
    }
    return n;
  }

  std::string dir_, poa_, pob_, work_, out_, err_;
};

const char* kTrickyLines[] = {"message: x",
                              "from: y",
                              "original_from: z",
                              "> ** Original message headings: ",
                              "  file item: indented",
                              "",
                              "last line: with colon"};

// Hashes of the older form, made by the code that wrote them (2000 rounds),
// for passwords of lengths around the digest's block boundaries; the password
// of length n is oldFormPassword(n).
struct OldHash {
  std::size_t length;
  const char* stored;
};
const OldHash kOldHashes[] = {
    {1,
     "sha256$2000$320a093e3439cade0c67cf41d1463506$4db39574d6e35967d7e024dcceaf6fac351ed419b50c31d9dbc35e83d4bdd433"},
    {23,
     "sha256$2000$7f3338309f22acd1d00ae168aa50d4fe$567d4badaa0bd80944ea6e357aa34107ba7699c754e9cedac8a5e02d2501762f"},
    {24,
     "sha256$2000$2c425df8824f12b6e4ae2f90564777b0$bc27ed266e6be1e92207208d4020012f56b3e86e1c944a44026a9bc29ec504e2"},
    {32,
     "sha256$2000$746f4ed064bffa6a8f92dde4721de868$51978864d5bce0b1c06770959a1ec4296ef2723dff96c5b3c876e6527f6f35b5"},
    {55,
     "sha256$2000$d000397c5a102ed5af4c5c664c85831e$3245ee5e9c5b646a601c2b58ae4582ee8685a7c23b509f7ce8f38dbfb82ba54e"},
    {56,
     "sha256$2000$088a1d8635f6c7e454eb9c2cdd867c53$1e5edc73b504143eb9b13770e2b33c4982d4e7c438724c1d7d61fb0c1e70fe6a"},
    {127,
     "sha256$2000$61c57541b17fd5b667933c369b7b6003$102f602146d631cca872abecb199dfc556e038bc67970de6446961e0b45470cd"},
};

std::string oldFormPassword(std::size_t n) {
  std::string pw;
  for (std::size_t i = 0; i < n; ++i) pw.push_back(static_cast<char>(33 + (i * 7) % 94));
  return pw;
}

TEST(PasswordHash, NewHashesAreSha512CryptAndOldOnesStillVerify) {
  const std::string stored = poHashPassword("pa ss:word");
  EXPECT_EQ(stored.rfind("$6$rounds=1000$", 0), 0u) << stored;
  EXPECT_NE(stored, poHashPassword("pa ss:word"));  // a fresh salt each time
  EXPECT_TRUE(poHashIsCurrent(stored));
  EXPECT_TRUE(poCheckPasswordHash("pa ss:word", stored));
  EXPECT_FALSE(poCheckPasswordHash("pa ss:wore", stored));
  EXPECT_FALSE(poCheckPasswordHash("pa ss:word", stored.substr(0, stored.size() - 1)));

  for (const OldHash& h : kOldHashes) {
    const std::string pw = oldFormPassword(h.length);
    EXPECT_TRUE(poCheckPasswordHash(pw, h.stored)) << h.length;
    EXPECT_FALSE(poCheckPasswordHash(pw + "x", h.stored)) << h.length;
    EXPECT_FALSE(poHashIsCurrent(h.stored));
  }
  // One round is a plain SHA-256 of the salt's hex and the password.
  EXPECT_TRUE(poCheckPasswordHash(
      "pwa",
      "sha256$1$00112233445566778899aabbccddeeff$975a42192f9fccd4af774d2f3a8be83cf70bccf457d3417b667d6da84f6feb64"));
  // Other settings of the standard scheme verify too, and are due for rewriting.
  const std::string slower =
      "$6$rounds=2000$EDWqEAfnOpUyPj7D$VeSHGTRXtu/OLTFZYSDrV8R14Nz/crgp3iwL."
      "PMvVDd4ksiTlXdqCpc96xu91xz2LB.y64ho/VjOtLteeGOcl0";
  EXPECT_TRUE(poCheckPasswordHash("alice-pw", slower));
  EXPECT_FALSE(poHashIsCurrent(slower));
  for (const char* bad :
       {"", "*0", "*1", "$6$", "sha256$", "sha256$0$ab$cd", "sha256$2000$ab", "plain"}) {
    EXPECT_FALSE(poCheckPasswordHash("*0", bad)) << bad;
    EXPECT_FALSE(poCheckPasswordHash(bad, bad)) << bad;
  }
}

// The first row's first column of a query on a post office's database (of
// its last row, for several).
std::string queryOne(const std::string& dir, const std::string& sql) {
  std::vector<poProbeRow> rows;
  poProbeFile(dir, sql, true, &rows);
  return rows.empty() || rows.back().empty() ? "no row" : rows.back()[0];
}

TEST_F(PostOffice, OldPasswordHashesAreRewrittenAtTheNextRightLogin) {
  const std::string poPw = oldFormPassword(kOldHashes[0].length);
  const std::string alicePw = oldFormPassword(kOldHashes[6].length);
  queryOne(poa_, std::string("UPDATE postoffice SET pwhash = '") + kOldHashes[0].stored + "'");
  queryOne(poa_, std::string("UPDATE user SET pwhash = '") + kOldHashes[6].stored +
                     "' WHERE name = 'alice'");
  const std::string poHash = "SELECT pwhash FROM postoffice";
  const std::string aliceHash = "SELECT pwhash FROM user WHERE name = 'alice'";

  // A wrong password changes nothing; the right one (any spelling of the
  // name) logs in and leaves a hash of the current form that verifies.
  EXPECT_EQ(exportAs("POA", poPw + "x", poa_, work_ + "/dir", {"DIRECTORY/P"}), 4);
  EXPECT_EQ(exportAs("ALICE", "alpw", poa_, work_ + "/mail", {}), 4);
  EXPECT_EQ(queryOne(poa_, poHash), kOldHashes[0].stored);
  EXPECT_EQ(queryOne(poa_, aliceHash), kOldHashes[6].stored);

  ASSERT_EQ(exportAs("poa", poPw, poa_, work_ + "/dir", {"DIRECTORY/P"}), 0) << err_;
  ASSERT_EQ(exportAs("ALICE", alicePw, poa_, work_ + "/mail", {}), 0) << err_;
  for (const std::string& q : {poHash, aliceHash}) {
    const std::string now = queryOne(poa_, q);
    EXPECT_TRUE(poHashIsCurrent(now)) << now;
  }
  EXPECT_TRUE(poCheckPasswordHash(poPw, queryOne(poa_, poHash)));
  EXPECT_TRUE(poCheckPasswordHash(alicePw, queryOne(poa_, aliceHash)));
  const std::string rewritten = queryOne(poa_, poHash);
  ASSERT_EQ(exportAs("POA", poPw, poa_, work_ + "/dir", {"DIRECTORY/P"}), 0) << err_;
  EXPECT_EQ(queryOne(poa_, poHash), rewritten);  // a current hash stays as it is

  // IMPORT logs in with the post office's password the same way.
  queryOne(pob_, std::string("UPDATE postoffice SET pwhash = '") + kOldHashes[3].stored + "'");
  writeFile(work_ + "/none", "");
  ASSERT_EQ(importInto("POB", oldFormPassword(kOldHashes[3].length), pob_, work_ + "/none"), 0)
      << err_;
  EXPECT_TRUE(poHashIsCurrent(queryOne(pob_, poHash)));
  EXPECT_EQ(integrity(poa_) + integrity(pob_), "ok;ok;");
}

TEST_F(PostOffice, ArchiveRoundTripKeepsEveryHeadingLineAndByte) {
  std::string big = randomBytes(5 * 1024 * 1024 + 17, 1);
  std::string small("a\0b\r\n\xff\n", 7);
  writeFile(work_ + "/big.bin", big);
  writeFile(work_ + "/small.dat", small);
  std::vector<std::string> send = {"send",          poa_,         "alice",        "--to",
                                   "bob at POB",    "--cc",       "carol at POB", "--subject",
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
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/head", {"HEADINGS", "NAME/1", "END/1"}), 0)
      << err_;
  std::string head = readFile(work_ + "/head");
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  // Nothing left: the next archive export is empty.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc2", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
            0);
  EXPECT_EQ(fs::file_size(work_ + "/arc2"), 0u);

  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  for (const char* who : {"bob", "carol"}) {
    std::string pw = std::string(who) == "bob" ? "bopw" : "capw";
    std::string out = work_ + "/" + who;
    fs::create_directories(out);
    ASSERT_EQ(exportAs(who, pw, pob_, out + "/exp", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}), 0)
        << err_;
    std::string exp = readFile(out + "/exp");
    std::string headings = exp.substr(0, exp.find("contents: \n"));
    for (const char* kw : {"from", "to", "cc", "subject", "date", "Priority"}) {
      EXPECT_EQ(valuesOf(headings, kw), valuesOf(head, kw)) << kw;
    }
    EXPECT_EQ(valuesOf(exp, "subject"), std::vector<std::string>{"Re: Fwd: a: b"});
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
  std::string in =
      "message: \nfrom: alice at POA\nto: bob\nsubject: s: t\ncontents: \ntext item: \n";
  for (const char* l : kTrickyLines) in += std::string(l) + "\r\n";  // CR LF accepted
  in += "file item: att.bin\ntext item: \nsecond\nmessage: \nfrom: x at POA\nto: bob at POB\n";
  writeFile(work_ + "/in", in);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 0) << err_;
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/exp", {"FILES/DETACH", "NAME/1", "MSG#"}), 0)
      << err_;
  std::string exp = readFile(work_ + "/exp");
  std::string want = "contents: \ntext item: \n";
  for (const char* l : kTrickyLines) want += std::string(l) + "\n";
  want += "file item: att-1.bin\ntext item: \nsecond\nmessage: \n";
  EXPECT_NE(exp.find(want), std::string::npos) << exp;
  EXPECT_EQ(valuesOf(exp, "msg#"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(readFile(work_ + "/att.bin"), std::string("\0\1\2", 3));    // untouched
  EXPECT_EQ(readFile(work_ + "/att-1.bin"), std::string("\0\1\2", 3));  // detached beside it
}

// One IMPORT of several messages: each text item holds its own text, so each
// archive export of them reads back whole (a reused item writer once carried
// the sizes of the earlier items on, and the archive came out malformed).
TEST_F(PostOffice, EachMessageOfOneImportKeepsItsOwnItemSizes) {
  std::string in;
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

TEST_F(PostOffice, TheWalIsWrittenOverInPlaceAndNeverGrowsWithTheMail) {
  // One program per commit, as the gateway runs them: the WAL is copied back
  // every few commits and written over from its start, so once it has held
  // its most it keeps that size (neither truncated, which makes the next
  // commits grow a file, nor left to grow), and nothing is lost on the way.
  writeFile(work_ + "/in",
            "message: \nfrom: alice at POA\nto: bob at POB\ncontents: \ntext item: \n" +
                std::string(6000, 't') + "\n");
  const std::string wal = pob_ + "/postoffice.db-wal";
  std::uintmax_t settled = 0;
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 0) << err_;
    if (i == 30) settled = fs::file_size(wal);
  }
  EXPECT_GT(settled, 0u);
  EXPECT_EQ(fs::file_size(wal), settled);
  EXPECT_LT(settled, 2u << 20);
  EXPECT_EQ(count(pob_, "bob"), 60);
}

TEST_F(PostOffice, ExportFormsKeepTheOrderTheReadersRelyOn) {
  admin({"send", poa_, "alice", "--to", "DORVAN", "--subject", "one", "--text", "hello"});
  // Directory: a "name" line, then its "addr".
  ASSERT_EQ(exportAs("POA", "pwa", poa_, work_ + "/dir", {"DIRECTORY/P", "NAME/1"}), 0) << err_;
  EXPECT_EQ(readFile(work_ + "/dir"),
            "name: POB\naddr: DORVAN: dorvanb@pob.example\ncmts: far away\n");
  // Mailbox export: msg# before Priority, Priority before the items.
  ASSERT_EQ(
      exportAs("DORVAN", "dva", poa_, work_ + "/mb", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}),
      0);
  std::string mb = readFile(work_ + "/mb");
  EXPECT_EQ(mb.rfind("message: \nfrom: alice at POA\nto: DORVAN\nsubject: one\ndate: ", 0), 0u)
      << mb;
  EXPECT_LT(mb.find("msg#: 1\n"), mb.find("Priority: \n"));
  EXPECT_LT(mb.find("Priority: \n"), mb.find("contents: \ntext item: \nhello\n"));
  // READ/n writes that message whole, in archive form; a number not there
  // gives an empty file.
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/rd", {"READ/1", "NAME/1"}), 0);
  EXPECT_EQ(readFile(work_ + "/rd").rfind("archive: 1\nmessage: \norigin: ", 0), 0u);
  EXPECT_NE(readFile(work_ + "/rd").find("hello\n"), std::string::npos);
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/rd", {"READ/7", "NAME/1"}), 0);
  EXPECT_EQ(fs::file_size(work_ + "/rd"), 0u);
  // A read copy of a message with attachments carries them.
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
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, out + "/exp", {"FILES/DETACH", "NAME/1", "MSG#"}), 0)
      << err_;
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
  std::string in =
      "message: \nfrom: bob at POB\nto: carol\nto: bob at POB\ncc: alice at POA\ncc: POA\n"
      "bcc: someone@far.example\nto: nobody\nto: ghost at POB\nto: x at NOWHERE\n"
      "date: 01/02/93 10:00\nPriority: high\nsubject: mixed\ncontents: \ntext item: \nhi\n";
  writeFile(work_ + "/in", in);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 2) << err_;
  EXPECT_EQ(count(pob_, "carol"), 1);
  EXPECT_EQ(count(pob_, "bob"), 1);
  EXPECT_EQ(count(pob_, "queue:POA"), 1);  // one copy for both addresses at POA
  EXPECT_EQ(count(pob_, "outbox"), 1);
  std::string und = readFile(work_ + "/PELMAR.UND");
  EXPECT_EQ(valuesOf(und, "to"),
            (std::vector<std::string>{"nobody", "ghost at POB", "x at NOWHERE"}));
  EXPECT_EQ(valuesOf(und, "from"), std::vector<std::string>{"bob at POB"});
  EXPECT_EQ(valuesOf(und, "date"), std::vector<std::string>{"01/02/93 10:00"});
  EXPECT_EQ(valuesOf(und, "Priority"), std::vector<std::string>{"high"});
  EXPECT_EQ(valuesOf(und, "subject"), std::vector<std::string>{"mixed"});
  std::vector<std::string> files = valuesOf(und, "file item");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(fs::exists(files[0])) << files[0];
  // The kept file holds the message for exactly the undelivered addresses.
  admin({"adduser", pob_, "nobody", "nopw"});
  ASSERT_EQ(importInto("POB", "pwb", pob_, files[0]), 2);
  EXPECT_EQ(count(pob_, "nobody"), 1);
  EXPECT_EQ(count(pob_, "carol"), 1);

  // A returned wrapper names the sender of the mail it carries.
  fs::remove(work_ + "/PELMAR.UND");
  writeFile(work_ + "/wrap",
            "message: \nfrom: DORVAN at POB\nto: \nsubject: w\ncontents: \ntext item: \n"
            "original_from: alice at POA\n> ** Original message headings: \n");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/wrap"), 2);
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "original_from"),
            std::vector<std::string>{"alice at POA"});

  // An archive's undeliverable record names the archive itself.
  admin({"send", poa_, "alice", "--to", "ghost at POB", "--text", "boo"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  fs::remove(work_ + "/PELMAR.UND");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 2);
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "file item"),
            std::vector<std::string>{fs::canonical(work_ + "/arc").string()});
}

struct BadCase {
  const char* what;
  std::vector<std::string> args;  // after the program; {DIR} {FILE} replaced
  const char* file;               // content of {FILE}, or null for none
  int code;
};

TEST_F(PostOffice, BadInputGetsOneLineAndTheRightCodeAndChangesNothing) {
  admin({"send", pob_, "bob", "--to", "carol", "--text", "keep me"});
  const std::string good = "message: \nfrom: a at POB\nto: bob\ncontents: \ntext item: \nx\n";
  const std::vector<BadCase> cases = {
      {"import unknown switch", {"I", "POB", "pwb", "{DIR}", "@{FILE}", "FAST"}, good.c_str(), 1},
      {"import missing file", {"I", "POB", "pwb", "{DIR}", "@{FILE}", "NAME/1"}, nullptr, 1},
      {"import no @", {"I", "POB", "pwb", "{DIR}", "{FILE}", "NAME/1"}, good.c_str(), 1},
      {"text before message", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "hello\nmessage: \n", 1},
      {"untagged heading",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\nto: bob\nwho\n",
       1},
      {"no recipient",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\ncontents: \n",
       1},
      {"no from", {"I", "POB", "pwb", "{DIR}", "@{FILE}"}, "message: \nto: bob\ncontents: \n", 1},
      {"second message bad",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\nto: bob\nmessage: \nfrom: b\nto: bob\ncontents: \nfile item: nofile\n",
       1},
      {"missing file item",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "message: \nfrom: a\nto: bob\ncontents: \nfile item: /nonexistent/x.bin\n",
       1},
      {"archive truncated",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \ntext item: 10\nabc",
       1},
      {"archive name with slash",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \nfile item: 1 ../x\nA\nend: message\nend: archive\n",
       1},
      {"archive name a/b",
       {"I", "POB", "pwb", "{DIR}", "@{FILE}"},
       "archive: 1\nmessage: \nfrom: a\nto: bob\ncontents: \nfile item: 1 a/b\nA\nend: message\nend: archive\n",
       1},
      {"import wrong po name", {"I", "POA", "pwb", "{DIR}", "@{FILE}"}, good.c_str(), 3},
      {"import wrong password", {"I", "POB", "pwa", "{DIR}", "@{FILE}"}, good.c_str(), 4},
      {"import no password", {"I", "POB"}, nullptr, 4},
      {"import wrong path", {"I", "POB", "pwb", "{DIR}/nope", "@{FILE}"}, good.c_str(), 5},
      {"export unknown switch",
       {"E", "bob", "bopw", "{DIR}", "@{FILE}", "FILES/ATTACH"},
       nullptr,
       1},
      {"export wrong mailbox", {"E", "dave", "bopw", "{DIR}", "@{FILE}", "NAME/1"}, nullptr, 3},
      {"export no mailbox", {"E"}, nullptr, 3},
      {"export wrong password", {"E", "bob", "capw", "{DIR}", "@{FILE}", "DELETE/1"}, nullptr, 4},
      {"export queue with user pw",
       {"E", "POA", "bopw", "{DIR}", "@{FILE}", "FORMAT/ARCHIVE"},
       nullptr,
       4},
      {"export wrong path", {"E", "bob", "bopw", "/nonexistent", "@{FILE}"}, nullptr, 5},
      {"export not in directory",
       {"E", "POB", "pwb", "{DIR}", "@{FILE}", "MAILBOX/dave"},
       nullptr,
       6},
      {"export bad number", {"E", "bob", "bopw", "{DIR}", "@{FILE}", "DELETE/x"}, nullptr, 1},
  };
  const std::string before = dumpStore(pob_);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = work_ + "/bad_input";
    fs::remove(file);
    fs::remove(work_ + "/PELMAR.UND");
    if (c.file) writeFile(file, c.file);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (a == "I") a = kImport;
      if (a == "E") a = kExport;
      for (auto [key, val] :
           {std::pair<std::string, std::string>{"{DIR}", pob_}, {"{FILE}", file}}) {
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
  fs::create_symlink("/etc/passwd", work_ + "/out.lnk");
  fs::create_symlink("/etc", work_ + "/etc.lnk");
  fs::create_symlink(work_ + "/att.bin", work_ + "/in.lnk");
  fs::create_symlink(pob_ + "/postoffice.db", tmp + "/db.lnk");
  struct Case {
    std::string item;
    bool attached;
  };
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
    const std::string before = dumpStore(pob_);
    // A good message first: it must not be delivered when the second is refused.
    writeFile(work_ + "/in",
              "message: \nfrom: x\nto: carol\ncontents: \ntext item: \nfirst\n"
              "message: \nfrom: x\nto: bob\ncontents: \nfile item: " +
                  c.item + "\n");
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
    EXPECT_EQ(count(pob_, "carol"), delivered);
  }
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "4"}), 0) << err_;
  EXPECT_NE(out_.find("file item: exp1 (8 bytes)"), std::string::npos) << out_;
  // Without TMP only the import file's own directory serves.
  writeFile(work_ + "/in",
            "message: \nfrom: x\nto: bob\ncontents: \nfile item: " + tmp + "/exp1\n");
  EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 1);
}

// A file item is opened without waiting and never through a link as its
// last part: a FIFO (which nobody writes), a device or a socket is refused
// at once, by IMPORT and by poadmin send, and nothing is stored.
TEST_F(PostOffice, AFifoDeviceOrLinkAsAFileItemIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((work_ + "/fifo").c_str(), 0600), 0);
  writeFile(work_ + "/att.bin", "attached");
  fs::create_symlink(work_ + "/att.bin", dir_ + "/att.lnk");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::string in = work_ + "/in";
  const std::vector<Case> cases = {
      {{kImport, "POB", "pwb", pob_, "@" + in, "NAME/1"}, 1, "fifo is not a regular file (a FIFO)"},
      {{kAdmin, "send", pob_, "carol", "--to", "bob", "--attach", work_ + "/fifo"},
       66,
       "fifo is not a regular file (a FIFO)"},
      {{kAdmin, "send", pob_, "carol", "--to", "bob", "--text-file", work_ + "/fifo"},
       66,
       "fifo is not a regular file (a FIFO)"},
      {{kAdmin, "send", pob_, "carol", "--to", "bob", "--attach", "/dev/zero"},
       66,
       "/dev/zero is not a regular file (a device)"},
      {{kAdmin, "send", pob_, "carol", "--to", "bob", "--attach", dir_ + "/att.lnk"},
       66,
       "att.lnk is a symbolic link, not a file"},
  };
  writeFile(in, "message: \nfrom: x\nto: bob\ncontents: \nfile item: fifo\n");
  const std::string before = dumpStore(pob_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto t0 = std::chrono::steady_clock::now();
    Child child = start(dir_, c.args);
    int status = 0;
    pid_t done = 0;
    while (done == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
      done = ::waitpid(child.pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      ::kill(child.pid, SIGKILL);
      reap(child);
      ADD_FAILURE() << "still running after a second";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
    err_ = readFile(child.err);
    EXPECT_NE(err_.find(c.line), std::string::npos) << err_;
    EXPECT_EQ(dumpStore(pob_), before);
  }
}

// The archive form names the message it carries: a repeated import of the
// same archive (a crash between IMPORT and the gateway's next step) stores it
// once and ends 0, while a sender who sends the same text again gets it again.
TEST_F(PostOffice, AnArchiveImportedTwiceIsStoredOnceButTheSameTextSentTwiceTwice) {
  const std::string poaId = sql(poa_, "SELECT store FROM identity");
  ASSERT_EQ(poaId.size(), 34u) << poaId;
  EXPECT_NE(poaId, sql(pob_, "SELECT store FROM identity"));
  for (int i = 0; i < 2; ++i) {
    admin({"send", poa_, "alice", "--to", "bob at POB", "--to", "carol at POB", "--subject", "same",
           "--text", "same text"});
  }
  for (const char* arc : {"/arc1", "/arc2"}) {
    ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + arc, {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
        << err_;
  }
  const std::string text = readFile(work_ + "/arc1");
  const std::vector<std::string> origins = valuesOf(text, "origin");
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(text.rfind("archive: 1\nmessage: \norigin: " + origins[0] + "\nfrom: ", 0), 0u) << text;
  EXPECT_EQ(origins[0].rfind(poaId.substr(0, 32) + ".", 0), 0u);
  EXPECT_NE(valuesOf(readFile(work_ + "/arc2"), "origin"), origins);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc1"), 0) << err_;
    EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
  }
  EXPECT_EQ(count(pob_, "bob"), 1);
  EXPECT_EQ(count(pob_, "carol"), 1);
  // The copy keeps its origin, so exported again it is still the same message.
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/again", {"READ/1", "FORMAT/ARCHIVE"}), 0)
      << err_;
  EXPECT_EQ(valuesOf(readFile(work_ + "/again"), "origin"), origins);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc2"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM body"), "2|\n");  // no orphaned repeat
  // An archive of an older writer has no origin line: it imports, as often as it comes.
  std::string old = text;
  old.erase(old.find("origin: "), 8 + origins[0].size() + 1);
  writeFile(work_ + "/old", old);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/old"), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/old"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 4);
  // A repeat that is partly undeliverable: the boxes that took it take it
  // no second time; the address that leads nowhere is reported each time.
  std::string und = text;
  und.replace(und.find("to: carol at POB"), 16, "to: nobody at POB");
  und.replace(und.find("envelope: carol at POB"), 22, "envelope: nobody at POB");
  und.replace(und.find(origins[0]), origins[0].size(), poaId.substr(0, 32) + ".999");
  writeFile(work_ + "/und", und);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/und"), 2) << err_;
    EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "to"),
              std::vector<std::string>{"nobody at POB"});
    fs::remove(work_ + "/PELMAR.UND");
  }
  EXPECT_EQ(count(pob_, "bob"), 5);
  writeFile(
      work_ + "/bad",
      "archive: 1\nmessage: \norigin: nonsense.1\nfrom: a\nto: bob\ncontents: \nend: message\nend: archive\n");
  EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/bad"), 1);
}

// A tagged file the gateway writes names what it carries: a wrapper by the
// archive of its file item (per foreign address), a warning by the copy of
// the message it is about. The same text without such a copy is new mail.
TEST_F(PostOffice, AWrapperOrNoticeImportedTwiceIsStoredOnce) {
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "carried"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/exp1", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  auto wrapper = [&](const std::string& to) {
    return "message: \nfrom: DORVAN at POA\nto: " + to +
           "\nsubject: Dorvan mail\nPriority: \n"
           "contents: \nfile item: " +
           work_ + "/exp1\ntext item: \noriginal_from: alice at POA\n";
  };
  writeFile(work_ + "/IMPFILE", wrapper("dorvanb@pob.example"));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/IMPFILE"), 0) << err_;
  EXPECT_EQ(count(poa_, "outbox"), 1);
  // The same archive for another foreign address is another wrapper.
  writeFile(work_ + "/IMPFILE", wrapper("dorvanc@poc.example"));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/IMPFILE"), 0) << err_;
  EXPECT_EQ(count(poa_, "outbox"), 2);
  // The warning about a misdirected message (plain text, sent to the
  // Dorvan-user directly), with the copy that READ/n makes of it attached.
  admin({"send", poa_, "alice", "--to", "DORVAN", "--text", "for the gateway"});
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/expB", {"READ/1", "NAME/1"}), 0) << err_;
  writeFile(work_ + "/impB",
            "message: \nfrom: admin\nto: alice\nsubject: Misdirected\ncontents: \n"
            "file item: expB\ntext item: \ncannot be sent\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/impB"), 0) << err_;
  EXPECT_EQ(count(poa_, "alice"), 1);
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/expB", {"READ/1", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/impB"), 0) << err_;
  EXPECT_EQ(count(poa_, "alice"), 1);  // read again by a repeated run: the same copy
  // Made again by a later run: another file name, a date of its own.
  ASSERT_EQ(exportAs("DORVAN", "dva", poa_, work_ + "/expB7", {"READ/1", "NAME/1"}), 0) << err_;
  writeFile(work_ + "/impB7",
            "message: \nfrom: admin\nto: alice\nsubject: Misdirected\ndate: 01/02/27 03:04\n"
            "contents: \nfile item: expB7\ntext item: \ncannot be sent\n");
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/impB7"), 0) << err_;
  EXPECT_EQ(count(poa_, "alice"), 1);
  // A file item that is no archive gives no identity: each import is mail.
  writeFile(work_ + "/plain.bin", "archive: 2\nmessage: \norigin: x\n");
  writeFile(work_ + "/impP", "message: \nfrom: x\nto: alice\ncontents: \nfile item: plain.bin\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/impP"), 0) << err_;
  EXPECT_EQ(count(poa_, "alice"), 3);
}

// A post office restored from a copy made before it sent anything counts
// its numbers again, but each new message has a random part no earlier one
// had: the far side takes the same text, sent again, as the new message it is.
TEST_F(PostOffice, ARestoredPostOfficeMakesIdentitiesNoOneHolds) {
  ASSERT_EQ(std::system(("cp -a " + poa_ + " " + dir_ + "/backup").c_str()), 0);
  std::vector<std::string> origins;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      fs::remove_all(poa_);
      ASSERT_EQ(std::system(("cp -a " + dir_ + "/backup " + poa_).c_str()), 0);
    }
    admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "s", "--text", "same"});
    ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0)
        << err_;
    origins.push_back(valuesOf(readFile(work_ + "/arc"), "origin").at(0));
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
    EXPECT_EQ(count(pob_, "bob"), i + 1);
  }
  const std::regex form("[0-9a-f]{32}\\.1\\.[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(origins[0], form)) << origins[0];
  EXPECT_TRUE(std::regex_match(origins[1], form)) << origins[1];
  EXPECT_EQ(origins[0].substr(0, 34), origins[1].substr(0, 34));  // the same store and number
  EXPECT_NE(origins[0], origins[1]);
}

// Another message under an identity that a box took before (forged, or from
// a faulty sender) is kept as a message of its own and the post office's
// administrator is told, or stderr when none is named; a true repeat of
// either is still taken once.
TEST_F(PostOffice, TwoDifferentMessagesWithOneIdentityAreBothKept) {
  admin({"adduser", pob_, "ADMIN", "adpw"});
  admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "s", "--text", "genuine"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/real", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  const std::string real = readFile(work_ + "/real");
  auto variant = [&](const std::string& file, const std::string& text) {
    std::string v = real;
    v.replace(v.find("genuine"), 7, text);
    writeFile(work_ + "/" + file, v);
  };
  variant("forged", "forged!");
  variant("other", "altered");
  // The forgery comes first; nobody is named to tell yet.
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/forged"), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/real"), 0) << err_;
  EXPECT_NE(err_.find("IMPORT: two different messages with one identity"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("no administrator"), std::string::npos) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);
  EXPECT_EQ(run({kAdmin, "admin", pob_, "nobody"}), 66);
  admin({"admin", pob_, "admin"});
  EXPECT_NE(out_.find("the administrator of post office POB is ADMIN"), std::string::npos) << out_;
  for (const char* again : {"/real", "/forged"}) {
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + again), 0) << err_;
    EXPECT_EQ(err_, "");
  }
  EXPECT_EQ(count(pob_, "bob"), 2);
  EXPECT_EQ(count(pob_, "ADMIN"), 0);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/other"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 3);
  ASSERT_EQ(count(pob_, "ADMIN"), 1);
  ASSERT_EQ(run({kAdmin, "show", pob_, "ADMIN", "1"}), 0) << err_;
  EXPECT_NE(out_.find("subject: Two different messages with one identity"), std::string::npos)
      << out_;
  EXPECT_NE(out_.find("mailbox:bob"), std::string::npos) << out_;
  EXPECT_NE(out_.find("message 3 there"), std::string::npos) << out_;
  for (int no = 1; no <= 3; ++no) {
    ASSERT_EQ(run({kAdmin, "show", pob_, "bob", std::to_string(no)}), 0) << err_;
    EXPECT_NE(out_.find(std::vector<std::string>{"forged!", "genuine", "altered"}[no - 1]),
              std::string::npos)
        << no << out_;
  }
}

// What version 6 added (digests, the hold box), taken away again: with the
// undoing of later versions, a store of an older version.
const std::string kUndoVersion6 =
    "DROP TABLE held; DELETE FROM box WHERE kind = 'hold'; ALTER TABLE item DROP COLUMN sha256; ";

// Archives and records of before random parts: an origin "STOREID.N" still
// imports once, and a record made before records held digests still
// answers a repeat after the store's upgrade.
TEST_F(PostOffice, OlderOriginsAndRecordsStillWork) {
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "t"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  std::string arc = readFile(work_ + "/arc");
  const std::string origin = valuesOf(arc, "origin").at(0);
  writeFile(work_ + "/old",
            arc.replace(arc.find(origin), origin.size(), origin.substr(0, 32) + ".7"));
  for (const char* file : {"/old", "/old", "/arc"})
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + file), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);
  // The records as a store of version 3 held them: no digest.
  ASSERT_EQ(
      sql(pob_, kUndoVersion6 +
                    "DROP TABLE handover; "
                    "CREATE TABLE s3(key TEXT NOT NULL, box TEXT NOT NULL, at INTEGER NOT NULL, "
                    "PRIMARY KEY(key, box)) WITHOUT ROWID; INSERT INTO s3 SELECT key, box, at FROM "
                    "seen; DROP TABLE seen; ALTER TABLE s3 RENAME TO seen; CREATE INDEX seen_at ON "
                    "seen(at); PRAGMA user_version = 3;"),
      "");
  for (const char* file : {"/old", "/arc"})
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + file), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);
  EXPECT_EQ(sql(pob_, "PRAGMA user_version"), "6|\n");
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM seen WHERE digest = ''"), "2|\n");
}

// Records live for the keep time (a setting of the store), then go.
TEST_F(PostOffice, RecordsExpireAfterTheKeepTime) {
  ASSERT_EQ(run({kAdmin, "keep", pob_}), 0) << err_;
  EXPECT_NE(out_.find("30 days"), std::string::npos) << out_;
  admin({"keep", pob_, "2"});
  EXPECT_EQ(run({kAdmin, "keep", pob_, "0"}), 65);  // bad data
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "t"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(sql(pob_, "SELECT box FROM seen"), "mailbox:bob|\n");
  sql(pob_, "UPDATE seen SET at = at - 86400");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 1);  // a day old, kept
  sql(pob_, "UPDATE seen SET at = at - 3 * 86400");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);  // expired: the copy counts as new, recorded afresh
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM seen WHERE at > strftime('%s', 'now') - 60"), "1|\n");
}

// A new store has pages of 1 KiB; a store made with the library's 4 KiB
// pages keeps them, and mail leaves it and arrives in it as before.
TEST_F(PostOffice, AStoreOfLargerPagesKeepsThemAndItsMailMoves) {
  EXPECT_EQ(sql(pob_, "PRAGMA page_size"), "1024|\n");
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "before"});
  ASSERT_EQ(sql(poa_,
                "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM; "
                "PRAGMA journal_mode = WAL; PRAGMA page_size;"),
            "delete|\nwal|\n4096|\n");
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "after"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 2);
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  EXPECT_EQ(sql(poa_, "PRAGMA page_size"), "4096|\n");
  EXPECT_EQ(integrity(poa_), "ok;");
}

// A store written before identities existed gets its id and an origin for
// each body on first use; new origins never reuse a number.
TEST_F(PostOffice, AnOlderStoreGetsItsIdentityOnFirstUse) {
  admin({"send", pob_, "bob", "--to", "carol", "--text", "old"});
  ASSERT_EQ(
      sql(pob_,
          kUndoVersion6 +
              "DROP TABLE handover; DROP TRIGGER item_file_gone; DROP TABLE gone_file; "
              "ALTER TABLE item DROP COLUMN file; DROP TABLE identity; DROP TABLE seen; DROP TABLE setting; "
              "ALTER TABLE body DROP COLUMN origin; PRAGMA user_version = 1;"),
      "");
  admin({"send", pob_, "bob", "--to", "carol", "--text", "new"});
  const std::string id = sql(pob_, "SELECT store FROM identity");
  ASSERT_EQ(id.size(), 34u);
  // The body of before keeps its origin; the new one has a random part too.
  const std::string origins = sql(pob_, "SELECT origin FROM body ORDER BY id");
  EXPECT_TRUE(std::regex_match(origins, std::regex(id.substr(0, 32) + "\\.1\\|\n" +
                                                   id.substr(0, 32) + "\\.2\\.[0-9a-f]{32}\\|\n")))
      << origins;
  EXPECT_EQ(sql(pob_, "PRAGMA user_version; SELECT count(*) FROM handover"), "6|\n0|\n");
}

// A store whose items all live in the database (an older version) reads as
// before, large ones too; once it is upgraded, a new large item goes to a
// file and the old one stays where it is.
TEST_F(PostOffice, AnOlderStoreKeepsItsItemsInsideAndStillReadsThem) {
  writeFile(work_ + "/small.bin", "x");
  admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/small.bin"});
  // Two chunks of an item of the older form, 64 KiB and 10 000 bytes.
  const std::string big = randomBytes((64 << 10) + 10000, 8);
  ASSERT_EQ(
      sql(poa_,
          kUndoVersion6 +
              "DROP TABLE handover; DROP TRIGGER item_file_gone; DROP TABLE gone_file; "
              "ALTER TABLE item DROP COLUMN file; ALTER TABLE identity DROP COLUMN next_file; "
              "PRAGMA user_version = 2; "
              "DELETE FROM chunk WHERE item_id = (SELECT max(id) FROM item); "
              "INSERT INTO chunk SELECT max(id), 0, X'" +
              hexOf(big.substr(0, 64 << 10)) +
              "' FROM item; INSERT INTO chunk SELECT max(id), 1, X'" + hexOf(big.substr(64 << 10)) +
              "' FROM item; UPDATE item SET size = " + std::to_string(big.size()) +
              " WHERE id = (SELECT max(id) FROM item);"),
      "");
  writeFile(work_ + "/big.bin", big);
  admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/big.bin"});
  EXPECT_EQ(sql(poa_, "PRAGMA user_version"), "6|\n");
  // Each item of the older store got its digest at the upgrade.
  EXPECT_EQ(sql(poa_, "SELECT count(*) FROM item WHERE length(sha256) IS NOT 32"), "0|\n");
  EXPECT_EQ(sql(poa_, "SELECT file IS NULL, size FROM item WHERE kind = 'file' ORDER BY id"),
            "1|" + std::to_string(big.size()) + "|\n0|" + std::to_string(big.size()) + "|\n");
  EXPECT_EQ(itemFileFaults(poa_), "");
  // Both travel whole: archive, IMPORT, detached at the far end.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(itemFileFaults(pob_), "");
  for (const auto& [no, name] : {std::pair{"1", "small.bin"}, std::pair{"2", "big.bin"}}) {
    std::string out = dir_ + "/out" + no;
    fs::create_directories(out);
    ASSERT_EQ(exportAs("bob", "bopw", pob_, out + "/exp",
                       {"FILES/DETACH", "NAME/1", std::string("READ/") + no}),
              0)
        << err_;
    EXPECT_TRUE(readFile(out + "/" + name) == big) << no;
  }
}

// An item that does not match its row (an item file cut short outside the
// store, a byte changed in an item kept inside it) is never exported as it
// is: EXPORT sets its message aside into the hold box with a notice, ends
// with 8 and a line naming it, writes no export file, and the next export
// gives the message behind it.
TEST_F(PostOffice, ADamagedItemSetsItsMessageAsideAndTheNextExportGoesOn) {
  writeFile(work_ + "/big.bin", randomBytes(200000, 12));
  struct Case {
    std::vector<std::string> send;
    std::string damage;  // SQL, or "" to cut the item file short
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--attach", work_ + "/big.bin"},
       "",
       "message 1 of queue:POB is damaged (file item \"big.bin\": its file "
       "postoffice.items/1 is 100000 bytes, not 200000): set aside as message 1 of hold"},
      {{"--text", "some text"},
       "UPDATE chunk SET data = CAST('some texT' || char(10) AS BLOB) WHERE item_id = "
       "(SELECT max(item_id) FROM chunk)",
       "message 3 of queue:POB is damaged (text item 1: its bytes in the store changed (its "
       "SHA-256 differs)): set aside as message 3 of hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(work_ + "/arc");
    std::vector<std::string> send = {"send", poa_, "alice", "--to", "bob at POB"};
    send.insert(send.end(), c.send.begin(), c.send.end());
    admin(send);
    if (c.damage.empty()) fs::resize_file(poa_ + "/postoffice.items/1", 100000);
    else ASSERT_EQ(sql(poa_, c.damage), "");
    admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "behind", "--text", "x"});
    EXPECT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
              8);
    EXPECT_EQ(err_, "EXPORT: " + c.line + "\n");
    EXPECT_FALSE(fs::exists(work_ + "/arc"));
    EXPECT_EQ(count(poa_, "queue:POB"), 1);
    ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
              0)
        << err_;
    EXPECT_NE(readFile(work_ + "/arc").find("subject: behind"), std::string::npos);
  }
  ASSERT_EQ(run({kAdmin, "list", poa_, "hold"}), 0) << err_;
  EXPECT_NE(out_.find("Set aside: message 1 of queue:POB is damaged"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Set aside: message 3 of queue:POB is damaged"), std::string::npos) << out_;
  EXPECT_EQ(run({kAdmin, "check", poa_}), 65);
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 3) << out_;  // two damaged and the sum
  // A user named hold (made by hand before there was a hold box) keeps the
  // name; the hold box is then hold:.
  admin({"adduser", poa_, "HOLD", "hpw"});
  EXPECT_EQ(count(poa_, "hold"), 0);
  EXPECT_EQ(count(poa_, "hold:"), 4);
}

// A full disk is no refusal of the message: EXPORT and IMPORT end with 75
// (the store cannot take it now), change nothing, and the same call
// succeeds once there is room again; a refused message still ends with 1.
TEST_F(PostOffice, AFullDiskEndsExportAndImportWith75) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string poc = small + "/poc";
  admin({"create", poc, "POC", "pwc"});
  admin({"adduser", poc, "dan", "dapw"});
  writeFile(work_ + "/att.bin", randomBytes(300000, 21));
  writeFile(work_ + "/in", "message: \nfrom: a at POA\nto: dan\ncontents: \nfile item: att.bin\n");
  const std::string before = dumpStore(poc);

  // The rest of the file system filled up.
  {
    int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(importInto("POC", "pwc", poc, work_ + "/in"), 75) << err_;
  EXPECT_NE(err_.find("IMPORT: "), std::string::npos) << err_;
  EXPECT_NE(err_.find(std::strerror(ENOSPC)), std::string::npos) << err_;
  EXPECT_EQ(exportAs("POA", "pwa", poa_, small + "/dir", {"DIRECTORY/P"}), 75) << err_;
  EXPECT_NE(err_.find("EXPORT: "), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(small + "/dir"));
  writeFile(work_ + "/bad", "from: a at POA\n");
  EXPECT_EQ(importInto("POC", "pwc", poc, work_ + "/bad"), 1) << err_;

  fs::remove(small + "/filler");
  EXPECT_EQ(dumpStore(poc), before);
  EXPECT_EQ(itemFileFaults(poc, true), "");
  ASSERT_EQ(importInto("POC", "pwc", poc, work_ + "/in"), 0) << err_;
  EXPECT_EQ(count(poc, "dan"), 1);
  EXPECT_EQ(integrity(poc), "ok;");
}

// A program killed between writing an item's file and the commit that
// names it leaves a file that the next write into the store removes; the
// files that rows name stay, and a deleted message takes its file along.
TEST_F(PostOffice, AnItemFileWithoutItsCommitGoesAtTheNextWrite) {
  const std::string kept = randomBytes(300000, 9);
  writeFile(work_ + "/kept.bin", kept);
  admin({"send", pob_, "carol", "--to", "bob", "--attach", work_ + "/kept.bin"});
  ASSERT_EQ(itemFileFaults(pob_), "");
  writeFile(work_ + "/huge.bin", randomBytes(64 << 20, 10));
  writeFile(work_ + "/in", "message: \nfrom: a at POB\nto: bob\ncontents: \nfile item: huge.bin\n");
  const std::size_t before = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(pob_ + "/postoffice.items"), fs::directory_iterator()));
  bool killedBeforeCommit = false;
  for (int attempt = 0; attempt < 3 && !killedBeforeCommit; ++attempt) {
    Child c = start(dir_, {kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"});
    // Killed as soon as its file appears: while the file is written.
    for (int i = 0; i < 20000; ++i) {
      auto n = std::distance(fs::directory_iterator(pob_ + "/postoffice.items"),
                             fs::directory_iterator());
      if (static_cast<std::size_t>(n) > before) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(c.pid, SIGKILL);
    reap(c);
    killedBeforeCommit = count(pob_, "bob") == 1 && !itemFileFaults(pob_).empty();
    if (!killedBeforeCommit) {
      ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/del",
                         {"DELETE/" + std::to_string(2 + attempt), "NAME/1"}),
                0);
    }
  }
  ASSERT_TRUE(killedBeforeCommit);
  EXPECT_EQ(itemFileFaults(pob_, true), "");  // the rows' files are whole
  admin({"send", pob_, "carol", "--to", "bob", "--text", "next"});
  EXPECT_EQ(itemFileFaults(pob_), "");
  fs::create_directories(dir_ + "/out");
  ASSERT_EQ(exportAs("bob", "bopw", pob_, dir_ + "/out/exp", {"FILES/DETACH", "NAME/1", "READ/1"}),
            0)
      << err_;
  EXPECT_TRUE(readFile(dir_ + "/out/kept.bin") == kept);
  // Deleted, the message takes its file along.
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/del", {"DELETE/1", "NAME/1"}), 0) << err_;
  EXPECT_TRUE(fs::is_empty(pob_ + "/postoffice.items"));
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM gone_file"), "1|\n");  // its name, until the next write
  admin({"send", pob_, "carol", "--to", "bob", "--text", "after"});
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM gone_file"), "0|\n");
}

// A message the relay moved, then found again in the outbox (the relay was
// stopped before it left), is stored once at its target.
TEST_F(PostOffice, ARelayRepeatedAfterAStopStoresOnce) {
  admin({"send", poa_, "alice", "--to", "dorvanb@pob.example", "--to", "dorvanb2@pob.example",
         "--text", "w"});
  writeFile(work_ + "/net.map", "dorvanb@pob.example " + pob_ + " DORVAN\ndorvanb2@pob.example " +
                                    pob_ + " DORVAN\ndorvana@poa.example " + poa_ + " DORVAN\n");
  const std::string saved = dir_ + "/poa-saved";
  fs::copy(poa_, saved);
  admin({"relay", work_ + "/net.map"});
  EXPECT_EQ(count(pob_, "DORVAN"), 1);  // both addresses lead to one mailbox: one copy
  fs::remove_all(poa_);
  fs::copy(saved, poa_);
  ASSERT_EQ(count(poa_, "outbox"), 1);
  admin({"relay", work_ + "/net.map"});
  EXPECT_EQ(count(poa_, "outbox"), 0);
  EXPECT_EQ(count(pob_, "DORVAN"), 1);
  ASSERT_EQ(run({kAdmin, "show", pob_, "DORVAN", "1"}), 0);
  EXPECT_EQ(valuesOf(out_, "envelope"),
            (std::vector<std::string>{"dorvanb@pob.example", "dorvanb2@pob.example"}));
}

// A program that fails leaves no file that looks done: an archive left by an
// EXPORT whose messages stayed in their box would be sent a second time.
// The store refuses the change before the commit, or at the commit itself.
TEST_F(PostOffice, AFailedProgramLeavesNoOutputFile) {
  struct Trap {
    const char* what;
    const char* sql;
  };
  const Trap traps[] = {
      {"refused at once",
       "CREATE TRIGGER trap BEFORE DELETE ON message BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END; "
       "CREATE TRIGGER trap2 BEFORE INSERT ON message BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END;"},
      {"refused at commit",
       "CREATE TABLE trap(x REFERENCES box(id) DEFERRABLE INITIALLY DEFERRED); "
       "CREATE TRIGGER trap1 AFTER DELETE ON message BEGIN INSERT INTO trap VALUES (-1); END; "
       "CREATE TRIGGER trap2 AFTER INSERT ON message BEGIN INSERT INTO trap VALUES (-1); END;"},
  };
  admin({"send", poa_, "alice", "--to", "bob at POB", "--text", "stays"});
  admin({"send", pob_, "bob", "--to", "carol", "--text", "stays too"});
  writeFile(work_ + "/in", "message: \nfrom: x\nto: nobody\nto: bob\ncontents: \ntext item: \nt\n");
  for (const Trap& t : traps) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(sql(poa_, t.sql), "");
    ASSERT_EQ(sql(pob_, t.sql), "");
    EXPECT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
              1);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_FALSE(fs::exists(work_ + "/arc"));
    EXPECT_EQ(count(poa_, "queue:POB"), 1);
    EXPECT_EQ(exportAs("carol", "capw", pob_, work_ + "/del", {"DELETE/1"}), 1);
    EXPECT_FALSE(fs::exists(work_ + "/del"));
    EXPECT_EQ(count(pob_, "carol"), 1);
    EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 1);
    EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
    EXPECT_EQ(count(pob_, "bob"), 0);
    for (const auto& e : fs::directory_iterator(work_)) {
      EXPECT_EQ(e.path().filename().string().rfind("undeliv", 0), std::string::npos) << e.path();
    }
    sql(poa_,
        "DROP TRIGGER IF EXISTS trap; DROP TRIGGER IF EXISTS trap1; DROP TRIGGER trap2; DROP TABLE IF EXISTS trap;");
    sql(pob_,
        "DROP TRIGGER IF EXISTS trap; DROP TRIGGER IF EXISTS trap1; DROP TRIGGER trap2; DROP TABLE IF EXISTS trap;");
  }
  if (::geteuid() != 0) {  // root writes a read-only file all the same
    fs::permissions(poa_ + "/postoffice.db", fs::perms::owner_read);
    EXPECT_NE(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
              0);
    EXPECT_FALSE(fs::exists(work_ + "/arc"));
    fs::permissions(poa_ + "/postoffice.db", fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
}

// Mail is private: the post office is its owner's alone, and a post office
// that others can read is refused with its path and mode.
TEST_F(PostOffice, ThePostOfficeIsPrivateAndAReadableOneIsRefused) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  writeFile(work_ + "/big.bin", randomBytes(100000, 11));
  admin(
      {"send", pob_, "bob", "--to", "carol", "--text", "private", "--attach", work_ + "/big.bin"});
  EXPECT_EQ(mode(pob_), 0700u);
  EXPECT_EQ(mode(pob_ + "/postoffice.items"), 0700u);
  for (const char* f :
       {"/postoffice.db", "/postoffice.db-wal", "/postoffice.db-shm", "/postoffice.items/1"}) {
    EXPECT_EQ(mode(pob_ + f), 0600u) << f;
  }
  // An empty directory made beforehand becomes private; a full one that others read is refused.
  fs::create_directories(dir_ + "/empty");
  fs::permissions(dir_ + "/empty", fs::perms::all);
  admin({"create", dir_ + "/empty", "POE", "pwe"});
  EXPECT_EQ(mode(dir_ + "/empty"), 0700u);
  fs::create_directories(dir_ + "/shared");
  writeFile(dir_ + "/shared/other", "x");
  fs::permissions(dir_ + "/shared", fs::perms::all);
  EXPECT_NE(run({kAdmin, "create", dir_ + "/shared", "POS", "pws"}), 0);
  EXPECT_NE(err_.find(dir_ + "/shared has mode 0777"), std::string::npos) << err_;
  writeFile(work_ + "/in", "message: \nfrom: x\nto: bob\ncontents: \ntext item: \nt\n");
  struct Case {
    std::string path;
    fs::perms perms;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {pob_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, "0750"},
      {pob_, fs::perms::owner_all | fs::perms::others_exec, "0701"},
      {pob_ + "/postoffice.db",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, "0640"},
      {pob_ + "/postoffice.items", fs::perms::owner_all | fs::perms::others_read, "0704"},
  };
  const std::string before = dumpStore(pob_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::perms was = fs::status(c.path).permissions();
    fs::permissions(c.path, c.perms);
    const std::string line = c.path + " has mode " + c.shown;
    EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 1);
    EXPECT_EQ(err_.find(line), 8u) << err_;  // after "IMPORT: "
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(exportAs("bob", "bopw", pob_, work_ + "/out", {"NAME/1"}), 1);
    EXPECT_NE(err_.find(line), std::string::npos) << err_;
    EXPECT_NE(run({kAdmin, "list", pob_, "carol"}), 0);
    EXPECT_NE(err_.find(line), std::string::npos) << err_;
    fs::permissions(c.path, was);
  }
  EXPECT_EQ(dumpStore(pob_), before);
  // A WAL file an older program left readable is made private at the next open.
  fs::permissions(pob_ + "/postoffice.db-wal",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(count(pob_, "carol"), 1);
  EXPECT_EQ(mode(pob_ + "/postoffice.db-wal"), 0600u);
}

// The unfinished output of a killed program (".po-" and six characters) is
// removed by the next program that writes into that folder; one that a
// living program still writes stays, and so does every other file.
TEST_F(PostOffice, LeftTemporaryFilesGoWhenTheFolderIsWrittenNext) {
  admin({"send", pob_, "bob", "--to", "carol", "--text", "x"});
  for (const char* f : {"/.po-Ab12cd", "/.po-short", "/.po-toolong1", "/keep.txt"})
    writeFile(work_ + f, "left");
  const int held = ::open((work_ + "/.po-Held00").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(exportAs("carol", "capw", pob_, work_ + "/out", {"NAME/1"}), 0) << err_;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".po-Held00", ".po-short", ".po-toolong1", "keep.txt",
                                             "out"}));
  ::close(held);
}

// Every cut of a valid archive is refused whole: nothing half-delivered.
TEST_F(PostOffice, EveryTruncatedArchiveIsRefusedAndChangesNothing) {
  writeFile(work_ + "/a.bin", std::string("\0end: archive\n\xff\0", 16));
  admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "cut", "--text", "x", "--attach",
         work_ + "/a.bin"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  const std::string whole = readFile(work_ + "/arc");
  const std::string before = dumpStore(pob_);
  for (std::size_t n = 1; n + 1 < whole.size(); ++n) {
    SCOPED_TRACE(n);
    writeFile(work_ + "/cut", whole.substr(0, n));
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/cut"), 1);
    ASSERT_EQ(dumpStore(pob_), before);
  }
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 1);
}

TEST_F(PostOffice, RelayCarriesForeignMailTargetFirstAndLeavesUnroutedMail) {
  admin({"send", poa_, "alice", "--to", "dorvanb@pob.example", "--subject", "wrapped", "--text",
         "w"});
  admin({"send", poa_, "alice", "--to", "who@elsewhere.example", "--text", "stuck"});
  writeFile(work_ + "/net.map", "# foreign address, post office, mailbox\n\ndorvanb@POB.example " +
                                    pob_ +
                                    " DORVAN\n"
                                    "dorvana@poa.example " +
                                    poa_ + " DORVAN\n");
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
  admin({"send", poa_, "alice", "--to", "bob at POB", "--to", "alice", "--subject", "held",
         "--text", "t"});
  admin({"move", poa_, "queue:POB", "1", "HOLD"});
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  // The copies share one body: taking one out leaves the other whole.
  ASSERT_EQ(exportAs("alice", "alpw", poa_, work_ + "/del", {"DELETE/1", "NAME/1"}), 0);
  admin({"move", poa_, "HOLD", "1", "queue:POB"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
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
    std::string d = work_ + "/k" + std::to_string(i);
    fs::create_directories(d);
    kids.push_back(start(d, {kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"}));
  }
  for (const Child& k : kids) EXPECT_EQ(reap(k), 0) << readFile(k.err);
  EXPECT_EQ(count(pob_, "bob"), 6);
}

// Kills a program after delays spread over its normal run time, then checks
// with `check` after each kill; `prepare` resets the scene for each round.
template <typename Prepare, typename Args, typename Check>
void killAtEveryPoint(const std::string& dir, int rounds, Prepare prepare, Args args, Check check) {
  prepare();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(start(dir, args())), 0);
  auto full = std::chrono::steady_clock::now() - t0;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    Child c = start(dir, args());
    std::this_thread::sleep_for(full * i / rounds);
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
        fs::remove(arc);
        if (count(poa_, "queue:POB") == 0) {
          admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/big.bin"});
        }
      },
      [&] {
        return std::vector<std::string>{kExport,          "POB",   "pwa", poa_, "@" + arc, "END/1",
                                        "FORMAT/ARCHIVE", "NAME/1"};
      },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(poa_), "ok;");
        EXPECT_EQ(itemFileFaults(poa_, true), "");
        bool queued = count(poa_, "queue:POB") == 1;
        bool archived = fs::exists(arc);
        EXPECT_TRUE(queued || archived);
        if (archived) {  // an archive file that exists is complete
          std::string tail = readFile(arc);
          EXPECT_EQ(tail.substr(tail.size() - 13), "end: archive\n");
        }
        // The next program that writes here removes what the killed one left.
        EXPECT_EQ(exportAs("bob", "bopw", pob_, work_ + "/next", {"HEADINGS"}), 0) << err_;
        for (const auto& e : fs::directory_iterator(work_)) {
          EXPECT_NE(e.path().filename().string().rfind(".po-", 0), 0u) << e.path();
        }
      });
}

// A killed IMPORT of an archive, run again: exactly one copy, whether the
// kill came before its commit or after.
TEST_F(PostOffice, KilledArchiveImportRunAgainGivesExactlyOneCopy) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 5));
  const std::string arc = work_ + "/arc";
  int sent = 0;
  killAtEveryPoint(
      dir_, 25,
      [&] {
        admin({"send", poa_, "alice", "--to", "bob at POB", "--to", "carol at POB", "--subject",
               "n" + std::to_string(++sent), "--attach", work_ + "/big.bin"});
        ASSERT_EQ(exportAs("POB", "pwa", poa_, arc, {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
            << err_;
      },
      [&] { return std::vector<std::string>{kImport, "POB", "pwb", pob_, "@" + arc, "NAME/1"}; },
      [&](int round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(importInto("POB", "pwb", pob_, arc), 0) << err_;
        EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
        EXPECT_EQ(integrity(pob_), "ok;");
        EXPECT_EQ(itemFileFaults(pob_), "");
        EXPECT_EQ(count(pob_, "bob"), sent);
        EXPECT_EQ(count(pob_, "carol"), sent);
      });
  // The copies share one body each: nothing of a repeat is left behind.
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM body"), std::to_string(sent) + "|\n");
}

TEST_F(PostOffice, KilledImportDeliversAllOrNothing) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 3));
  writeFile(work_ + "/in",
            "message: \nfrom: a at POB\nto: bob\nto: carol\ncontents: \nfile item: big.bin\n");
  int delivered = 0;
  killAtEveryPoint(
      dir_, 25, [] {},
      [&] {
        return std::vector<std::string>{kImport, "POB", "pwb", pob_, "@" + work_ + "/in", "NAME/1"};
      },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(pob_), "ok;");
        EXPECT_EQ(itemFileFaults(pob_, true), "");
        int bob = count(pob_, "bob"), carol = count(pob_, "carol");
        EXPECT_EQ(bob, carol);  // one transaction: both recipients or neither
        EXPECT_GE(bob, delivered);
        delivered = bob;
      });
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "1"}), 0);
  EXPECT_NE(out_.find("(4194304 bytes)"), std::string::npos) << out_;
  admin({"send", pob_, "carol", "--to", "bob", "--text", "a write"});
  EXPECT_EQ(itemFileFaults(pob_), "");  // what the killed ones left is gone
}

TEST_F(PostOffice, KilledRelayRunAgainDeliversExactlyOnce) {
  writeFile(work_ + "/big.bin", randomBytes(4 << 20, 4));
  writeFile(work_ + "/net.map",
            "dorvanb@pob.example " + pob_ + " DORVAN\ndorvana@poa.example " + poa_ + " DORVAN\n");
  int sent = 0;
  killAtEveryPoint(
      dir_, 25,
      [&] {
        if (count(poa_, "outbox") == 0) {
          admin({"send", poa_, "alice", "--to", "dorvanb@pob.example", "--attach",
                 work_ + "/big.bin"});
          ++sent;
        }
      },
      [&] {
        return std::vector<std::string>{kAdmin, "relay", work_ + "/net.map"};
      },
      [&](int round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(integrity(poa_), "ok;");
        EXPECT_EQ(integrity(pob_), "ok;");
        int inOutbox = count(poa_, "outbox");
        int arrived = count(pob_, "DORVAN");
        // Every message sent so far is in the outbox or has arrived: never lost.
        EXPECT_GE(inOutbox + arrived, sent);
        // Run again, the relay finishes the move, and each message is there once.
        ASSERT_EQ(run({kAdmin, "relay", work_ + "/net.map"}), 0) << err_;
        EXPECT_EQ(count(poa_, "outbox"), 0);
        EXPECT_EQ(count(pob_, "DORVAN"), sent);
        EXPECT_EQ(itemFileFaults(poa_), "");
        EXPECT_EQ(itemFileFaults(pob_), "");
      });
}

}  // namespace
