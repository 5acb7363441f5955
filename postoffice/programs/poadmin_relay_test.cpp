// poadmin_relay_test - poadmin relay and move: foreign mail carried target first, once.
#include "po_hash.h"
#include "po_test_fixture.h"

namespace {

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

}  // namespace
