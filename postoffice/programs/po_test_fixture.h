// po_test_fixture - what the tests of the post office's programs share:
// the programs started as the gateway starts them, looks into a store, and
// the fixture of two post offices (PostOffice).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "po_store_probe.h"
#include "test_support.h"

namespace fs = std::filesystem;

const std::string kBin = PMD_BIN_DIR;
const std::string kExport = kBin + "/EXPORT.exe";
const std::string kImport = kBin + "/IMPORT.exe";
const std::string kAdmin = kBin + "/poadmin";

using testsupport::readFile;
using testsupport::writeFile;

inline std::string randomBytes(std::size_t n, unsigned seed) {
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

inline Child start(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  Child c;
  c.out = dir + "/child.out";
  c.err = dir + "/child.err";
  c.pid = testsupport::startChild(args, testsupport::childEnvironment(env), c.out, c.err);
  return c;
}

// The child's exit code, 1000 + the signal that ended it, or -1.
inline int reap(const Child& c) { return testsupport::waitChild(c.pid); }

// The rows of sql over the database of dir as it lies ("a|b|\n" a row),
// "error: " and the error when it fails.
inline std::string rowsOf(const std::string& dir, const std::string& sql, bool write) {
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
inline std::string dumpStore(const std::string& dir) {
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

inline std::string integrity(const std::string& dir) {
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
inline std::string sql(const std::string& dir, const std::string& q) {
  return rowsOf(dir, q, true);
}

// The item files of a store against its rows: "" when every file a row
// names is there with the item's size and, with strays false, nothing else
// lies in the folder but files whose removal gone_file keeps (a program
// ended after its commit removed their rows); otherwise one line per fault.
inline std::string itemFileFaults(const std::string& dir, bool strays = false) {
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

inline std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Lines of a file that follow "keyword: " at the start of a line.
inline std::vector<std::string> valuesOf(const std::string& text, const std::string& keyword) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(keyword + ": ", 0) == 0) out.push_back(line.substr(keyword.size() + 2));
  }
  return out;
}

// The keeper of the store in dir (the process that holds it warm between
// programs): the pid that holds the flock on its folder, or -1.
inline pid_t keeperPid(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::istringstream locks(testsupport::readProcLocks());
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string n, kind, mode, type, pid, file;
    words >> n >> kind >> mode >> type >> pid >> file;
    if (kind == "FLOCK" && type == "WRITE" && file == id) return std::stoi(pid);
  }
  return -1;
}

// keeperGone - waits until pid has ended (a keeper, which is nobody's
// child: it has ended once it is a zombie, which init reaps in its own
// time); false when it is still there after ms.
inline bool keeperGone(pid_t pid, int ms) {
  auto running = [pid] {
    const std::string stat = testsupport::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
  };
  for (int waited = 0; pid > 0 && running(); waited += 10) {
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

const char* const kTrickyLines[] = {"message: x",
                                    "from: y",
                                    "original_from: z",
                                    "> ** Original message headings: ",
                                    "  file item: indented",
                                    "",
                                    "last line: with colon"};

// The first row's first column of a query on a post office's database (of
// its last row, for several).
inline std::string queryOne(const std::string& dir, const std::string& sql) {
  std::vector<poProbeRow> rows;
  poProbeFile(dir, sql, true, &rows);
  return rows.empty() || rows.back().empty() ? "no row" : rows.back()[0];
}

// What version 6 added (digests, the hold box), taken away again: with the
// undoing of later versions, a store of an older version.
inline const std::string kUndoVersion6 =
    "DROP TABLE held; DELETE FROM box WHERE kind = 'hold'; ALTER TABLE item DROP COLUMN sha256; ";
