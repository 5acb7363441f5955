// po_mime_test - the mail form: stored messages written and read back byte
// for byte, mail from outside our form, and damaged mail of our form.
#include "po_mime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "po_base.h"
#include "po_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Item {
  std::string kind, name, bytes;
};

class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poMimeInit();
    dir_ = testsupport::makeTempDir("/tmp/pomime");
    ASSERT_EQ(poCreateStore(dir_ / "a", "POA", "secret"), poOK);
    ASSERT_EQ(poCreateStore(dir_ / "b", "POB", "secret"), poOK);
    ASSERT_EQ(poOpenStore(dir_ / "a", &a_), poOK);
    ASSERT_EQ(poOpenStore(dir_ / "b", &b_), poOK);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Stores a body with head and items in the outbox of a; returns the message.
  poMessage put(const poHead& head, const std::vector<Item>& items) {
    poTxn txn(&a_);
    EXPECT_EQ(txn.begin(), poOK);
    std::int64_t bodyId = 0, no = 0;
    EXPECT_EQ(poNewBody(&a_, head, &bodyId), poOK);
    int seq = 0;
    for (const Item& it : items) {
      poItemWriter w;
      EXPECT_EQ(w.begin(&a_, bodyId, seq++, it.kind, it.name), poOK);
      EXPECT_EQ(w.write(it.bytes.data(), it.bytes.size()), poOK);
      EXPECT_EQ(w.finish(), poOK);
    }
    poBox outbox;
    EXPECT_EQ(poOutbox(&a_, &outbox), poOK);
    EXPECT_EQ(poPutMessage(&a_, outbox.id, bodyId, {"bob@b.example"}, &no), poOK);
    EXPECT_EQ(txn.commit(), poOK);
    poMessage m;
    bool found = false;
    EXPECT_EQ(poGetMessage(&a_, outbox.id, no, &m, &found), poOK);
    return m;
  }

  // Writes m in mail form to a file; returns its path.
  fs::path render(const poMessage& m, const std::string& id) {
    fs::path p = dir_ / ("wire-" + id);
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::int64_t written = 0, predicted = 0;
    EXPECT_EQ(poWriteWire(&a_, m, {id, "gw@a.example"}, fd, &written), poOK) << poLastError();
    ::close(fd);
    EXPECT_EQ(poWireSize(&a_, m, {id, "gw@a.example"}, &predicted), poOK);
    EXPECT_EQ(written, predicted);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p)), written);
    return p;
  }

  // Reads the mail in path into b; rc of the read, then of the store.
  int load(const fs::path& path, poWireIn* in, poHead* head, std::vector<Item>* items) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int rc = poReadWire(fd, in);
    if (rc == poOK) {
      poTxn txn(&b_);
      EXPECT_EQ(txn.begin(), poOK);
      std::int64_t bodyId = 0;
      rc = poStoreWire(&b_, *in, &bodyId);
      if (rc == poOK) {
        EXPECT_EQ(poGetHead(&b_, bodyId, head), poOK);
        std::vector<poItem> stored;
        EXPECT_EQ(poItems(&b_, bodyId, &stored), poOK);
        for (const poItem& it : stored) {
          Item got{it.kind, it.name, ""};
          EXPECT_EQ(poReadItem(&b_, it.id,
                               [&got](const char* p, std::size_t n) {
                                 got.bytes.append(p, n);
                                 return poOK;
                               }),
                    poOK);
          items->push_back(got);
        }
      }
    }
    ::close(fd);
    return rc;
  }

  fs::path dir_;
  poStore a_, b_;
};

std::string allBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST_F(MimeTest, MessageComesBackByteForByteWithoutBcc) {
  poHead head;
  head.from = "alice at POA";
  head.rcpts = {{"to", "bob@b.example"},
                {"to", "carol at POA"},
                {"bcc", "hidden@b.example"},
                {"cc", "dave@b.example"}};
  head.subject = "Caf\xc3\xa9 \xff\x01 and trailing  ";
  head.date = "12/23/26 22:40";
  head.priority = "High";
  head.status = "";
  std::vector<Item> items = {
      {"text", "", "line one\r\nline two\r\n\r\nno end"},
      {"file", "photo.bin", allBytes(std::size_t{300} * 1000)},
      {"text", "", ""},
      {"file", "wrap.arc", "archive: 1\nmessage: \nend: archive\n"},
      {"file", "two words\xe9.txt", std::string(poCHUNK, 'x') + "y"},
  };
  poMessage m = put(head, items);
  fs::path wire = render(m, "0123abcd.17@pmdorvan.invalid");
  std::string text = readFile(wire);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << "a bcc address went on the wire";
  EXPECT_NE(text.find("Message-Id: <0123abcd.17@pmdorvan.invalid>"), std::string::npos)
      << text.substr(0, 800);
  EXPECT_NE(text.find("From: alice at POA <gw@a.example>"), std::string::npos);
  EXPECT_NE(text.find("application/x-dorvan-archive"), std::string::npos);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    ASSERT_LE(end - start, 998u) << "a line too long for SMTP";
  }

  poWireIn in;
  poHead got;
  std::vector<Item> gotItems;
  ASSERT_EQ(load(wire, &in, &got, &gotItems), poOK) << poLastError();
  EXPECT_TRUE(in.ours);
  EXPECT_EQ(in.messageId, "0123abcd.17@pmdorvan.invalid");
  EXPECT_EQ(got.from, head.from);
  EXPECT_EQ(got.subject, head.subject);
  EXPECT_EQ(got.date, head.date);
  EXPECT_EQ(got.priority, head.priority);
  EXPECT_EQ(got.status, head.status);
  ASSERT_EQ(got.rcpts.size(), 3u);
  EXPECT_EQ(got.rcpts[0].addr, "bob@b.example");
  EXPECT_EQ(got.rcpts[1].addr, "carol at POA");
  EXPECT_EQ(got.rcpts[2].kind, "cc");
  ASSERT_EQ(gotItems.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(gotItems[i].kind, items[i].kind) << i;
    EXPECT_EQ(gotItems[i].name, items[i].name) << i;
    EXPECT_TRUE(gotItems[i].bytes == items[i].bytes) << "item " << i << " changed";
  }
}

TEST_F(MimeTest, LongHeadingIsFoldedAndComesBack) {
  poHead head;
  head.from = "gw at POA";
  head.rcpts = {{"to", "x@b.example"}};
  head.subject = std::string(5000, 'S');
  poMessage m = put(head, {});
  poWireIn in;
  poHead got;
  std::vector<Item> items;
  ASSERT_EQ(load(render(m, "a.1@pmdorvan.invalid"), &in, &got, &items), poOK) << poLastError();
  EXPECT_EQ(got.subject, head.subject);
  EXPECT_TRUE(items.empty());
}

TEST_F(MimeTest, ForeignMailKeepsTextPartsAsTextAndTheRestAsFiles) {
  fs::path p = dir_ / "bounce";
  writeFile(p,
            "From: MAILER-DAEMON@b.example (Mail Delivery System)\n"
            "To: admin-a@a.example\n"
            "Subject: Undelivered Mail Returned to Sender\n"
            "Date: Wed, 23 Dec 2026 22:00:00 +0000\n"
            "Message-ID: <20261223.ABC@b.example>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"BB\"\n"
            "\n"
            "--BB\n"
            "Content-Type: text/plain; charset=us-ascii\n"
            "\n"
            "I'm sorry to have to inform you.\n"
            "--BB\n"
            "Content-Type: message/delivery-status\n"
            "\n"
            "Final-Recipient: rfc822; nobody@b.example\n"
            "--BB\n"
            "Content-Type: application/octet-stream; name=\"data.bin\"\n"
            "Content-Transfer-Encoding: base64\n"
            "\n"
            "AAECAw==\n"
            "--BB\n"
            "Content-Type: message/rfc822\n"
            "\n"
            "From: a@a.example\nSubject: inner\n\nhello\n"
            "--BB--\n");
  poWireIn in;
  poHead got;
  std::vector<Item> items;
  ASSERT_EQ(load(p, &in, &got, &items), poOK) << poLastError();
  EXPECT_FALSE(in.ours);
  EXPECT_EQ(in.messageId, "20261223.ABC@b.example");
  EXPECT_NE(got.from.find("MAILER-DAEMON@b.example"), std::string::npos);
  EXPECT_EQ(got.subject, "Undelivered Mail Returned to Sender");
  ASSERT_EQ(got.rcpts.size(), 1u);
  EXPECT_EQ(got.rcpts[0].addr, "admin-a@a.example");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, "text");
  EXPECT_EQ(items[0].bytes, "I'm sorry to have to inform you.");
  EXPECT_EQ(items[1].kind, "text");
  EXPECT_NE(items[1].bytes.find("Final-Recipient"), std::string::npos);
  EXPECT_EQ(items[2].kind, "file");
  EXPECT_EQ(items[2].name, "data.bin");
  EXPECT_EQ(items[2].bytes, std::string("\0\1\2\3", 4));
  EXPECT_EQ(items[3].kind, "file");
  EXPECT_NE(items[3].bytes.find("Subject: inner"), std::string::npos);
}

TEST_F(MimeTest, DamagedMailOfOurFormCanNeverBeStored) {
  const std::string top =
      "From: gw@a.example\nTo: x@b.example\nMessage-ID: <a.2@pmdorvan.invalid>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n";
  const std::string part = "--BB\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"an unknown form", "X-Dorvan-Form: 2\n" + top + "\n--BB--\n"},
      {"a heading not in base64",
       "X-Dorvan-Form: 1\nX-Dorvan-Heading: from a*b\n" + top + "\n--BB--\n"},
      {"a heading with a line end",
       "X-Dorvan-Form: 1\nX-Dorvan-Heading: subject YQ1i\n" + top + "\n--BB--\n"},
      {"an unknown heading",
       "X-Dorvan-Form: 1\nX-Dorvan-Heading: colour YQ==\n" + top + "\n--BB--\n"},
      {"a part without its mark", "X-Dorvan-Form: 1\n" + top + "\n" + part + "\nYQ==\n--BB--\n"},
      {"a bad item mark",
       "X-Dorvan-Form: 1\n" + top + "\n" + part + "X-Dorvan-Item: blob\n\nYQ==\n--BB--\n"},
      {"no parts", "X-Dorvan-Form: 1\nFrom: gw@a.example\n\nplain body\n"},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "damaged";
    writeFile(p, c.text);
    poWireIn in;
    poHead got;
    std::vector<Item> items;
    EXPECT_EQ(load(p, &in, &got, &items), poBAD_WIRE) << c.what;
  }
}

}  // namespace
