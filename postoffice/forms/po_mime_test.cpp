// po_mime_test - the mail form: stored messages written and read back byte
// for byte, mail from outside our form, and damaged mail of our form.
#include "po_mime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "po_base.h"
#include "po_files.h"
#include "po_mimescan.h"
#include "po_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A text item has an empty name. The same type holds what a test puts in, what load reads back and
// what a case expects, so the three compare field by field.
struct Item {
  std::string kind, name, bytes;
};

// Two stores stand for two sites: put files a message in a_, render writes it as mail to a file,
// and load parses that file and stores it in b_. The helpers check with EXPECT, so a failed step
// is recorded and the helper still runs on to its return.
class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GMime must be ready before any other po_mime call, so this comes first.
    poMimeInit();
    dir_ = testsupport::makeTempDir("/tmp/pomime");
    // These are ASSERTs because nothing later can work without both stores; googletest skips the
    // test body after a fatal failure in SetUp.
    ASSERT_EQ(poCreateStore(dir_ / "a", "POA", "secret"), poOK);
    ASSERT_EQ(poCreateStore(dir_ / "b", "POB", "secret"), poOK);
    ASSERT_EQ(poOpenStore(dir_ / "a", &a_), poOK);
    ASSERT_EQ(poOpenStore(dir_ / "b", &b_), poOK);
  }
  void TearDown() override {
    // After a failure the directory stays, with the stores and the rendered mail, so that the
    // bytes can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Stores a body with head and items in the outbox of a; returns the message.
  poMessage put(const poHead& head, const std::vector<Item>& items) {
    // Body, items and message go in under one transaction; the message is fetched only after the
    // commit, so the caller gets it as the store holds it.
    poTxn txn(&a_);
    EXPECT_EQ(txn.begin(), poOK);
    std::int64_t bodyId = 0, no = 0;
    EXPECT_EQ(poNewBody(&a_, head, &bodyId), poOK);
    int seq = 0;
    // Items are numbered from 0 in vector order. That order must survive the wire, as the tests
    // compare by index.
    for (const Item& it : items) {
      poItemWriter w;
      EXPECT_EQ(w.begin(&a_, bodyId, seq++, it.kind, it.name), poOK);
      EXPECT_EQ(w.write(it.bytes.data(), it.bytes.size()), poOK);
      EXPECT_EQ(w.finish(), poOK);
    }
    poBox outbox;
    EXPECT_EQ(poOutbox(&a_, &outbox), poOK);
    // This address list is fixed and separate from head.rcpts, so a test can vary the headings
    // without touching it.
    EXPECT_EQ(poPutMessage(&a_, outbox.id, bodyId, {"bob@b.example"}, &no), poOK);
    EXPECT_EQ(txn.commit(), poOK);
    poMessage m;
    bool found = false;
    EXPECT_EQ(poGetMessage(&a_, outbox.id, no, &m, &found), poOK);
    return m;
  }

  // Writes m in mail form to a file; returns its path.
  fs::path render(const poMessage& m, const std::string& id) {
    // The id is both the Message-ID and part of the file name, so a second render with the same id
    // overwrites the first file. O_TRUNC matters then: without it a shorter message would keep the
    // tail of a longer one.
    fs::path p = dir_ / ("wire-" + id);
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::int64_t written = 0, predicted = 0;
    EXPECT_EQ(poWriteWire(&a_, m, {id, "gw@a.example"}, fd, &written), poOK) << poLastError();
    ::close(fd);
    // The size is asked for with the same arguments as the write, and the prediction, the reported
    // count and the real file length must all agree.
    EXPECT_EQ(poWireSize(&a_, m, {id, "gw@a.example"}, &predicted), poOK);
    EXPECT_EQ(written, predicted);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p)), written);
    return p;
  }

  // Reads the mail in path into b; rc of the read, then of the store.
  int load(const fs::path& path, poWireIn* in, poHead* head, std::vector<Item>* items) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int rc = poReadWire(fd, in);
    // Only mail that parsed gets as far as the store. On a refusal at either stage head and items
    // stay as the caller passed them, and rc does not tell which stage refused.
    if (rc == poOK) {
      poTxn txn(&b_);
      EXPECT_EQ(txn.begin(), poOK);
      std::int64_t bodyId = 0;
      rc = poStoreWire(&b_, *in, &bodyId);
      if (rc == poOK) {
        // Headings and items are read back from store b, not taken from in, so the comparison
        // covers storing as well as parsing. This happens while the transaction is still open;
        // load never commits it.
        EXPECT_EQ(poGetHead(&b_, bodyId, head), poOK);
        std::vector<poItem> stored;
        EXPECT_EQ(poItems(&b_, bodyId, &stored), poOK);
        for (const poItem& it : stored) {
          Item got{it.kind, it.name, ""};
          // The content may arrive in several pieces, so each is appended; returning poOK asks for
          // the next one.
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

// A pattern in which shifted or swapped blocks show. Since 7 is odd, i * 7 runs through all 256
// byte values, and i / 251 keeps it from repeating every 256 bytes: byte 0 is 0, byte 1 is 7, and
// byte 251 is 1757 + 1 = 1758, which is 222 in the low eight bits.
std::string allBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST_F(MimeTest, MessageComesBackByteForByteWithoutBcc) {
  poHead head;
  head.from = "alice at POA";
  // The bcc entry stands between the others, so leaving it out must not disturb the order of those
  // around it.
  head.rcpts = {{"to", "bob@b.example"},
                {"to", "carol at POA"},
                {"bcc", "hidden@b.example"},
                {"cc", "dave@b.example"}};
  // Valid UTF-8, then a byte that is never valid in UTF-8, a control character and trailing
  // blanks: a plain Subject field could not be relied on to keep these, so only the base64 heading
  // can return them exactly.
  head.subject = "Caf\xc3\xa9 \xff\x01 and trailing  ";
  head.date = "12/23/26 22:40";
  head.priority = "High";
  // An empty heading must come back empty.
  head.status = "";
  // Each item strains something different: CRLF line ends with none at the end, 300000 bytes of
  // binary, no bytes at all, an archive, and one byte more than poCHUNK under a name with a blank
  // and a byte that is not UTF-8.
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
  // This search sees only readable text; a bcc heading in base64 would slip past it. The count of
  // three recipients after loading covers that case.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << "a bcc address went on the wire";
  EXPECT_NE(text.find("Message-Id: <0123abcd.17@pmdorvan.invalid>"), std::string::npos)
      << text.substr(0, 800);
  // The from heading holds no '@', so the address comes from siteAddr and the heading becomes the
  // display name.
  EXPECT_NE(text.find("From: alice at POA <gw@a.example>"), std::string::npos);
  EXPECT_NE(text.find("application/x-dorvan-archive"), std::string::npos);
  EXPECT_NE(text.find("X-Dorvan-Items: 5\nX-Dorvan-Form: 1\n"), std::string::npos);
  EXPECT_NE(text.find("X-Dorvan-Size: 300000\nX-Dorvan-Sha256: "), std::string::npos);
  // 998 is the longest line Internet mail allows, not counting its line end. The heading lines and
  // the base64 of the items have to keep to it too.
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
  // Four recipients went in and the bcc one is gone, so the cc entry moves up to index 2.
  ASSERT_EQ(got.rcpts.size(), 3u);
  EXPECT_EQ(got.rcpts[0].addr, "bob@b.example");
  EXPECT_EQ(got.rcpts[1].addr, "carol at POA");
  EXPECT_EQ(got.rcpts[2].kind, "cc");
  ASSERT_EQ(gotItems.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(gotItems[i].kind, items[i].kind) << i;
    // File names come back in the form poPlainName gives them, not as they were put in.
    EXPECT_EQ(gotItems[i].name, items[i].kind == "file" ? poPlainName(items[i].name) : "") << i;
    // Compared inside EXPECT_TRUE so that a failure prints the item number instead of hundreds of
    // thousands of bytes.
    EXPECT_TRUE(gotItems[i].bytes == items[i].bytes) << "item " << i << " changed";
  }
}

TEST_F(MimeTest, LongHeadingIsFoldedAndComesBack) {
  poHead head;
  head.from = "gw at POA";
  head.rcpts = {{"to", "x@b.example"}};
  // 5000 bytes make 1667 groups of three, or 6668 base64 characters, far more than one mail line
  // may hold. The heading must be folded, and the folds must be gone again before it is decoded.
  // The message also has no items, which is valid.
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
  // The four parts inside the multipart give one item each; the multipart itself gives none.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, "text");
  // There is no line end here because, in MIME, the one before a delimiter belongs to the
  // delimiter and not to the part.
  EXPECT_EQ(items[0].bytes, "I'm sorry to have to inform you.");
  EXPECT_EQ(items[1].kind, "text");
  // A delivery status is not text/plain, yet it is kept as a text item so that people can read it.
  EXPECT_NE(items[1].bytes.find("Final-Recipient"), std::string::npos);
  EXPECT_EQ(items[2].kind, "file");
  EXPECT_EQ(items[2].name, "data.bin");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ(items[2].bytes, std::string("\0\1\2\3", 4));
  EXPECT_EQ(items[3].kind, "file");
  // An enclosed message stays whole, its own headers included, as one file item; its body does not
  // become a separate text item.
  EXPECT_NE(items[3].bytes.find("Subject: inner"), std::string::npos);
}

TEST_F(MimeTest, DamagedMailOfOurFormCanNeverBeStored) {
  // No X-Dorvan-Items field here, so these cases do not depend on the item count; each is refused
  // for the flaw it names.
  const std::string top =
      "From: gw@a.example\nTo: x@b.example\nMessage-ID: <a.2@pmdorvan.invalid>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n";
  // Ends without the blank line that closes the part's header, so a case can still add an
  // X-Dorvan-Item field.
  const std::string part = "--BB\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n";
  // One flaw per case. "a*b" holds a character outside the base64 alphabet. "YQ1i" is valid base64
  // but decodes to 'a', a carriage return and 'b', and a heading may not hold a line end. "YQ=="
  // is plain 'a', so there only the heading's kind is wrong.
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

// A message of three items in mail form, and copies of it cut, altered or
// short of a part: only the whole one is stored. One of the form before the
// checks (without them) still reads as it did.
TEST_F(MimeTest, CutOrAlteredMailOfOurFormIsRefused) {
  poHead head;
  head.from = "alice at POA";
  head.rcpts = {{"to", "bob@b.example"}};
  head.subject = "three";
  poMessage m = put(head, {{"text", "", "hello\n"},
                           {"file", "big.bin", allBytes(std::size_t{200} * 1000)},
                           {"file", "small.txt", "last item"}});
  const std::string whole = readFile(render(m, "a.5@pmdorvan.invalid"));
  const std::size_t big = whole.find("X-Dorvan-Size: 200000");
  const std::size_t third = whole.find("small.txt");
  // The last two dashes of the mail are the end of its closing delimiter, so cutting here leaves
  // every item complete and takes away only the mark that the mail is finished.
  const std::size_t closing = whole.rfind("--");
  ASSERT_NE(big, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  // Takes the closing delimiter from its line start up to its final dashes: for a last line
  // "--X--" this is "--X", leading dashes included, which is how the delimiter between parts
  // begins as well.
  const std::string boundary = whole.substr(whole.rfind("\n--", closing - 1) + 1,
                                            closing - whole.rfind("\n--", closing - 1) - 1);
  // The part that names small.txt, from its delimiter to the next one.
  const std::size_t thirdStart = whole.rfind(boundary, third);
  std::string altered = whole;
  // The first blank line after the size field ends that part's header, so 500 further on lies well
  // inside its base64 text.
  std::size_t inBig = whole.find("\n\n", big) + 500;
  // The new character always differs from the old one and is itself valid base64, so the damage
  // has to be found by checking the content, not by a decoding error.
  altered[inBig] = altered[inBig] == 'A' ? 'B' : 'A';
  std::string resized = whole;
  // 21 is the length of "X-Dorvan-Size: 200000", so just that text is replaced and the content
  // stays as it was.
  resized.replace(big, 21, "X-Dorvan-Size: 200001");
  // Copies the mail line by line without the count, size and checksum fields. X-Dorvan-Form stays,
  // so it is still read as mail of our form.
  std::string oldForm;
  for (std::size_t at = 0, end; at < whole.size(); at = end + 1) {
    end = whole.find('\n', at);
    if (end == std::string::npos) end = whole.size();
    std::string line = whole.substr(at, end - at);
    if (line.rfind("X-Dorvan-Items:", 0) == 0 || line.rfind("X-Dorvan-Size:", 0) == 0 ||
        line.rfind("X-Dorvan-Sha256:", 0) == 0) {
      continue;
    }
    oldForm += line + "\n";
  }
  // The last case drops the third part but keeps the closing delimiter: it is well-formed MIME
  // whose parts are all intact, and only the count of three in X-Dorvan-Items shows the loss.
  struct Case {
    const char* what;
    std::string text;
    int rc;
  } cases[] = {
      {"whole", whole, poOK},
      {"the form before the checks", oldForm, poOK},
      {"cut in the headers", whole.substr(0, whole.find("MIME-Version")), poBAD_WIRE},
      {"cut in an item", whole.substr(0, inBig), poBAD_WIRE},
      {"cut at a delimiter", whole.substr(0, thirdStart), poBAD_WIRE},
      {"cut in the closing delimiter", whole.substr(0, closing), poBAD_WIRE},
      {"one byte altered", altered, poBAD_WIRE},
      {"a size altered", resized, poBAD_WIRE},
      {"a part missing", whole.substr(0, thirdStart) + whole.substr(closing - boundary.size()),
       poBAD_WIRE},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "copy";
    writeFile(p, c.text);
    poWireIn in;
    poHead got;
    std::vector<Item> items;
    EXPECT_EQ(load(p, &in, &got, &items), c.rc) << c.what << ": " << poLastError();
    if (c.rc == poOK) {
      ASSERT_EQ(items.size(), 3u) << c.what;
      EXPECT_EQ(items[2].bytes, "last item") << c.what;
    }
  }
}

// Parts and nesting are counted before the parser builds them: up to the
// limits the mail is read, one beyond is refused; a scan fed in pieces of
// any size sees what one fed at once sees.
TEST_F(MimeTest, PartsAndNestingBeyondTheLimitsAreRefused) {
  // Makes n empty parts, each a delimiter and a blank line, then the closing delimiter.
  auto parts = [](int n) {
    std::string t = "From: x@c.example\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
    for (int i = 0; i < n; ++i) t += "--b\n\n";
    return t + "--b--\n";
  };
  // Each level is the first part of the one above and has its own boundary: b0, b1 and so on. None
  // is closed, which mail from outside our form may get away with.
  auto nested = [](int depth) {
    std::string t = "From: x@c.example\n";
    for (int i = 0; i < depth; ++i)
      t += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\n";
    return t + "\nx\n";
  };
  // Nests without any boundary, so a depth count that looked at multiparts alone would miss it.
  auto messages = [](int depth) {
    std::string t = "From: x@c.example\n";
    for (int i = 0; i < depth; ++i) t += "Content-Type: message/rfc822\n\nFrom: y@c.example\n";
    return t + "\nx\n";
  };
  struct Case {
    const char* what;
    std::string text;
    int rc;
  } cases[] = {
      {"as many parts as allowed", parts(poMIME_MAX_PARTS), poOK},
      {"one part more", parts(poMIME_MAX_PARTS + 1), poBAD_WIRE},
      {"nested as deep as allowed", nested(poMIME_MAX_DEPTH), poOK},
      {"one level deeper", nested(poMIME_MAX_DEPTH + 1), poBAD_WIRE},
      {"enclosed messages one level deeper", messages(poMIME_MAX_DEPTH + 1), poBAD_WIRE},
      {"delimiters with text after them count",
       [] {
         std::string t = "Content-Type: multipart/mixed; boundary=b\n\n";
         // The <= makes one part more than allowed.
         for (int i = 0; i <= poMIME_MAX_PARTS; ++i) t += "--bx\n\n";
         return t;
       }(),
       poBAD_WIRE},
      {"a part with two Content-Type fields",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
       "Content-Type: multipart/mixed; boundary=c\n\n--c\n\n--c--\n--b--\n",
       poBAD_WIRE},
      {"a header line too long to see where its name ends",
       "Content-Type" + std::string(70000, ' ') + ": multipart/mixed; boundary=b\n\n--b\n\n--b--\n",
       poBAD_WIRE},
      {"header fields beyond their limit",
       [] {
         std::string t = "From: x@c.example\n";
         // The From line counts too, so this comes to one field above poMIME_MAX_FIELDS.
         for (int i = 0; i < poMIME_MAX_FIELDS; ++i) t += "X: y\n";
         return t + "\nbody\n";
       }(),
       poBAD_WIRE},
  };
  for (const Case& c : cases) {
    poWireIn in;
    // Nothing is stored here: the refusal must come from reading alone.
    EXPECT_EQ(poReadWireText(c.text, &in), c.rc) << c.what << ": " << poLastError();
  }

  // Mixes what a line scanner can trip over: CRLF, a folded Content-Type, boundaries with and
  // without quotes, a delimiter with a trailing blank, text before the first part and an ending
  // without a line end.
  const std::string mail =
      "Content-Type: multipart/mixed;\r\n boundary=\"o\"\r\n\r\npreamble\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\na\r\n--i\r\n"
      "\r\nb\r\n--i--\r\n--o \r\nContent-Type: message/rfc822\r\n\r\nFrom: z\r\n\r\n"
      "--o--\r\nepilogue";
  poMimeScan once;
  ASSERT_EQ(once.feed(mail.data(), mail.size()), poOK);
  ASSERT_EQ(once.finish(), poOK);
  // Four delimiter lines open a part (o, i, i, o), so parts() counts more than those lines.
  EXPECT_EQ(once.parts(), 5);
  EXPECT_TRUE(once.closed());
  // Small pieces split line ends, delimiters and field names between calls, so the scan has to
  // carry its state from one feed to the next.
  for (std::size_t piece : {1, 2, 3, 7}) {
    poMimeScan s;
    for (std::size_t at = 0; at < mail.size(); at += piece)
      ASSERT_EQ(s.feed(mail.data() + at, std::min(piece, mail.size() - at)), poOK);
    ASSERT_EQ(s.finish(), poOK);
    EXPECT_EQ(s.parts(), once.parts()) << piece;
    EXPECT_EQ(s.closed(), once.closed()) << piece;
  }
  // Stops just before the outer closing delimiter. The inner multipart has ended by then, but
  // closed() speaks of the top one; finish still gives poOK, so a caller that needs whole mail
  // must ask closed().
  poMimeScan cut;
  ASSERT_EQ(cut.feed(mail.data(), mail.find("--o--")), poOK);
  ASSERT_EQ(cut.finish(), poOK);
  EXPECT_FALSE(cut.closed());
}

// What mail brings in names and charsets: a file name of our form is made
// plain as every other name is; a Subject not in UTF-8 goes out RFC 2047
// encoded and comes back byte for byte; foreign text parts are stored as
// UTF-8, or unchanged as a file when their charset is unknown.
TEST_F(MimeTest, NamesAndCharsetsFromMail) {
  const std::string forged =
      "From: gw@a.example\nTo: x@b.example\nX-Dorvan-Form: 1\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n"
      "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
      "X-Dorvan-Item: file Li4vLi4veA==\n\nYQ==\n--BB--\n";  // "../../x"
  const std::string foreign =
      "From: p@c.example\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"BB\"\n\n"
      "--BB\nContent-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9\n"
      "--BB\nContent-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: 8bit\n\n"
      "\xf0\xd2\xc9\xd7\xc5\xd4\n"
      "--BB\nContent-Type: text/plain; charset=x-no-such\n\nraw \xe9\n"
      "--BB\nContent-Type: application/pdf\n"
      "Content-Disposition: attachment; filename*=utf-8''%C3%BCber.pdf\n\n%PDF\n--BB--\n";
  // In the wanted names each unsuitable byte has become one '_': "../../x" gives "___.__x", and
  // the two UTF-8 bytes of the u with umlaut give "__ber.pdf". The text in an unknown charset
  // keeps its raw byte and becomes a file with the charset in its name.
  struct Case {
    const char* what;
    std::string mail;
    std::vector<Item> want;
  } cases[] = {
      {"a file name of our form that climbs", forged, {{"file", "___.__x", "a"}}},
      {"foreign charsets",
       foreign,
       {{"text", "", "Caf\xc3\xa9"},
        {"text", "", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"file", "text.x-no-such.txt", "raw \xe9"},
        {"file", "__ber.pdf", "%PDF"}}},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "mail";
    writeFile(p, c.mail);
    poWireIn in;
    poHead got;
    std::vector<Item> items;
    ASSERT_EQ(load(p, &in, &got, &items), poOK) << c.what << ": " << poLastError();
    ASSERT_EQ(items.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, c.want[i].kind) << c.what << " " << i;
      EXPECT_EQ(items[i].name, c.want[i].name) << c.what << " " << i;
      // Line ends at the end of an item are left out of the comparison. For an item of nothing
      // else find_last_not_of gives npos, and npos + 1 is 0, so the result is empty.
      EXPECT_EQ(poTrim(items[i].bytes.substr(0, items[i].bytes.find_last_not_of("\r\n") + 1)),
                c.want[i].bytes)
          << c.what << " " << i;
    }
  }

  // One subject that is not UTF-8 and holds an escape character, one in UTF-8, and one in plain
  // ASCII.
  for (const std::string subject : {"Caf\xe9 \x1b[31m", "Caf\xc3\xa9", "plain"}) {
    poHead head;
    head.from = "alice at POA";
    head.rcpts = {{"to", "bob@b.example"}};
    head.subject = subject;
    fs::path wire = render(put(head, {}), "s.1@pmdorvan.invalid");
    std::string text = readFile(wire);
    std::size_t at = text.find("\nSubject: ");
    ASSERT_NE(at, std::string::npos);
    // Takes the first line of the field only; a folded remainder is not looked at.
    std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    // Printable ASCII only: neither a raw 8-bit byte nor the escape character may reach the
    // header.
    for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
    if (subject[0] == 'C') {
      EXPECT_NE(line.find("=?"), std::string::npos) << line;
    }
    // Only the first subject has this byte at index 3; the UTF-8 one has \xc3 there. As it is not
    // valid UTF-8, it must be labelled iso-8859-1.
    if (subject[3] == '\xe9') {
      EXPECT_NE(line.find("=?iso-8859-1?"), std::string::npos) << line;
    }
    poWireIn in;
    poHead got;
    std::vector<Item> items;
    ASSERT_EQ(load(wire, &in, &got, &items), poOK) << poLastError();
    // The exact bytes come from the base64 heading, whatever charset the readable Subject was
    // labelled with.
    EXPECT_EQ(got.subject, subject);
  }
}

}  // namespace
