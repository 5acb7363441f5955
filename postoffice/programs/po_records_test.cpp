// po_records_test - exactly once: identities, records, their keep time, older origins.
#include <cstdlib>

#include "po_hash.h"
#include "po_once.h"
#include "po_test_fixture.h"

namespace {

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

// The digest of every body's contents in the store of dir (poBodyDigest,
// which reads the stored bytes back), by origin.
std::map<std::string, std::string> storedDigests(const std::string& dir) {
  std::map<std::string, std::string> out;
  // In this process, without a keeper: the tests of keepers count them.
  const bool had = std::getenv("PO_KEEPER") != nullptr;
  if (!had) ::setenv("PO_KEEPER", "off", 1);
  poStore store;
  EXPECT_EQ(poOpenStore(dir, &store), poOK) << poLastError();
  if (!had) ::unsetenv("PO_KEEPER");
  std::vector<poProbeRow> rows;
  poProbeFile(dir, "SELECT id, origin FROM body", false, &rows);
  for (const poProbeRow& row : rows) {
    std::string digest;
    EXPECT_EQ(poBodyDigest(&store, std::stoll(row.at(0)), &digest), poOK) << poLastError();
    out[row.at(1)] = digest;
  }
  return out;
}

// The records' digest of a copy is made while IMPORT stores it, from the
// bytes as they reach the store: it must be the digest of the stored
// message that every other path makes (records made before compare equal),
// for items in the database and in files of their own, in archives of
// several messages; a wrapper's is the digest of the archive it carries.
TEST_F(PostOffice, TheRecordsDigestIsThatOfTheStoredMessage) {
  const std::string big = randomBytes(std::size_t{200} * 1024, 7), small = randomBytes(3000, 8);
  writeFile(work_ + "/big.bin", big);
  writeFile(work_ + "/small.bin", small);
  writeFile(work_ + "/empty.bin", "");
  writeFile(work_ + "/text.txt", "line one\nline two\n");
  const std::vector<std::vector<std::string>> sends = {
      {"--to", "bob at POB", "--text", "only text"},
      {"--to", "bob at POB", "--cc", "carol at POB", "--subject", "big", "--attach",
       work_ + "/big.bin", "--text-file", work_ + "/text.txt"},
      {"--to", "carol at POB", "--bcc", "bob at POB", "--priority", "1", "--attach",
       work_ + "/empty.bin", "--attach", work_ + "/small.bin", "--attach", work_ + "/big.bin",
       "--text", ""},
  };
  for (const auto& send : sends) {
    std::vector<std::string> args = {"send", poa_, "alice"};
    args.insert(args.end(), send.begin(), send.end());
    admin(args);
  }
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  const std::map<std::string, std::string> stored = storedDigests(pob_);
  ASSERT_EQ(stored.size(), 3u);
  std::vector<poProbeRow> rows;
  poProbeFile(pob_, "SELECT key, box, digest FROM seen ORDER BY key, box", false, &rows);
  ASSERT_EQ(rows.size(), 5u);  // one record for each box a message went into
  for (const poProbeRow& r : rows) {
    ASSERT_EQ(stored.count(r.at(0)), 1u) << r.at(0);
    EXPECT_EQ(r.at(2), stored.at(r.at(0))) << r.at(0) << " " << r.at(1);
  }
  EXPECT_EQ(sql(pob_, "SELECT count(*) FROM item WHERE file IS NOT NULL"), "2|\n");
  // A wrapper carrying the archive: its record holds the archive's digest.
  writeFile(work_ + "/IMPFILE",
            "message: \nfrom: DORVAN at POA\nto: dorvanb@pob.example\nsubject: Dorvan mail\n"
            "contents: \nfile item: " +
                work_ + "/arc\ntext item: \noriginal_from: alice at POA\n");
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/IMPFILE"), 0) << err_;
  poSha256 whole;
  const std::string arc = readFile(work_ + "/arc");
  whole.add(arc.data(), arc.size());
  EXPECT_EQ(queryOne(poa_, "SELECT digest FROM seen WHERE key LIKE 'copy:%'"), whole.hex());
}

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

}  // namespace
