// po_forms_test - EXPORT and IMPORT: round trips, the export forms, routing, bad input and file
// items.
#include <functional>

#include "po_hash.h"
#include "po_test_fixture.h"

namespace {

// Sends one message from POA to two users of POB by way of an archive, then compares headings,
// text and attachments with what went in.
TEST_F(PostOffice, ArchiveRoundTripKeepsEveryHeadingLineAndByte) {
  // 5,242,897 bytes, an odd size well above a few buffers, so a lost or doubled piece at a chunk
  // border would show in the comparison.
  std::string big = randomBytes(5 * 1024 * 1024 + 17, 1);
  // The explicit length keeps the zero byte and what follows it; built from the literal alone the
  // string would end after "a".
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
  // A HEADINGS export leaves the message in the queue, so its headings can serve as the reference
  // for the copies that arrive at POB.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/head", {"HEADINGS", "NAME/1", "END/1"}), 0)
      << err_;
  std::string head = readFile(work_ + "/head");
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  // One archive export with END/1 empties the queue although the message had two recipients there:
  // bob and carol share a single queued copy.
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
  // Nothing left: the next archive export is empty.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc2", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}),
            0);
  EXPECT_EQ(fs::file_size(work_ + "/arc2"), 0u);

  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  for (const char* who : {"bob", "carol"}) {
    std::string pw = std::string(who) == "bob" ? "bopw" : "capw";
    // A folder for each user, so carol's big.bin does not meet bob's and get a number added to its
    // name.
    std::string out = work_ + "/" + who;
    fs::create_directories(out);
    ASSERT_EQ(exportAs(who, pw, pob_, out + "/exp", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}), 0)
        << err_;
    std::string exp = readFile(out + "/exp");
    // Cut off at the contents line, so that text lines looking like headings cannot enter the
    // comparison.
    std::string headings = exp.substr(0, exp.find("contents: \n"));
    for (const char* kw : {"from", "to", "cc", "subject", "date", "Priority"}) {
      EXPECT_EQ(valuesOf(headings, kw), valuesOf(head, kw)) << kw;
    }
    EXPECT_EQ(valuesOf(exp, "subject"), std::vector<std::string>{"Re: Fwd: a: b"});
    // The --text lines form one item that comes first, and the attachments follow in the order of
    // the command line.
    std::string text = "text item: \n";
    for (const char* l : kTrickyLines) text += std::string(l) + "\n";
    text += "file item: big.bin\nfile item: small.dat\n";
    EXPECT_NE(exp.find(text), std::string::npos) << exp;
    EXPECT_EQ(readFile(out + "/big.bin"), big);
    EXPECT_EQ(readFile(out + "/small.dat"), small);
  }
}

// The text lines look like tags and end in CR LF; they must come back as plain text lines ending
// in LF, without starting a heading or an item of their own.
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
  // The export goes to the directory where att.bin already lies, so the detached copy gets the
  // next free name, att-1.bin, and the export file names that one.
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
  // END/1 takes one message out of the queue per turn, so three turns give three archives, each
  // holding a single message and imported on its own.
  for (int i = 0; i < 3; ++i) {
    std::string arc = work_ + "/arc" + std::to_string(i);
    ASSERT_EQ(exportAs("POB", "pwa", poa_, arc, {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
    ASSERT_EQ(importInto("POB", "pwb", pob_, arc), 0) << err_ << readFile(arc);
  }
  // NAME/3 is ignored and no END/n is given, so this export holds all three messages.
  ASSERT_EQ(exportAs("bob", "bopw", pob_, work_ + "/exp", {"NAME/3"}), 0) << err_;
  std::string exp = readFile(work_ + "/exp");
  for (const char* text : {"first text", "second, longer text", "third"}) {
    EXPECT_NE(exp.find(std::string("text item: \n") + text + "\n"), std::string::npos) << exp;
  }
}

// Calls of several messages, each of its own recipients and items (none, a
// large file kept beside the store and small ones): a statement run for each
// message or item carries nothing of the one before into the next.
TEST_F(PostOffice, EachMessageOfOneCallKeepsItsOwnRecipientsAndItems) {
  // One attachment of 70,000 bytes and one of 3 bytes with a zero byte in it, so a size or content
  // carried over between items would be noticed.
  const std::string large = randomBytes(70000, 2), small("\0s\n", 3);
  writeFile(work_ + "/large.bin", large);
  writeFile(work_ + "/small.bin", small);
  // The first message has no contents, the second three items and a cc, the third other recipients
  // and one text. Anything left over from the message before would show as an extra cc, item or
  // address.
  std::string in =
      "message: \nfrom: alice at POA\nto: bob at POB\nsubject: one\n"
      "message: \nfrom: alice at POA\nto: bob at POB\ncc: carol at POB\nsubject: two\n"
      "contents: \nfile item: large.bin\ntext item: \ntwo's text\nfile item: small.bin\n"
      "message: \nfrom: alice at POA\nto: carol at POB\nsubject: three\n"
      "contents: \ntext item: \nthree's text\n";
  writeFile(work_ + "/in", in);
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/in"), 0) << err_;
  // Without END/n the archive carries the three messages together, so the import at POB also
  // handles them in one call.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"FORMAT/ARCHIVE", "NAME/1"}), 0) << err_;
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  // The expected cc list has one entry for both users, because of the messages they receive just
  // "two" has a cc line.
  struct Case {
    const char* who;
    const char* pw;
    std::vector<std::string> subjects, cc;
    std::string items;  // the contents of each message, in order
  } cases[] = {
      {"bob",
       "bopw",
       {"one", "two"},
       {"carol at POB"},
       "file item: large.bin\ntext item: \ntwo's text\nfile item: small.bin\n"},
      {"carol",
       "capw",
       {"two", "three"},
       {"carol at POB"},
       "file item: large.bin\ntext item: \ntwo's text\nfile item: small.bin\nmessage: \n"},
  };
  for (const Case& c : cases) {
    const std::string out = work_ + "/" + c.who;
    fs::create_directories(out);
    ASSERT_EQ(exportAs(c.who, c.pw, pob_, out + "/exp", {"FILES/DETACH", "NAME/1"}), 0) << err_;
    const std::string exp = readFile(out + "/exp");
    EXPECT_EQ(valuesOf(exp, "subject"), c.subjects) << exp;
    EXPECT_EQ(valuesOf(exp, "cc"), c.cc) << exp;
    EXPECT_NE(exp.find(c.items), std::string::npos) << exp;
    EXPECT_EQ(readFile(out + "/large.bin"), large);
    EXPECT_EQ(readFile(out + "/small.bin"), small);
  }
  // The third message is checked apart: carol must have it with its own text, and bob, who is not
  // among its recipients, must not see that text.
  const std::string carol = readFile(work_ + "/carol/exp");
  EXPECT_NE(carol.find("subject: three\n"), std::string::npos);
  EXPECT_NE(carol.find("contents: \ntext item: \nthree's text\n"), std::string::npos) << carol;
  EXPECT_EQ(readFile(work_ + "/bob/exp").find("three's text"), std::string::npos);
}

// DORVAN is a local user of POA here, and message numbers run through the whole test: "one" is 1,
// "two" is 2, its imported copy 3, and the last message 4.
TEST_F(PostOffice, ExportFormsKeepTheOrderTheReadersRelyOn) {
  admin({"send", poa_, "alice", "--to", "DORVAN", "--subject", "one", "--text", "hello"});
  // Directory: a "name" line, then its "addr".
  ASSERT_EQ(exportAs("POA", "pwa", poa_, work_ + "/dir", {"DIRECTORY/P", "NAME/1"}), 0) << err_;
  // The whole file is compared, so an empty "locn" must leave no line behind.
  EXPECT_EQ(readFile(work_ + "/dir"),
            "name: POB\naddr: DORVAN: dorvanb@pob.example\ncmts: far away\n");
  // Mailbox export: msg# before Priority, Priority before the items.
  ASSERT_EQ(
      exportAs("DORVAN", "dva", poa_, work_ + "/mb", {"END/1", "FILES/DETACH", "NAME/1", "MSG#"}),
      0);
  std::string mb = readFile(work_ + "/mb");
  // rfind() with position 0 looks for the text at the very start, so this checks how the file
  // begins. The date itself varies and is cut off.
  EXPECT_EQ(mb.rfind("message: \nfrom: alice at POA\nto: DORVAN\nsubject: one\ndate: ", 0), 0u)
      << mb;
  // The positions are compared, not just the presence of the lines, since readers take them in
  // this order.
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
  // The archive written by READ/2 is imported at POA itself, which delivers it to DORVAN again as
  // number 3. READ did not take the original away, so number 2 is there as well.
  ASSERT_EQ(importInto("POA", "pwa", poa_, work_ + "/rd"), 0) << err_;
  ASSERT_EQ(run({kAdmin, "show", poa_, "DORVAN", "3"}), 0);
  EXPECT_NE(out_.find("subject: two\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("file item: att (2 bytes)"), std::string::npos) << out_;
  // Both copies of "two" are deleted so that message 1 is the last one left, and the count below
  // can reach 0.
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
  // The box was empty before this message, yet it gets 4: numbering goes on behind the highest
  // number given out, not behind the messages still there.
  EXPECT_EQ(valuesOf(readFile(work_ + "/mb"), "msg#"), std::vector<std::string>{"4"});
}

// Checks the file names given to detached attachments: odd characters replaced, taken names
// numbered, and the name IMPFILE put behind a prefix.
TEST_F(PostOffice, DetachWritesPlainNamesAndNeverOverwrites) {
  writeFile(work_ + "/.hidden", "H");
  writeFile(work_ + "/a..b c", "S");
  writeFile(work_ + "/report.txt", "R");
  fs::create_directories(work_ + "/x");
  // The content is shaped like an import file, so under its own name the attachment could be taken
  // for one.
  writeFile(work_ + "/x/IMPFILE", "message: \nfrom: a\nto: b\ntext item: \noriginal_from: c\n");
  admin({"send", poa_, "alice", "--to", "DORVAN", "--attach", work_ + "/.hidden", "--attach",
         work_ + "/a..b c", "--attach", work_ + "/report.txt", "--attach", work_ + "/report.txt",
         "--attach", work_ + "/x/IMPFILE"});
  // A fresh folder whose single file is report.txt, so the numbers in the expected names come from
  // that file and from the two attachments of the same name.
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

// One message with eight recipients: two local users, two at POA, one foreign address and three
// that lead nowhere. Code 2 means delivered in part, with the rest listed in PELMAR.UND.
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
  // The record lists the three failed addresses alone, in their order in the message, with the
  // sender, date, priority and subject taken over.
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
  // Still 2, because "ghost at POB" and "x at NOWHERE" remain unknown; only nobody, added just
  // now, can be reached. carol's count staying at 1 shows that the kept file does not repeat
  // deliveries already made.
  ASSERT_EQ(importInto("POB", "pwb", pob_, files[0]), 2);
  EXPECT_EQ(count(pob_, "nobody"), 1);
  EXPECT_EQ(count(pob_, "carol"), 1);

  // A returned wrapper names the sender of the mail it carries.
  fs::remove(work_ + "/PELMAR.UND");
  writeFile(work_ + "/wrap",
            "message: \nfrom: DORVAN at POB\nto: \nsubject: w\ncontents: \ntext item: \n"
            "original_from: alice at POA\n> ** Original message headings: \n");
  // The wrapper has an empty "to:" and so cannot be delivered; the record must take original_from
  // from its text, not from its own "from:" line.
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/wrap"), 2);
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "original_from"),
            std::vector<std::string>{"alice at POA"});

  // An archive's undeliverable record names the archive itself.
  admin({"send", poa_, "alice", "--to", "ghost at POB", "--text", "boo"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  fs::remove(work_ + "/PELMAR.UND");
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 2);
  // The record holds the resolved path, so the expected one is resolved as well; a test directory
  // reached through a link would differ otherwise.
  EXPECT_EQ(valuesOf(readFile(work_ + "/PELMAR.UND"), "file item"),
            std::vector<std::string>{fs::canonical(work_ + "/arc").string()});
}

// One wrong call and the exit code it must give. The file pointer owns nothing, so the string
// behind it has to outlive the list of cases.
struct BadCase {
  const char* what;
  std::vector<std::string> args;  // after the program; {DIR} {FILE} replaced
  const char* file;               // content of {FILE}, or null for none
  int code;
};

TEST_F(PostOffice, BadInputGetsOneLineAndTheRightCodeAndChangesNothing) {
  // Gives the store a message, so that a call which wrongly changed or emptied something would
  // show up in the dump.
  admin({"send", pob_, "bob", "--to", "carol", "--text", "keep me"});
  // A well-formed import file for the cases whose fault lies in the command line, so that nothing
  // else can explain the failure.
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
  // One dump serves the whole loop, because each of the cases must leave the store exactly as it
  // was.
  const std::string before = dumpStore(pob_);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = work_ + "/bad_input";
    // Leftovers of the case before are cleared: a null file then really means a missing one, and a
    // PELMAR.UND found below would be new.
    fs::remove(file);
    fs::remove(work_ + "/PELMAR.UND");
    if (c.file) writeFile(file, c.file);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // Only a word that is exactly "I" or "E" stands for a program; the placeholders below may
      // also be part of a longer word, as in "{DIR}/nope".
      if (a == "I") a = kImport;
      if (a == "E") a = kExport;
      for (auto [key, val] :
           {std::pair<std::string, std::string>{"{DIR}", pob_}, {"{FILE}", file}}) {
        // Searches again after each replacement until the key is gone, which ends because neither
        // path contains a placeholder.
        for (std::size_t p; (p = a.find(key)) != std::string::npos;) a.replace(p, key.size(), val);
      }
      args.push_back(a);
    }
    EXPECT_EQ(run(args), c.code);
    // Exactly one line break in stderr: the caller gets one line, neither silence nor a longer
    // report.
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
  // Links that lead out of the two permitted directories, by a file or by a folder on the way, and
  // one that stays inside. in.lnk is expected to be taken, since its target lies in the import
  // directory.
  fs::create_symlink("/etc/passwd", work_ + "/out.lnk");
  fs::create_symlink("/etc", work_ + "/etc.lnk");
  fs::create_symlink(work_ + "/att.bin", work_ + "/in.lnk");
  fs::create_symlink(pob_ + "/postoffice.db", tmp + "/db.lnk");
  struct Case {
    std::string item;
    bool attached;
  };
  // The refused list holds absolute paths, "..", links that lead out and also sub/deep.bin: a
  // subdirectory of the import directory does not count as that directory. "sub/../att.bin" is
  // refused although it ends at a permitted file.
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
    // The dump is taken anew for each case, since accepted imports change the store between
    // refused ones.
    const std::string before = dumpStore(pob_);
    // A good message first: it must not be delivered when the second is refused.
    writeFile(work_ + "/in",
              "message: \nfrom: x\nto: carol\ncontents: \ntext item: \nfirst\n"
              "message: \nfrom: x\nto: bob\ncontents: \nfile item: " +
                  c.item + "\n");
    // TMP is set for this one run, so the second permitted directory is the test's own and not
    // that of the machine.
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
    // carol gets the first message of accepted imports alone, so her count keeps step with
    // delivered; one more would mean that a refused import was stored in part.
    EXPECT_EQ(count(pob_, "carol"), delivered);
  }
  // Four of the cases are accepted and the TMP file is the last, so it is bob's message 4; "from
  // tmp" has 8 bytes.
  ASSERT_EQ(run({kAdmin, "show", pob_, "bob", "4"}), 0) << err_;
  EXPECT_NE(out_.find("file item: exp1 (8 bytes)"), std::string::npos) << out_;
  // Without TMP only the import file's own directory serves.
  writeFile(work_ + "/in",
            "message: \nfrom: x\nto: bob\ncontents: \nfile item: " + tmp + "/exp1\n");
  // The same path was accepted above with TMP set, so the refusal now comes from the missing
  // variable alone.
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
    // The child is started without waiting, because a program that hung would hang the test with
    // it.
    Child child = start(dir_, c.args);
    int status = 0;
    pid_t done = 0;
    // WNOHANG makes waitpid() return 0 while the child still runs, so the loop looks every 5 ms
    // for at most a second and ends as soon as the child has.
    while (done == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
      done = ::waitpid(child.pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child still running is killed and collected before the next case, so it neither stays
    // behind nor touches the store during later checks.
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

// Every cut of a valid archive is refused whole: nothing half-delivered.
TEST_F(PostOffice, EveryTruncatedArchiveIsRefusedAndChangesNothing) {
  // The attachment contains the archive's own closing line between zero bytes, so a reader that
  // looked for that line instead of counting bytes would stop too early. The length of 16 keeps
  // the zero bytes at both ends.
  writeFile(work_ + "/a.bin", std::string("\0end: archive\n\xff\0", 16));
  admin({"send", poa_, "alice", "--to", "bob at POB", "--subject", "cut", "--text", "x", "--attach",
         work_ + "/a.bin"});
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0);
  const std::string whole = readFile(work_ + "/arc");
  const std::string before = dumpStore(pob_);
  // Tries the cuts from 1 byte up to two less than the whole; the empty file and an archive
  // lacking just its last byte are not among them.
  for (std::size_t n = 1; n + 1 < whole.size(); ++n) {
    SCOPED_TRACE(n);
    writeFile(work_ + "/cut", whole.substr(0, n));
    // ASSERT stops at the first cut that goes wrong, and the trace gives its length; going on
    // would repeat the same failure for many lengths.
    ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/cut"), 1);
    ASSERT_EQ(dumpStore(pob_), before);
  }
  // The whole archive is still accepted after the refused ones, so they left no record that would
  // make it count as a repeated copy.
  ASSERT_EQ(importInto("POB", "pwb", pob_, work_ + "/arc"), 0) << err_;
  EXPECT_EQ(count(pob_, "bob"), 1);
}

// A program that fails leaves no file that looks done: an archive left by an
// EXPORT whose messages stayed in their box would be sent a second time.
// The store refuses the change before the commit, or at the commit itself.
TEST_F(PostOffice, AFailedProgramLeavesNoOutputFile) {
  // SQL that makes the database refuse a later change, which tests the two moments at which a
  // program can fail.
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
  // One unknown and one known recipient: without the trap this import would deliver to bob and
  // also write PELMAR.UND with its kept file, so both must be absent after the failure.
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
    // DELETE/n promises an empty file on success, so after a failure even an empty one would be a
    // false sign.
    EXPECT_EQ(exportAs("carol", "capw", pob_, work_ + "/del", {"DELETE/1"}), 1);
    EXPECT_FALSE(fs::exists(work_ + "/del"));
    EXPECT_EQ(count(pob_, "carol"), 1);
    EXPECT_EQ(importInto("POB", "pwb", pob_, work_ + "/in"), 1);
    EXPECT_FALSE(fs::exists(work_ + "/PELMAR.UND"));
    EXPECT_EQ(count(pob_, "bob"), 0);
    // The kept copy of undeliverable mail has a name starting with "undeliv"; one left here would
    // belong to an import that did not take place.
    for (const auto& e : fs::directory_iterator(work_)) {
      EXPECT_EQ(e.path().filename().string().rfind("undeliv", 0), std::string::npos) << e.path();
    }
    // Both sets are removed with one text: trap2 occurs in each, the others in one, hence IF
    // EXISTS for those. The triggers go before the table they write into.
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
  // With traps and permissions undone the same export succeeds, which shows that the message
  // stayed whole in its queue through the failures.
  ASSERT_EQ(exportAs("POB", "pwa", poa_, work_ + "/arc", {"END/1", "FORMAT/ARCHIVE", "NAME/1"}), 0)
      << err_;
  EXPECT_EQ(count(poa_, "queue:POB"), 0);
}

// A read copy (headings, the directory, an empty result) takes the place of
// whatever file stands under its name, the file its caller made for it or
// an old one, and of a link itself, never its target or another name of
// the same file; a folder there is refused and stays. No file of the
// program's is left beside it.
TEST_F(PostOffice, AReadCopyTakesThePlaceOfTheFileUnderItsName) {
  admin({"send", pob_, "bob", "--to", "carol", "--text", "x", "--subject", "hello"});
  // The two outside files lie in dir_, not in work_, so that the listing of work_ below can demand
  // "out" as its single entry.
  const std::string out = work_ + "/out", elsewhere = dir_ + "/elsewhere",
                    linked = dir_ + "/linked";
  writeFile(elsewhere, "not ours");
  writeFile(linked, "");
  // make() prepares what stands under the output name before the run. The functions hold
  // references to the paths above, so they are usable only within this test.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> switches;
    int code;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, {"HEADINGS"}, 0},
      {"the caller's empty file", [&] { writeFile(out, ""); }, {"HEADINGS"}, 0},
      {"an old copy", [&] { writeFile(out, "old\n"); }, {"HEADINGS"}, 0},
      {"a link", [&] { fs::create_symlink(elsewhere, out); }, {"HEADINGS"}, 0},
      {"an empty result", [&] { writeFile(out, "old\n"); }, {"HEADINGS", "READ/9"}, 0},
      {"an empty result in the caller's empty file",
       [&] { writeFile(out, ""); },
       {"HEADINGS", "READ/9"},
       0},
      {"an empty result in a second name of a file",
       [&] { fs::create_hard_link(linked, out); },
       {"HEADINGS", "READ/9"},
       0},
      {"a folder", [&] { fs::create_directory(out); }, {"HEADINGS"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, be it a file or a link; for a link the link itself goes
    // and its target stays.
    fs::remove_all(out);
    c.make();
    ASSERT_EQ(exportAs("carol", "capw", pob_, out, c.switches), c.code) << err_;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_))
      names.push_back(e.path().filename().string());
    // A single name also rules out a temporary file left beside the output, for the refused folder
    // as well.
    EXPECT_EQ(names, std::vector<std::string>{"out"});
    EXPECT_EQ(readFile(elsewhere), "not ours");
    if (c.code != 0) {
      EXPECT_TRUE(fs::is_directory(out));
      continue;
    }
    // The result must be a new file: no longer the link and no longer the same file as linked, so
    // neither outside file can have been changed through it.
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_FALSE(fs::equivalent(out, linked));
    const std::string got = readFile(out);
    // The cases with a second switch ask for message 9, which does not exist, so their result is
    // empty; the others must hold carol's heading.
    if (c.switches.size() > 1) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find("subject: hello"), std::string::npos) << got;
  }
}

// The unfinished output of a killed program (".po-" and six characters) is
// removed by the next program that writes into that folder; one that a
// living program still writes stays, and so does every other file.
TEST_F(PostOffice, LeftTemporaryFilesGoWhenTheFolderIsWrittenNext) {
  admin({"send", pob_, "bob", "--to", "carol", "--text", "x"});
  // Only the first name has the exact form. The second has five characters after the prefix and
  // the third eight, so both must stay, as must the ordinary file.
  for (const char* f : {"/.po-Ab12cd", "/.po-short", "/.po-toolong1", "/keep.txt"})
    writeFile(work_ + f, "left");
  // This name fits the pattern, and the lock below plays the living writer. O_CLOEXEC closes the
  // descriptor in the started program, so the lock stays with the test alone.
  const int held = ::open((work_ + "/.po-Held00").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(exportAs("carol", "capw", pob_, work_ + "/out", {"NAME/1"}), 0) << err_;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // .po-Ab12cd is gone and the locked .po-Held00 is still there, although both names have the same
  // form: the lock makes the difference.
  EXPECT_EQ(names, (std::vector<std::string>{".po-Held00", ".po-short", ".po-toolong1", "keep.txt",
                                             "out"}));
  ::close(held);
}

}  // namespace
