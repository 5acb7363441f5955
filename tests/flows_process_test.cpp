// Process tests of the message flows: the built gateway over the scripted fake
// utility. Each test scripts the answers of the utility calls by number, runs
// the gateway with its three arguments, then compares the words of every call,
// the files handed to IMPORT, the log and what is left in the work directory.
//
// Golden files (tests/golden/) hold whole runs; PMD_UPDATE_GOLDEN=1 rewrites
// them from the current behaviour (review the diff before committing).
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <cstdlib>

#include "flow_run.h"

namespace {

using namespace flowrun;

const char* const kPrograms[] = {"PMDORVAN", "PMDORVN2"};

void expectGolden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(PMD_GOLDEN_DIR) / name;
  if (std::getenv("PMD_UPDATE_GOLDEN") != nullptr) {
    writeFile(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "no golden file " << path;
  EXPECT_EQ(actual, readFile(path)) << "golden file " << name;
}

std::string headings(int k) {
  return "message: \nfrom: ann at HQ\nto: bob at FAR\nsubject: Plan " + std::to_string(k) +
         "\ndate: 12/22/26 10:0" + std::to_string(k) + "\nPriority: NORMAL\n";
}
std::string archive(int k) { return "ARCHIVE " + std::to_string(k) + std::string("\n\0\xff\r\n", 5); }

// A wrapper as the Dorvan-user's mailbox export gives it.
std::string wrapper(const std::string& number, const std::string& attachment) {
  return "message: \nfrom: gateway at FAR\nto: DUSER\nsubject: Dorvan mail\ndate: 12/22/26 09:00\n"
         "msg#: " + number + "\nPriority: NORMAL\ncontents: \nfile item: " + attachment +
         "\ntext item: \noriginal_from: ann at FAR\n> ** Original message headings: \n"
         "> message: \n> from: ann at FAR\n";
}
const std::string kMisdirected =
    "message: \nfrom: carol at HQ\nto: DUSER\nsubject: hello\ndate: 12/22/26 09:30\nmsg#: 12\n"
    "contents: \ntext item: \nplease forward this\n";

const std::string kUnd =
    "message: \nfrom: gateway at HQ\nto: far@pob.example\ndate: 12/22/26 10:01\n"
    "Priority: NORMAL\nsubject: Dorvan mail\nfile item: /x/exp2\ntext item: \n"
    "original_from: ann at HQ\n> ** Original message headings: \n";

// The level-2 log lines of the flows, the message records and the utility
// calls, and every error line: the trace of the lower layers is left out.
std::string flowTrace(const std::string& log) {
  static const char* const kNames[] = {
      "dvOutbound", "dvInbound", "dvPutOneMessage", "dvParseOneMessage", "dvSkiptoItem",
      "dvGetFileItem", "dvCopyFile", "dvProcessBadMsg", "dvUndelivered", "dvExtractMessage",
      "dvImportMessages", "**ERROR**"};
  std::string out;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = log.substr(at, end - at + 1);
    for (const char* name : kNames) {
      if (line.find(name) != std::string::npos) {
        out += line;
        break;
      }
    }
  }
  return out;
}

class Flows : public FlowRun {};

// Three messages wait for FAR, none for NEAR: three wrappers through IMPFILE.
TEST_F(Flows, OutboundThreeMessagesForOneEntryNoneForAnother) {
  for (const char* program : kPrograms) {
    newRun();
    fs::remove(dir / "gw.log");
    configure(true, false);
    twoPostOffices();
    for (int k = 1; k <= 3; ++k) {
      answer(3 * k - 1, "out", headings(k));  // 2, 5, 8: headings
      answer(3 * k, "out", archive(k));       // 3, 6, 9: archive; 4, 7, 10: IMPORT
    }
    RunResult r = run(program);
    ASSERT_EQ(r.exitCode, 0) << program << r.out << log();
    expectGolden("outbound.calls", calls());
    for (int n : {4, 7, 10}) expectGolden("outbound." + std::to_string(n) + ".got", got(n));
    expectGolden("outbound.log", flowTrace(log()));
    EXPECT_EQ(left(), std::set<std::string>{});
  }
}

// Two wrappers with a misdirected message between them.
TEST_F(Flows, InboundTwoWrappersAndAMisdirectedMessage) {
  configure(false, true);
  twoPostOffices();
  answer(2, "out", wrapper("11", "exp9"));  // mailbox export
  attach(2, "exp9", archive(9));
  //  3 IMPORT exp9, 4 DELETE/11
  answer(5, "out", kMisdirected);
  answer(6, "out", "message: \nfrom: carol at HQ\ntext item: \nplease forward this\n");  // READ/12
  //  7 IMPORT impB (warning), 8 IMPORT impB (report), 9 DELETE/12
  answer(10, "out", wrapper("13", "exp3"));
  attach(10, "exp3", archive(3));
  //  11 IMPORT exp3, 12 DELETE/13, 13 mailbox export: empty
  RunResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out << log();
  expectGolden("inbound.calls", calls());
  EXPECT_EQ(got(3), archive(9));
  EXPECT_EQ(got(11), archive(3));
  expectGolden("inbound.7.got", got(7));
  expectGolden("inbound.8.got", got(8));
  expectGolden("inbound.log", flowTrace(log()));
  EXPECT_EQ(left(), std::set<std::string>{});  // attachments, EXPFILE, impB, expB gone
}

// IMPORT ends with 2 on each kind of import: the notice follows at once and
// the flow goes on.
TEST_F(Flows, UndeliverableOnEveryKindOfImport) {
  struct Case {
    const char* name;
    bool outbound, inbound;
    int importCall;        // the IMPORT that ends with 2
    std::string notice;    // the notice import that follows it
    int lastCall;          // the run's last call
  };
  const Case cases[] = {
      {"outbound", true, false, 4, "IMPORT.exe HQ lpw /pm @$D/w/impU", 7},
      {"inbound", false, true, 3, "IMPORT.exe HQ lpw /pm @$D/w/impU", 6},
      {"misdirected warning", false, true, 4, "IMPORT.exe HQ lpw /pm @$D/w/impU", 8},
      {"misdirected report", false, true, 5, "IMPORT.exe HQ lpw /pm @$D/w/impU", 8},
  };
  for (const Case& c : cases) {
    newRun();
    fs::remove(dir / "gw.log");
    configure(c.outbound, c.inbound);
    twoPostOffices();
    if (c.outbound) {
      answer(2, "out", headings(1));
      answer(3, "out", archive(1));
    } else if (std::string(c.name) == "inbound") {
      answer(2, "out", wrapper("11", "exp9"));
      attach(2, "exp9", archive(9));
    } else {
      answer(2, "out", kMisdirected);
      answer(3, "out", "message: \nfrom: carol at HQ\n");
    }
    answer(c.importCall, "rc", "2");
    answer(c.importCall, "und", kUnd);
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << c.name << r.out << log();
    std::string all = calls();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(all.substr(at, end - at));
    ASSERT_EQ(static_cast<int>(lines.size()), c.lastCall) << c.name << all;
    EXPECT_EQ(lines[c.importCall].rfind(c.notice, 0), 0u) << c.name << all;
    // The notice: to the original sender, the file item kept, the whole
    // undeliverable file quoted.
    EXPECT_EQ(got(c.importCall + 1),
              "message: \nfrom: admin at HQ\ndate: 12/22/26 10:01\nto: ann at HQ\nPriority: NORMAL\n"
              "subject: Undelivered Dorvan Message\ncontents: \nfile item: /x/exp2\ntext item: \n" +
                  replaceAll("> " + kUnd.substr(0, kUnd.size() - 1), "\n", "\n> ") + "\n")
        << c.name;
    EXPECT_EQ(left(), std::set<std::string>{}) << c.name;  // PELMAR.UND and impU gone too
    EXPECT_EQ(errors(), "") << c.name;
  }
}

TEST_F(Flows, NoticeWithoutAnySenderGoesToTheAdministrator) {
  configure(true, false);
  twoPostOffices();
  answer(2, "out", headings(1));
  answer(3, "out", archive(1));
  answer(4, "rc", "2");
  answer(4, "und", "message: \nto: nobody\nsubject: x\n");
  RunResult r = run();
  ASSERT_EQ(r.exitCode, 0) << log();
  EXPECT_NE(got(5).find("\nto: admin at HQ\n"), std::string::npos) << got(5);
  EXPECT_EQ(got(5).find("file item"), std::string::npos) << got(5);
}

// The undeliverable-notice failures an operator meets.
TEST_F(Flows, UndeliverableNoticeFailures) {
  // IMPORT says 2 but leaves no PELMAR.UND: 101, and the archive stays with
  // IMPFILE (it is the only copy of the message) for the next run.
  configure(true, false);
  twoPostOffices();
  answer(2, "out", headings(1));
  answer(3, "out", archive(1));
  answer(4, "rc", "2");
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 101);
  EXPECT_EQ(errors(), "**ERROR**-> dvUndeliveredMessages-> undeliver file [$D/w/PELMAR.UND] not found\n"
                      "**ERROR**-> Exit program with error code: 101\n");
  EXPECT_TRUE(left().count("IMPFILE"));
  const std::string impfile = norm(readFile(work / "IMPFILE"));
  const std::string archiveName = impfile.substr(impfile.find("file item: ") + 11, 8);
  EXPECT_EQ(archiveName, "$D/w/exp");
  EXPECT_EQ(left().size(), 3u);  // IMPFILE, the archive, TATDATA

  // The next run's recovery imports it again; now the notice goes out.
  newRun();
  twoPostOffices();
  answer(2, "rc", "2");
  answer(2, "und", kUnd);
  r = run();
  EXPECT_EQ(r.exitCode, 0) << log();
  EXPECT_EQ(got(2), impfile);
  EXPECT_EQ(got(3).rfind("message: \nfrom: admin at HQ\n", 0), 0u);
  EXPECT_EQ(left(), std::set<std::string>{});

  // The notice itself is undeliverable: two error lines, and the flow that
  // imported ends with 101; the notice file stays for the operator.
  newRun();
  fs::remove(dir / "gw.log");
  twoPostOffices();
  answer(2, "out", headings(1));
  answer(3, "out", archive(1));
  answer(4, "rc", "2");
  answer(4, "und", kUnd);
  answer(5, "rc", "2");
  r = run();
  EXPECT_EQ(r.exitCode, 101);
  EXPECT_EQ(errors(),
            "**ERROR**-> UndeliveredMessages-> Problem encountered while... \n"
            "**ERROR**-> ...IMPORTing a Undelivered Dorvan Message, $D/w/impU3\n"
            "**ERROR**-> Exit program with error code: 101\n");
  EXPECT_TRUE(left().count("impU3"));
}

// A peer's file item name never leaves tempDir: no IMPORT, no delete of the
// wrapper, an error line and 101.
TEST_F(Flows, InboundRefusesAFileItemThatIsNoPlainName) {
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "sub\\x", "a..b"}) {
    newRun();
    fs::remove(dir / "gw.log");
    configure(false, true);
    twoPostOffices();
    answer(2, "out", wrapper("11", bad));
    RunResult r = run();
    EXPECT_EQ(r.exitCode, 101) << bad;
    EXPECT_EQ(calls().find("IMPORT"), std::string::npos) << bad;
    EXPECT_EQ(calls().find("DELETE"), std::string::npos) << bad;
    EXPECT_EQ(errors(), "**ERROR**-> dvInboundMessages-> File item [" + std::string(bad) +
                            "] is not a plain file name in tempDir\n"
                            "**ERROR**-> Exit program with error code: 101\n");
    EXPECT_FALSE(left().count("EXPFILE")) << bad;  // the wrapper is still in the mailbox
  }
  // A plain name that this export did not detach: a work file is never
  // imported or removed on a peer's word.
  newRun();
  twoPostOffices();
  answer(2, "out", wrapper("11", "TATDATA"));
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos);
  EXPECT_NE(errors().find("File item [TATDATA] is no attachment of this message"), std::string::npos);
  EXPECT_TRUE(left().count("TATDATA"));
  // A wrapper without any file item gives the empty name, refused alike.
  newRun();
  answer(2, "out", "message: \nfrom: p\nmsg#: 4\noriginal_from: ann\n");
  twoPostOffices();
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_NE(errors().find("File item [] is not a plain file name"), std::string::npos);
}

// Delete steps that come back with content end the inbound flow for this run.
TEST_F(Flows, DeleteThatComesBackWithContentStopsTheInboundFlow) {
  // A wrapper: the run ends with 0 after the singular exit line; the next
  // message waits for the next run.
  configure(false, true);
  twoPostOffices();
  answer(2, "out", wrapper("11", "exp9"));
  attach(2, "exp9", archive(9));
  answer(4, "out", "status: still here\n");
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 0);
  const std::string first = calls();
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4) << first;
  EXPECT_NE(log().find("<<<< Exit <-    dvInboundMessage()\n>>>> Entry->    dvLogStatistics()"),
            std::string::npos);

  // A misdirected message is answered once, not again and again in one run.
  newRun();
  fs::remove_all(work);
  fs::create_directories(work);
  twoPostOffices();
  for (int n = 2; n < 40; n += 5) {
    answer(n, "out", kMisdirected);
    answer(n + 1, "out", "message: \nfrom: carol at HQ\n");
    answer(n + 4, "out", "status: still here\n");
  }
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  const std::string all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6) << all;  // dir, export, read, 2 imports, delete
  EXPECT_NE(all.find("DELETE/12 NAME/1\n"), std::string::npos) << all;
  EXPECT_NE(log().find("<<<< Exit <-    dvProcessBadMsg()\n<<<< Exit <-    dvInboundMessage()\n"),
            std::string::npos);
}

// The failure rows of the flows that an operator sees, with what is left.
TEST_F(Flows, FailuresPassTheStatusOnAndLeaveWhatRecoveryNeeds) {
  struct Case {
    const char* name;
    bool outbound;
    std::vector<std::pair<std::string, std::string>> answers;  // "<n>.<kind>", text
    int exitCode;
    std::set<std::string> left;  // besides TATDATA
  };
  const Case cases[] = {
      {"outbound IMPORT refuses the password", true,
       {{"2.out", headings(1)}, {"3.out", archive(1)}, {"4.rc", "4"}}, 4, {"IMPFILE", "exp2"}},
      // the fake utility leaves an empty file behind a failed export
      {"archive export fails", true, {{"2.out", headings(1)}, {"3.rc", "1"}}, 1, {"IMPFILE", "exp2"}},
      {"headings export: wrong mailbox", true, {{"2.rc", "3"}}, 3, {"IMPFILE", "expH1"}},
      {"mailbox export fails", false, {{"2.rc", "5"}}, 5, {"EXPFILE"}},
      {"inbound IMPORT fails", false,
       {{"2.out", wrapper("11", "exp9")}, {"3.rc", "1"}}, 1, {"EXPFILE", "exp9"}},
      {"misdirected: the read export finds nothing", false, {{"2.out", kMisdirected}}, 2,
       {"EXPFILE", "impB1"}},
      {"misdirected: the warning is undeliverable and no notice", false,
       {{"2.out", kMisdirected}, {"3.out", "message: \n"}, {"4.rc", "2"}}, 101,
       {"EXPFILE", "impB1", "expB2"}},
  };
  for (const Case& c : cases) {
    newRun();
    fs::remove_all(work);
    fs::create_directories(work);
    configure(c.outbound, !c.outbound);
    twoPostOffices();
    for (const auto& [file, text] : c.answers) writeFile(fake / file, text);
    if (std::string(c.name) == "inbound IMPORT fails") attach(2, "exp9", archive(9));
    RunResult r = run();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << log();
    std::set<std::string> expected = c.left;
    expected.insert("TATDATA");
    EXPECT_EQ(left(), expected) << c.name;
  }
}

// Every recovery case: what a left IMPFILE or EXPFILE leads to, both flows off.
TEST_F(Flows, RecoveryOfLeftWorkFiles) {
  const std::string wrapperIn = "message: \nfrom: gateway at HQ\ndate: D\nto: far@pob.example\n"
                                "Priority: \nsubject: S\ncontents: \nfile item: $ARCHIVE\n"
                                "text item: \noriginal_from: ann at HQ\n"
                                "> ** Original message headings: \n> message: \n";
  struct Case {
    const char* name;
    std::string impfile, archive, expfile, attachment;  // empty: no such file
    std::string imported;                              // the file handed to IMPORT, if any
    std::set<std::string> left;                        // after the run
    std::string exitTraces;                            // exit lines of the two steps
  };
  const std::string partial = wrapperIn.substr(0, wrapperIn.find("original_from"));
  const Case cases[] = {
      {"nothing left", "", "", "", "", "", {}, ""},
      {"empty IMPFILE", "\x01", "", "", "", "", {"IMPFILE"}, ""},
      {"IMPFILE cut before original_from", partial, "A", "", "", "", {"IMPFILE", "exp77"}, ""},
      {"whole IMPFILE and its archive", wrapperIn, "A", "", "", "IMPFILE", {},
       "<<<< Exit <-    dvOutboundRecovery()\n"},
      {"whole IMPFILE, archive gone", wrapperIn, "", "", "", "", {}, ""},
      {"empty EXPFILE", "", "", "\x01", "", "", {}, ""},
      {"EXPFILE with a misdirected message", "", "", kMisdirected, "", "", {"EXPFILE"}, ""},
      {"EXPFILE with a wrapper and its attachment", "", "", wrapper("5", "exp9"), "B", "exp9", {},
       "<<<< Exit <-    dvInboundRecovery()\n"},
      {"EXPFILE with a wrapper, attachment gone", "", "", wrapper("5", "exp9"), "", "", {}, ""},
  };
  for (const Case& c : cases) {
    newRun();
    fs::remove_all(work);
    fs::create_directories(work);
    fs::remove(dir / "gw.log");
    configure(false, false);
    twoPostOffices();
    const std::string archivePath = (work / "exp77").string();
    auto content = [&](const std::string& text) {
      return text == "\x01" ? std::string() : replaceAll(text, "$ARCHIVE", archivePath);
    };
    if (!c.impfile.empty()) writeFile(work / "IMPFILE", content(c.impfile));
    if (!c.archive.empty()) writeFile(archivePath, c.archive);
    if (!c.expfile.empty()) writeFile(work / "EXPFILE", content(c.expfile));
    if (!c.attachment.empty()) writeFile(work / "exp9", c.attachment);
    RunResult r = run();
    EXPECT_EQ(r.exitCode, 0) << c.name << log();
    const std::string all = calls();
    if (c.imported.empty()) {
      EXPECT_EQ(all.find("IMPORT"), std::string::npos) << c.name << all;
    } else {
      EXPECT_NE(all.find("IMPORT.exe HQ lpw /pm @$D/w/" + c.imported + " NAME/1\n"), std::string::npos)
          << c.name << all;
      EXPECT_EQ(readFile(fake / "2.got"), c.imported == "IMPFILE" ? content(c.impfile) : c.attachment);
    }
    EXPECT_EQ(left(), c.left) << c.name;
    std::string exits;
    for (const char* line : {"<<<< Exit <-    dvOutboundRecovery()\n", "<<<< Exit <-    dvInboundRecovery()\n"})
      if (log().find(line) != std::string::npos) exits += line;
    EXPECT_EQ(exits, c.exitTraces) << c.name;
    EXPECT_EQ(errors(), "") << c.name;
  }
}

TEST_F(Flows, RecoveryImportFailures) {
  const std::string expfile = wrapper("5", "exp9");
  // IMPORT fails: its status ends the run, and everything stays for the next.
  configure(false, false);
  twoPostOffices();
  writeFile(work / "EXPFILE", expfile);
  writeFile(work / "exp9", "B");
  answer(2, "rc", "1");
  EXPECT_EQ(run().exitCode, 1);
  EXPECT_EQ(left(), (std::set<std::string>{"EXPFILE", "TATDATA", "exp9"}));
  // IMPORT says 2 and the notice fails: the run ends with the notice's status.
  newRun();
  twoPostOffices();
  answer(2, "rc", "2");
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_NE(errors().find("undeliver file [$D/w/PELMAR.UND] not found"), std::string::npos);
  EXPECT_EQ(left(), (std::set<std::string>{"EXPFILE", "TATDATA", "exp9"}));
  // IMPORT says 2 and the notice goes out: the recovery ends as after a plain import.
  newRun();
  twoPostOffices();
  answer(2, "rc", "2");
  answer(2, "und", kUnd);
  EXPECT_EQ(run().exitCode, 0) << log();
  EXPECT_EQ(got(3).rfind("message: \nfrom: admin at HQ\n", 0), 0u) << got(3);
  EXPECT_EQ(left(), std::set<std::string>{});
  // A name that leaves tempDir is never imported.
  newRun();
  twoPostOffices();
  writeFile(work / "EXPFILE", wrapper("5", "../exp9"));
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos);
  EXPECT_NE(errors().find("dvInboundRecovery-> File item [../exp9] is not a plain file name"),
            std::string::npos);
  // An IMPFILE that names no archive of this gateway is neither imported nor
  // allowed to have the file it names deleted.
  newRun();
  twoPostOffices();
  writeFile(dir / "secret", "s");
  writeFile(work / "IMPFILE", "message: \nto: x@y\ncontents: \nfile item: " + (dir / "secret").string() +
                                  "\ntext item: \noriginal_from: a\n");
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "secret"));
  EXPECT_NE(errors().find("dvOutboundRecovery-> impfile $D/w/IMPFILE names no archive of this "
                          "gateway: $D/secret"),
            std::string::npos)
      << errors();
}

// With TMP set the notice files are named there, and IMPORT leaves its
// undeliverable file beside them: the notice flow finds it there.
TEST_F(Flows, NoticeFilesInTmpFindTheirUndeliverableFile) {
  configure(false, true);
  twoPostOffices();
  fs::create_directories(dir / "tmp");
  answer(2, "out", kMisdirected);
  answer(3, "out", "message: \nfrom: carol at HQ\n");
  answer(4, "rc", "2");
  answer(4, "und", kUnd);
  RunResult r = run("PMDORVAN", {"TMP=" + (dir / "tmp").string()});
  ASSERT_EQ(r.exitCode, 0) << log();
  const std::string all = calls();
  EXPECT_NE(all.find("IMPORT.exe HQ lpw /pm @$D/tmp/impB1 NAME/1\nIMPORT.exe HQ lpw /pm @$D/tmp/impU"),
            std::string::npos)
      << all;
  EXPECT_EQ(left(), std::set<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// What a mailbox export detached goes once its message is handled: an
// attachment named like a work file must not be read as one by a later run.
TEST_F(Flows, DetachedFilesGoOnceTheMessageIsHandled) {
  configure(false, true);
  twoPostOffices();
  answer(2, "out", kMisdirected + "file item: IMPFILE\n");
  attach(2, "IMPFILE", "message: \nto: x@y\nfile item: /etc/hostname\noriginal_from: x\n");
  answer(3, "out", "message: \nfrom: carol at HQ\n");
  //  4 and 5 IMPORT the notices, 6 DELETE/12
  answer(7, "out", wrapper("13", "exp3") + "file item: extra.doc\n");
  attach(7, "exp3", archive(3));
  attach(7, "extra.doc", "x");
  //  8 IMPORT exp3, 9 DELETE/13, 10 mailbox export: empty
  RunResult r = run();
  ASSERT_EQ(r.exitCode, 0) << log();
  EXPECT_EQ(got(8), archive(3));
  const std::string all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 10) << all;
  EXPECT_EQ(left(), std::set<std::string>{});
}

// A second run while one holds the lock: one error line, 101, nothing touched.
TEST_F(Flows, SecondRunAtOnceTouchesNothing) {
  configure(true, true);
  twoPostOffices();
  writeFile(work / "IMPFILE", "left by the first run\n");
  int fd = ::open((work / "RUNLOCK").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 101);
  EXPECT_EQ(errors(), "**ERROR**-> dvLockRun-> Another run holds the lock file $D/w/RUNLOCK\n"
                      "**ERROR**-> Exit program with error code: 101\n");
  EXPECT_FALSE(fs::exists(fake / "calls.log"));
  EXPECT_EQ(left(), std::set<std::string>{"IMPFILE"});
  EXPECT_EQ(readFile(work / "IMPFILE"), "left by the first run\n");
  ::close(fd);
  // Once the lock is free the run goes ahead (IMPFILE holds no wrapper).
  EXPECT_EQ(run().exitCode, 0) << log();
}

}  // namespace
