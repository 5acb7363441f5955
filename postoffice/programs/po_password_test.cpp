// po_password_test - passwords: new hashes, old ones verified and rewritten at the next right
// login.
#include "po_hash.h"
#include "po_test_fixture.h"

namespace {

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

}  // namespace
