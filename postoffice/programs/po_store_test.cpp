// po_store_test - the store under the programs: the WAL, pages, older stores, item files, a full
// disk, privacy, waiting.
#include <sys/statvfs.h>

#include "po_hash.h"
#include "po_test_fixture.h"

namespace {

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

// One IMPORT of many messages is one commit of many pages, more than the
// page cache holds and more than one write of the WAL takes: all arrive.
TEST_F(PostOffice, AnImportOfManyMessagesIsOneCommitOfAll) {
  std::string bulk;
  for (int i = 1; i <= 600; ++i) {
    bulk += "message: \nfrom: alice at POA\nto: bob at POB\nsubject: bulk " + std::to_string(i) +
            "\ncontents: \ntext item: \nline one of " + std::to_string(i) + "\n";
  }
  writeFile(work_ + "/in", bulk);
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 600);
  EXPECT_EQ(integrity(pob_), "ok;");
}

// A new store has pages of 1 KiB; a store made with the library's 4 KiB
// pages keeps them, and mail leaves it and arrives in it as before.
TEST_F(PostOffice, AStoreOfLargerPagesKeepsThemAndItsMailMoves) {
  EXPECT_EQ(sql(pob_, "PRAGMA page_size"), "1024|\n");
  ASSERT_EQ(run({kAdmin, "send", poa_, "alice", "--to", "bob at POB", "--text", "before"},
                {"PO_KEEPER=off"}),
            0)
      << err_;
  // Leaving the WAL needs the store alone: its keeper gone.
  ASSERT_TRUE(keeperGone(keeperPid(poa_), 10000));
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
// WAL is the file's own setting, not made again at every open; a store
// that was taken out of it gets it back at its next open, a reading one.
TEST_F(PostOffice, AStoreTakenOutOfWalGetsItBackAtItsNextOpen) {
  // Leaving the WAL needs the store alone: its keeper gone.
  ASSERT_TRUE(keeperGone(keeperPid(poa_), 10000));
  ASSERT_EQ(sql(poa_, "PRAGMA journal_mode = DELETE"), "delete|\n");
  EXPECT_EQ(count(poa_, "DORVAN"), 0);
  EXPECT_EQ(sql(poa_, "PRAGMA journal_mode"), "wal|\n");
}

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
    // status sees a file of the wrong length at a look, before any read.
    ASSERT_EQ(run({kAdmin, "status", poa_}), 0) << err_;
    EXPECT_EQ(out_.find("damaged: message 1 of queue:POB: file item \"big.bin\": its file "
                        "postoffice.items/1 is 100000 bytes, not 200000\n") != std::string::npos,
              c.damage.empty())
        << out_;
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

// A large item is copied and read back slice by slice: a byte changed in
// any slice, the first, one either side of a slice's end, or the last, is
// found, and an export of the whole item gives its bytes as they were.
TEST_F(PostOffice, AByteChangedAnywhereInALargeItemIsFound) {
  const std::size_t mib = std::size_t{1024} * 1024, size = 9 * mib + 5;
  const std::string big = randomBytes(size, 13);
  writeFile(work_ + "/big.bin", big);
  for (std::size_t at : {std::size_t{0}, 4 * mib - 1, 4 * mib, 8 * mib + 3, size - 1}) {
    SCOPED_TRACE(at);
    admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/big.bin"});
    const std::string file = poa_ + "/postoffice.items/" +
                             queryOne(poa_,
                                      "SELECT file FROM item WHERE file IS NOT NULL "
                                      "ORDER BY id DESC LIMIT 1");
    std::string bytes = readFile(file);
    ASSERT_EQ(bytes, big);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    writeFile(file, bytes);
    EXPECT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
              8);
    EXPECT_NE(err_.find("changed (its SHA-256 differs)"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(work_ + "/arc"));
  }
  admin({"send", poa_, "alice", "--to", "bob at POB", "--attach", work_ + "/big.bin"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  const std::string arc = readFile(work_ + "/arc");
  EXPECT_NE(arc.find("file item: " + std::to_string(size) + " big.bin\n" + big + "\n"),
            std::string::npos);
}

// A full disk is no refusal of the message: EXPORT and IMPORT end with 75
// (the store cannot take it now), change nothing, and the same call
// succeeds once there is room again; a refused message still ends with 1.
TEST_F(PostOffice, AFullDiskEndsExportAndImportWith75) {
  const std::string small = dir_ + "/small";
  testsupport::SmallDisk disk(small, "1m");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  const std::string poc = small + "/poc";
  admin({"create", poc, "POC", "pwc"});
  admin({"adduser", poc, "dan", "dapw"});
  writeFile(work_ + "/att.bin", randomBytes(300000, 21));
  writeFile(work_ + "/in", "message: \nfrom: a at POA\nto: dan\ncontents: \nfile item: att.bin\n");
  const std::string before = dumpStore(poc);

  // The rest of the file system filled up.
  ASSERT_TRUE(testsupport::fillDisk(small));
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

// The disk fills up in the middle of a large item, while its copied slices
// are being read back: IMPORT ends with 75, leaves no file behind, and the
// same import succeeds once there is room again.
TEST_F(PostOffice, AFullDiskInTheMiddleOfALargeItemEndsImportWith75) {
  const std::string small = dir_ + "/small";
  testsupport::SmallDisk disk(small, "40m");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  const std::string poc = small + "/poc";
  admin({"create", poc, "POC", "pwc"});
  admin({"adduser", poc, "dan", "dapw"});
  // On the same file system, so that the kernel copies it slice by slice.
  writeFile(small + "/att.bin", randomBytes(16 << 20, 22));
  writeFile(small + "/in", "message: \nfrom: a at POA\nto: dan\ncontents: \nfile item: att.bin\n");
  const std::string before = dumpStore(poc);
  // Room left for two slices and a little more.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  const std::size_t room = 9 << 20, free = vfs.f_bavail * vfs.f_frsize;
  ASSERT_GT(free, room);
  writeFile(small + "/filler", std::string(free - room, 'x'));
  EXPECT_EQ(importInto("POC", "pwc", poc, small + "/in"), 75) << err_;
  EXPECT_NE(err_.find(std::strerror(ENOSPC)), std::string::npos) << err_;
  fs::remove(small + "/filler");
  EXPECT_EQ(dumpStore(poc), before);
  EXPECT_EQ(itemFileFaults(poc, true), "");
  ASSERT_EQ(importInto("POC", "pwc", poc, small + "/in"), 0) << err_;
  EXPECT_EQ(count(poc, "dan"), 1);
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

// The store by other names: relative, through a linked folder and up again,
// and by a database file that is itself a link. Whatever name a program
// came by, its commit is in the one WAL that the others read.
TEST_F(PostOffice, AStoreByAnyOfItsNamesHasOneWal) {
  fs::create_directory_symlink(pob_, dir_ + "/linked");
  fs::create_directories(dir_ + "/byfile");
  fs::permissions(dir_ + "/byfile", fs::perms::owner_all);
  fs::create_symlink(pob_ + "/postoffice.db", dir_ + "/byfile/postoffice.db");
  writeFile(work_ + "/in", "message: \nfrom: x at POA\nto: bob\ncontents: \ntext item: \nt\n");
  const std::string here = fs::relative(dir_).string();  // from the programs' folder
  int n = 0;
  for (const std::string& name :
       {here + "/pob", here + "/linked", here + "/work/../linked/../pob", dir_ + "/byfile"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(importInto("POB", "pwb", name, work_ + "/in"), 0) << err_;
    ++n;
    EXPECT_EQ(count(pob_, "bob"), n);
    EXPECT_EQ(count(name, "bob"), n);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/byfile/postoffice.db-wal"));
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

}  // namespace
