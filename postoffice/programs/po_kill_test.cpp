// po_kill_test - kills at every point: EXPORT, IMPORT and the relay lose nothing and store once.
#include "po_hash.h"
#include "po_test_fixture.h"

namespace {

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

// The store's keeper killed at every point of its life (starting, joining,
// holding the store while a program writes, idle): the programs beside it
// go on, and nothing they stored is lost.
TEST_F(PostOffice, AKilledKeeperLosesNothing) {
  writeFile(work_ + "/in", "message: \nfrom: a at POB\nto: bob\ncontents: \ntext item: \nhello\n");
  const std::vector<std::string> args = {kImport, "POB", "pwb", pob_, "@" + work_ + "/in",
                                         "NAME/1"};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(reap(start(dir_, args)), 0);
  const auto full = (std::chrono::steady_clock::now() - t0) * 2;
  const int rounds = 25;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    Child c = start(dir_, args);
    std::this_thread::sleep_for(full * i / rounds);
    if (pid_t keeper = keeperPid(pob_); keeper > 0) ::kill(keeper, SIGKILL);
    ASSERT_EQ(reap(c), 0) << readFile(c.err);
    EXPECT_EQ(integrity(pob_), "ok;");
  }
  EXPECT_EQ(count(pob_, "bob"), rounds + 1);
  if (pid_t keeper = keeperPid(pob_); keeper > 0) ::kill(keeper, SIGKILL);
  admin({"send", pob_, "carol", "--to", "bob", "--text", "after"});
  EXPECT_EQ(count(pob_, "bob"), rounds + 2);
  EXPECT_EQ(integrity(pob_), "ok;");
}
