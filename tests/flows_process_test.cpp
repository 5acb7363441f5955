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
std::string archive(int k) {
  return "archive: 1\nARCHIVE " + std::to_string(k) + std::string("\n\0\xff\r\n", 5);
}

// A wrapper as the Dorvan-user's mailbox export gives it.
std::string wrapper(const std::string& number, const std::string& attachment) {
  return "message: \nfrom: gateway at FAR\nto: DUSER\nsubject: Dorvan mail\ndate: 12/22/26 09:00\n"
         "msg#: " +
         number + "\nPriority: NORMAL\ncontents: \nfile item: " + attachment +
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
  static const char* const kNames[] = {"dvOutbound",        "dvInbound",        "dvPutOneMessage",
                                       "dvParseOneMessage", "dvSkiptoItem",     "dvGetFileItem",
                                       "dvCopyFile",        "dvProcessBadMsg",  "dvUndelivered",
                                       "dvExtractMessage",  "dvImportMessages", "**ERROR**"};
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
    int importCall;      // the IMPORT that ends with 2
    std::string notice;  // the notice import that follows it
    int lastCall;        // the run's last call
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
    EXPECT_EQ(
        got(c.importCall + 1),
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
  EXPECT_EQ(errors(),
            "**ERROR**-> dvUndeliveredMessages-> undeliver file [$D/w/PELMAR.UND] not found\n"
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

  // IMPORT left a PELMAR.UND for the notice (its sender cannot be reached
  // either): that goes to the administrator, once, with the reason, and the
  // run goes on; when the administrator cannot be reached, the run ends with
  // 2 and both notices stay for the operator.
  for (const char* adminRc : {"0", "2"}) {
    SCOPED_TRACE(adminRc);
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    twoPostOffices();
    answer(2, "out", headings(1));
    answer(3, "out", archive(1));
    answer(4, "rc", "2");
    answer(4, "und", kUnd);
    answer(5, "rc", "2");
    answer(5, "und",
           "message: \nfrom: admin at HQ\nto: ann at HQ\nsubject: Undelivered Dorvan Message\n"
           "contents: \nfile item: " +
               (work / "undeliv.arc").string() + "\n");
    attach(5, "undeliv.arc", "archive: 1\nthe notice\n");
    answer(6, "rc", adminRc);
    r = run();
    if (std::string(adminRc) == "2") {
      EXPECT_EQ(r.exitCode, 101) << log();  // the outbound flow's notice failed
      EXPECT_EQ(errors(),
                "**ERROR**-> UndeliveredMessages-> Problem encountered while... \n"
                "**ERROR**-> ...IMPORTing a Undelivered Dorvan Message, $D/w/impU3\n"
                "**ERROR**-> ...IMPORTing a Undelivered Dorvan Message, $D/w/impU4\n"
                "**ERROR**-> Exit program with error code: 101\n");
      EXPECT_TRUE(left().count("impU3") && left().count("impU4"));
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << log();
    EXPECT_EQ(got(6),
              "message: \nfrom: admin at HQ\ndate: 12/22/26 10:01\nto: admin at HQ\nPriority: "
              "NORMAL\nsubject: Undelivered Dorvan Message\ncontents: \nfile item: "
              "$D/w/undeliv.arc\ntext item: \nThe notice below has nowhere to go: the sender of "
              "the mail it returns cannot be reached. It stops here.\n> message: \n> from: admin "
              "at HQ\n> to: ann at HQ\n> subject: Undelivered Dorvan Message\n> contents: \n> "
              "file item: $D/w/undeliv.arc\n");
    EXPECT_EQ(left(), std::set<std::string>{});  // the archive goes with the notice
  }
}

// The calls of a run, one a line.
std::vector<std::string> callLines(const std::string& all) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(all.substr(at, end - at));
  return lines;
}

// A wrapper that cannot be unpacked goes to the administrator with the reason
// and a fresh copy, leaves the mailbox, and the next wrapper follows; nothing
// the peer named is imported, and its sender is not answered.
TEST_F(Flows, UnpackableWrapperGoesToTheAdministrator) {
  struct Case {
    const char* name;
    std::string wrapper;
    std::vector<std::pair<std::string, std::string>> detached;  // name, text
    std::string why;
  };
  // A tagged file in place of an archive: its file items would attach files
  // of this machine and deliver them wherever its to line says.
  const std::string tagged =
      "message: \nfrom: x\nto: thief@far.example\ncontents: \n"
      "file item: /etc/passwd\ntext item: \noriginal_from: x\n";
  const Case cases[] = {
      {"no file item",
       "message: \nfrom: gateway at FAR\nmsg#: 11\ntext item: \noriginal_from: ann\n",
       {},
       "it has no file item"},
      {"parent",
       wrapper("11", "../etc/passwd"),
       {},
       "its file item [../etc/passwd] is not a plain file name"},
      {"absolute",
       wrapper("11", "/etc/passwd"),
       {},
       "its file item [/etc/passwd] is not a plain file name"},
      {"backslash", wrapper("11", "sub\\x"), {}, "its file item [sub\\x] is not a plain file name"},
      {"a work file",
       wrapper("11", "TATDATA"),
       {},
       "its file item [TATDATA] is no attachment of this message"},
      {"a tagged file",
       wrapper("11", "exp9"),
       {{"exp9", tagged}},
       "its attachment [exp9] is not in archive form"},
      {"an empty attachment",
       wrapper("11", "exp9"),
       {{"exp9", ""}},
       "its attachment [exp9] is not in archive form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    configure(false, true);
    twoPostOffices();
    answer(2, "out", c.wrapper);
    for (const auto& [name, text] : c.detached) attach(2, name, text);
    answer(3, "out", "archive: 1\nthe wrapper\n");  // READ/11
    //  4 IMPORT the report, 5 DELETE/11
    answer(6, "out", wrapper("13", "exp3"));
    attach(6, "exp3", archive(3));
    //  7 IMPORT exp3, 8 DELETE/13, 9 mailbox export: empty
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out << log();
    const std::vector<std::string> lines = callLines(calls());
    ASSERT_EQ(lines.size(), 9u) << calls();
    EXPECT_EQ(lines[2], "EXPORT.exe DUSER dupw /pm @$D/w/expB2 READ/11 NAME/1");
    EXPECT_EQ(lines[3], "IMPORT.exe HQ lpw /pm @$D/w/impB1 NAME/1");
    EXPECT_EQ(lines[4], "EXPORT.exe DUSER dupw /pm @$D/w/expB2 DELETE/11 NAME/1");
    EXPECT_EQ(lines[6], "IMPORT.exe HQ lpw /pm @$D/w/exp3 NAME/1");
    EXPECT_EQ(got(4),
              "message: \nfrom: DUSER\nto: admin at HQ\n"
              "subject: Warning: Dorvan message held for the administrator\ncontents: \n"
              "file item: $D/w/expB2\ntext item: \n"
              "The Dorvan gateway could not unpack the attached wrapper 11:\n" +
                  c.why + ".\nfrom: gateway at FAR\n");
    EXPECT_EQ(got(7), archive(3));
    EXPECT_EQ(left(), std::set<std::string>{});
    EXPECT_EQ(errors(),
              "**ERROR**-> dvInboundMessages-> Wrapper 11 goes to admin at HQ: " + c.why + "\n");

    // The run after that moves nothing.
    newRun();
    twoPostOffices();
    ASSERT_EQ(run().exitCode, 0);
    EXPECT_EQ(callLines(calls()).size(), 2u) << calls();
  }
}

// IMPORT refuses a wrapper's attachment: the first two runs end with its
// status, the third hands the wrapper to the administrator and goes on. A
// refusal that clears first changes nothing.
TEST_F(Flows, InboundDeadLetterAfterThreeRefusals) {
  configure(false, true);
  twoPostOffices();
  answer(2, "out", wrapper("11", "exp9"));
  attach(2, "exp9", archive(9));
  answer(3, "rc", "1");
  EXPECT_EQ(run().exitCode, 1);
  EXPECT_EQ(left(), (std::set<std::string>{"EXPFILE", ".FAILURES", "TATDATA", "exp9"}));

  // Run 2: the recovery's IMPORT is refused too and drops its copies; the flow
  // exports the wrapper again and IMPORT refuses it a second time.
  newRun();
  twoPostOffices();
  answer(2, "rc", "1");
  answer(3, "out", wrapper("11", "exp9"));
  attach(3, "exp9", archive(9));
  answer(4, "rc", "1");
  EXPECT_EQ(run().exitCode, 1);
  EXPECT_EQ(callLines(calls()).size(), 4u) << calls();

  // Run 3: refused once more, so it goes to the administrator.
  newRun();
  twoPostOffices();
  answer(2, "rc", "1");
  answer(3, "out", wrapper("11", "exp9"));
  attach(3, "exp9", archive(9));
  answer(4, "rc", "1");
  answer(5, "out", "archive: 1\nthe wrapper\n");  // READ/11
  //  6 IMPORT the report, 7 DELETE/11
  answer(8, "out", wrapper("12", "exp3"));
  attach(8, "exp3", archive(3));
  //  9 IMPORT exp3, 10 DELETE/12, 11 mailbox export: empty
  RunResult r = run();
  ASSERT_EQ(r.exitCode, 0) << log();
  const std::vector<std::string> lines = callLines(calls());
  ASSERT_EQ(lines.size(), 11u) << calls();
  EXPECT_NE(lines[6].find("DELETE/11"), std::string::npos);
  EXPECT_NE(got(6).find("\nto: admin at HQ\n"), std::string::npos);
  EXPECT_NE(got(6).find("IMPORT refused its attachment in 3 runs in a row.\n"), std::string::npos)
      << got(6);
  EXPECT_EQ(got(9), archive(3));
  EXPECT_EQ(left(), std::set<std::string>{});
  newRun();
  twoPostOffices();
  ASSERT_EQ(run().exitCode, 0);
  EXPECT_EQ(callLines(calls()).size(), 2u) << calls();

  // Refused twice, then taken: the count is gone, and a later refusal is a
  // first one again.
  for (int refusals : {2, 1}) {
    for (int k = 0; k < refusals; ++k) {
      newRun();
      twoPostOffices();
      answer(2, "out", wrapper("21", "exp9"));
      attach(2, "exp9", archive(9));
      answer(3, "rc", "1");
      if (fs::exists(work / "EXPFILE")) {  // the recovery's try is refused as well
        answer(2, "rc", "1");
        answer(3, "out", wrapper("21", "exp9"));
        attach(3, "exp9", archive(9));
        answer(4, "rc", "1");
        fs::remove(fake / "3.rc");
      }
      EXPECT_EQ(run().exitCode, 1) << refusals << log();
    }
    newRun();
    twoPostOffices();
    EXPECT_EQ(run().exitCode, 0) << log();  // the recovery takes it; an empty mailbox
    EXPECT_EQ(left(), std::set<std::string>{}) << refusals;
  }
}

// An outbound wrapper that IMPORT refuses in three runs in a row goes to the
// administrator with its archive, the only copy of the message; then the
// next message leaves as usual.
TEST_F(Flows, OutboundDeadLetterAfterThreeRefusals) {
  configure(true, false);
  twoPostOffices();
  answer(2, "out", headings(1));
  answer(3, "out", archive(1));
  answer(4, "rc", "1");
  EXPECT_EQ(run().exitCode, 1);
  EXPECT_EQ(left(), (std::set<std::string>{".FAILURES", "IMPFILE", "TATDATA", "exp2"}));
  const std::string impfile = readFile(work / "IMPFILE");
  for (int runNo = 2; runNo <= 3; ++runNo) {
    newRun();
    twoPostOffices();
    answer(2, "rc", "1");
    if (runNo == 3) {
      //  3 IMPORT the report; then the next message
      answer(4, "out", headings(2));
      answer(5, "out", archive(2));
    }
    RunResult r = run();
    if (runNo == 2) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(readFile(work / "IMPFILE"), impfile);
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << log();
    const std::vector<std::string> lines = callLines(calls());
    ASSERT_EQ(lines.size(), 8u) << calls();  // recovery, report, the next message, 2 empty queues
    EXPECT_EQ(lines[2].rfind("IMPORT.exe HQ lpw /pm @$D/w/impB", 0), 0u) << lines[2];
    const std::string report = got(3);
    EXPECT_EQ(report.rfind("message: \nfrom: DUSER\nto: admin at HQ\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nfile item: $D/w/expB"), std::string::npos) << report;
    EXPECT_NE(report.find("IMPORT refused the outbound wrapper of the attached message in 3 runs "
                          "in a row.\nIt was addressed to far@pob.example.\nfrom: ann at HQ\n"),
              std::string::npos)
        << report;
    EXPECT_NE(got(6).find("\nfile item: $D/w/exp4\n"), std::string::npos)
        << got(6);  // the next wrapper
    EXPECT_EQ(left(), std::set<std::string>{});
  }
  newRun();
  twoPostOffices();
  ASSERT_EQ(run().exitCode, 0);
  EXPECT_EQ(callLines(calls()).size(), 3u) << calls();  // directory, two empty queues
}

// IMPORT ends with 75 (the store cannot take it now: busy, the disk full) in
// five runs in a row, outbound and inbound: each run ends with 75 and says so,
// nothing is counted as a refusal, nothing goes to the administrator, and the
// sixth run delivers the message as the recovery of any failed run does.
TEST_F(Flows, AStoreThatCannotTakeItNowIsNoRefusal) {
  for (bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "outbound" : "inbound");
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    configure(outbound, !outbound);
    twoPostOffices();
    if (outbound) {
      answer(2, "out", headings(1));
      answer(3, "out", archive(1));
      answer(4, "rc", "75");
    } else {
      answer(2, "out", wrapper("11", "exp9"));
      attach(2, "exp9", archive(9));
      answer(3, "rc", "75");
    }
    for (int runNo = 1; runNo <= 6; ++runNo) {
      if (runNo > 1) {
        newRun();
        twoPostOffices();
        answer(2, "rc", runNo < 6 ? "75" : "0");  // the recovery's import
        if (runNo == 6 && !outbound) {
          answer(3, "out", wrapper("11", "exp9"));  // still in the mailbox
          attach(3, "exp9", archive(9));
        }
      }
      RunResult r = run();
      if (runNo < 6) {
        EXPECT_EQ(r.exitCode, 75) << runNo << log();
        EXPECT_NE(errors().find("IMPORT cannot take it now (the store busy, the disk full or an "
                                "I/O error): not a refusal; the next run repeats it"),
                  std::string::npos)
            << errors();
      } else {
        EXPECT_EQ(r.exitCode, 0) << log();
      }
      EXPECT_FALSE(fs::exists(work / ".FAILURES")) << runNo;
      EXPECT_EQ(calls().find("impB"), std::string::npos) << runNo << calls();
    }
    EXPECT_EQ(errors().find("refused"), std::string::npos) << errors();
    EXPECT_EQ(left(), std::set<std::string>{});
  }
}

// msg# is given to the delete export as EXPORT wrote it, and checked before
// anything is imported: a number that the delete export cannot take stops
// the import, goes to the administrator once with the export as it is, and
// ends the inbound flow until the operator moves the message aside.
TEST_F(Flows, MessageNumbersAreCheckedBeforeTheImport) {
  configure(false, true);
  twoPostOffices();
  answer(2, "out", wrapper("A7c", "exp9"));
  attach(2, "exp9", archive(9));
  //  3 IMPORT exp9, 4 DELETE/A7c, 5 mailbox export: empty
  ASSERT_EQ(run().exitCode, 0) << log();
  EXPECT_NE(calls().find("DELETE/A7c NAME/1\n"), std::string::npos) << calls();

  for (const char* bad : {"1/2", "123456789", ""}) {
    SCOPED_TRACE(bad);
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    twoPostOffices();
    const std::string held = replaceAll(wrapper(bad, "exp9"), "msg#: \n", "");
    answer(2, "out", held);
    attach(2, "exp9", archive(9));
    //  3 IMPORT the report
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << log();
    std::vector<std::string> lines = callLines(calls());
    ASSERT_EQ(lines.size(), 3u) << calls();
    EXPECT_EQ(lines[2].rfind("IMPORT.exe HQ lpw /pm @$D/w/impB", 0), 0u) << lines[2];
    EXPECT_NE(
        got(3).find("its message number [" + std::string(bad) + "] cannot be given to EXPORT."),
        std::string::npos)
        << got(3);
    EXPECT_NE(got(3).find("\nfile item: $D/w/expB"), std::string::npos);
    EXPECT_EQ(left(), std::set<std::string>{".FAILURES"});

    // The next run finds it first again: no second report, no import.
    newRun();
    twoPostOffices();
    answer(2, "out", held);
    attach(2, "exp9", archive(9));
    ASSERT_EQ(run().exitCode, 0) << log();
    EXPECT_EQ(callLines(calls()).size(), 2u) << calls();
    EXPECT_EQ(left(), std::set<std::string>{".FAILURES"});

    // Moved aside by the operator: the next wrapper goes through, and nothing is left.
    newRun();
    twoPostOffices();
    answer(2, "out", wrapper("13", "exp3"));
    attach(2, "exp3", archive(3));
    ASSERT_EQ(run().exitCode, 0) << log();
    EXPECT_EQ(got(3), archive(3));
    EXPECT_EQ(left(), std::set<std::string>{});
  }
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
  newRunInEmptyWork();
  twoPostOffices();
  for (int n = 2; n < 40; n += 5) {
    answer(n, "out", kMisdirected);
    answer(n + 1, "out", "message: \nfrom: carol at HQ\n");
    answer(n + 4, "out", "status: still here\n");
  }
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  const std::string all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6)
      << all;  // dir, export, read, 2 imports, delete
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
      {"outbound IMPORT refuses the password",
       true,
       {{"2.out", headings(1)}, {"3.out", archive(1)}, {"4.rc", "4"}},
       4,
       {"IMPFILE", "exp2"}},
      // the fake utility leaves an empty file behind a failed export
      {"archive export fails",
       true,
       {{"2.out", headings(1)}, {"3.rc", "1"}},
       1,
       {"IMPFILE", "exp2"}},
      {"headings export: wrong mailbox", true, {{"2.rc", "3"}}, 3, {"IMPFILE", "expH1"}},
      {"mailbox export fails", false, {{"2.rc", "5"}}, 5, {"EXPFILE"}},
      {"inbound IMPORT fails",
       false,
       {{"2.out", wrapper("11", "exp9")}, {"3.rc", "1"}},
       1,
       {"EXPFILE", "exp9", ".FAILURES"}},
      {"misdirected: the read export finds nothing",
       false,
       {{"2.out", kMisdirected}},
       2,
       {"EXPFILE", "impB1"}},
      {"misdirected: the warning is undeliverable and no notice",
       false,
       {{"2.out", kMisdirected}, {"3.out", "message: \n"}, {"4.rc", "2"}},
       101,
       {"EXPFILE", "impB1", "expB2"}},
  };
  for (const Case& c : cases) {
    newRunInEmptyWork();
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
  const std::string wrapperIn =
      "message: \nfrom: gateway at HQ\ndate: D\nto: far@pob.example\n"
      "Priority: \nsubject: S\ncontents: \nfile item: $ARCHIVE\n"
      "text item: \noriginal_from: ann at HQ\n"
      "> ** Original message headings: \n> message: \n";
  struct Case {
    const char* name;
    std::string impfile, archive, expfile, attachment;  // empty: no such file
    std::string imported;                               // the file handed to IMPORT, if any
    std::set<std::string> left;                         // after the run
    std::string exitTraces;                             // exit lines of the two steps
  };
  const std::string partial = wrapperIn.substr(0, wrapperIn.find("original_from"));
  const Case cases[] = {
      {"nothing left", "", "", "", "", "", {}, ""},
      {"empty IMPFILE", "\x01", "", "", "", "", {"IMPFILE"}, ""},
      {"IMPFILE cut before original_from",
       partial,
       "archive: 1\n",
       "",
       "",
       "",
       {"IMPFILE", "exp77"},
       ""},
      {"whole IMPFILE and its archive",
       wrapperIn,
       "archive: 1\nA\n",
       "",
       "",
       "IMPFILE",
       {},
       "<<<< Exit <-    dvOutboundRecovery()\n"},
      {"whole IMPFILE, archive gone", wrapperIn, "", "", "", "", {}, ""},
      {"an archive that no IMPFILE names", "", "archive: 1\n", "", "", "", {}, ""},
      {"empty EXPFILE", "", "", "\x01", "", "", {}, ""},
      {"EXPFILE with a misdirected message", "", "", kMisdirected, "", "", {"EXPFILE"}, ""},
      {"EXPFILE with a wrapper and its attachment",
       "",
       "",
       wrapper("5", "exp9"),
       "archive: 1\r\nB\n",
       "exp9",
       {},
       "<<<< Exit <-    dvInboundRecovery()\n"},
      {"EXPFILE with a wrapper, attachment gone", "", "", wrapper("5", "exp9"), "", "", {}, ""},
      // never handed to IMPORT: the wrapper, still in the mailbox, comes again
      {"EXPFILE whose attachment is no archive",
       "",
       "",
       wrapper("5", "exp9"),
       "file item: /etc/passwd\n",
       "",
       {},
       ""},
      {"EXPFILE naming a file outside tempDir", "", "", wrapper("5", "../exp9"), "", "", {}, ""},
  };
  for (const Case& c : cases) {
    newRunInEmptyWork();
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
    journal(c.archive.empty() ? std::vector<std::string>{} : std::vector<std::string>{"exp77"},
            c.expfile.empty() ? std::vector<std::string>{} : std::vector<std::string>{"exp9"});
    RunResult r = run();
    EXPECT_EQ(r.exitCode, 0) << c.name << log();
    const std::string all = calls();
    if (c.imported.empty()) {
      EXPECT_EQ(all.find("IMPORT"), std::string::npos) << c.name << all;
    } else {
      EXPECT_NE(all.find("IMPORT.exe HQ lpw /pm @$D/w/" + c.imported + " NAME/1\n"),
                std::string::npos)
          << c.name << all;
      EXPECT_EQ(readFile(fake / "2.got"),
                c.imported == "IMPFILE" ? content(c.impfile) : c.attachment);
    }
    EXPECT_EQ(left(), c.left) << c.name;
    std::string exits;
    for (const char* line :
         {"<<<< Exit <-    dvOutboundRecovery()\n", "<<<< Exit <-    dvInboundRecovery()\n"})
      if (log().find(line) != std::string::npos) exits += line;
    EXPECT_EQ(exits, c.exitTraces) << c.name;
    EXPECT_EQ(errors(), "") << c.name;
  }
}

TEST_F(Flows, RecoveryImportFailures) {
  const std::string expfile = wrapper("5", "exp9");
  // IMPORT refuses the password: its status ends the run, and everything
  // stays for the next.
  configure(false, false);
  twoPostOffices();
  writeFile(work / "EXPFILE", expfile);
  writeFile(work / "exp9", archive(9));
  journal({}, {"exp9"});
  answer(2, "rc", "4");
  EXPECT_EQ(run().exitCode, 4);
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
  // IMPORT refuses the attachment: the copies are dropped, and the wrapper
  // (or, moved aside by the operator, nothing) comes with the inbound flow.
  newRun();
  twoPostOffices();
  writeFile(work / "EXPFILE", expfile);
  writeFile(work / "exp9", archive(9));
  journal({}, {"exp9"});
  answer(2, "rc", "1");
  EXPECT_EQ(run().exitCode, 0) << log();
  EXPECT_EQ(left(), std::set<std::string>{});
  // An IMPFILE that names no archive of this gateway is neither imported nor
  // allowed to have the file it names deleted.
  newRun();
  twoPostOffices();
  writeFile(dir / "secret", "s");
  writeFile(work / "IMPFILE", "message: \nto: x@y\ncontents: \nfile item: " +
                                  (dir / "secret").string() + "\ntext item: \noriginal_from: a\n");
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "secret"));
  EXPECT_NE(errors().find("dvOutboundRecovery-> impfile $D/w/IMPFILE names no archive of this "
                          "gateway: $D/secret"),
            std::string::npos)
      << errors();
}

// A world at rest holds no leftovers: the recovery removes what a killed or
// failed run left once nothing can need it, and completes what still holds
// the only copy of a notice. Both flows are off.
TEST_F(Flows, LeftoversGoOnceNothingNeedsThem) {
  const std::string notice =
      "message: \nfrom: admin at HQ\nto: ann at HQ\n"
      "subject: Undelivered Dorvan Message\ncontents: \ntext item: \n> x\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;    // in tempDir
    std::vector<std::pair<std::string, std::string>> answers;  // "<n>.<kind>", text
    std::vector<std::string> imports;                          // IMPORT's files, in order
    std::set<std::string> left;
    std::vector<std::string> own = {}, detached = {};  // the killed run's journal
  };
  const Case cases[] = {
      {"a whole notice whose import did not end",
       {{"impU7", notice}},
       {},
       {"$D/w/impU7"},
       {},
       {"impU7"}},
      {"a notice that IMPORT refuses stays for the next run",
       {{"impU7", notice}},
       {{"2.rc", "1"}},
       {"$D/w/impU7"},
       {"impU7"},
       {"impU7"}},
      {"a notice whose PELMAR.UND is still there",
       {{"impU7", "message: \n"}, {"PELMAR.UND", kUnd}},
       {},
       {"$D/w/impU"},
       {},
       {"impU7"}},
      {"an archive IMPORT kept for a delivered notice",
       {{"undeliv.arc", "archive: 1\n"}},
       {},
       {},
       {}},
      {"archives that no IMPFILE names",
       {{"exp3", "archive: 1\n"}, {"exp12", ""}},
       {},
       {},
       {},
       {"exp3", "exp12"}},
      {"the attachments of a left misdirected message",
       {{"EXPFILE", kMisdirected + "file item: att.doc\n"}, {"att.doc", "x"}},
       {},
       {},
       {"EXPFILE"},
       {},
       {"att.doc"}},
      {"further attachments of a left wrapper",
       {{"EXPFILE", wrapper("5", "exp9") + "file item: extra.doc\n"}, {"extra.doc", "x"}},
       {},
       {},
       {},
       {},
       {"extra.doc"}},
      {"half-written refusal counts", {{".FAILURES.new", "1 in:4\n"}}, {}, {}, {}},
      {"files of the operator's stay",
       {{"notes.txt", "mine"}, {"exp1.bak", "mine"}},
       {},
       {},
       {"notes.txt", "exp1.bak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    configure(false, false);
    twoPostOffices();
    for (const auto& [name, text] : c.files) writeFile(work / name, text);
    for (const auto& [file, text] : c.answers) writeFile(fake / file, text);
    journal(c.own, c.detached);
    RunResult r = run();
    ASSERT_EQ(r.exitCode, 0) << log();
    std::vector<std::string> imports;
    for (const std::string& line : callLines(calls()))
      if (line.rfind("IMPORT.exe HQ lpw /pm @", 0) == 0) imports.push_back(line.substr(23));
    ASSERT_EQ(imports.size(), c.imports.size()) << calls();
    for (std::size_t i = 0; i < imports.size(); ++i)
      EXPECT_EQ(imports[i].rfind(c.imports[i], 0), 0u);
    EXPECT_EQ(left(), c.left);
  }
  if (HasFailure()) return;

  // A notice delivered by the flow takes with it the archive in which IMPORT
  // kept the undeliverable mail; a mailbox export that fails takes what it
  // detached.
  newRunInEmptyWork();
  configure(true, true);
  twoPostOffices();
  answer(2, "out", headings(1));
  answer(3, "out", archive(1));
  answer(4, "rc", "2");
  answer(4, "und", replaceAll(kUnd, "/x/exp2", (work / "undeliv.arc").string()));
  attach(4, "undeliv.arc", "archive: 1\n");
  //  5 IMPORT the notice, 6 and 7 empty queues, 8 the mailbox export fails
  answer(8, "rc", "5");
  attach(8, "a.doc", "x");
  EXPECT_EQ(run().exitCode, 5) << log();
  EXPECT_EQ(left(), (std::set<std::string>{"EXPFILE", "TATDATA"}));
}

// A left notice whose import ended without an answer names the attachment
// that the inbound recovery imports again: the attachment stays until the
// notice is done, and a notice whose file is gone for good is dropped rather
// than offered to IMPORT in every later run. Both flows are off.
TEST_F(Flows, LeftNoticeKeepsTheFileItNames) {
  const std::string notice =
      "message: \nfrom: admin at HQ\nto: ann at FAR\ncontents: \nfile item: " +
      (work / "exp6").string() + "\ntext item: \n> x\n";
  configure(false, false);
  twoPostOffices();
  writeFile(work / "impU2", notice);
  writeFile(work / "EXPFILE", wrapper("5", "exp6"));
  writeFile(work / "exp6", archive(6));
  journal({"impU2"}, {"exp6"},
          "with " + (work / "impU2").string() + "\t" + (work / "exp6").string() + "\n");
  answer(2, "rc", "521");  // IMPORT of the notice killed again
  //  3 IMPORT exp6
  EXPECT_EQ(run().exitCode, 0) << log();
  EXPECT_NE(calls().find("@$D/w/exp6"), std::string::npos) << calls();
  EXPECT_EQ(left(), (std::set<std::string>{"impU2", "exp6"}));
  // The next run completes the notice, then sweeps the attachment.
  newRun();
  twoPostOffices();
  EXPECT_EQ(run().exitCode, 0) << log();
  EXPECT_NE(calls().find("@$D/w/impU2"), std::string::npos) << calls();
  EXPECT_EQ(left(), std::set<std::string>{});
  // A notice whose file is gone: removed with an error line, never imported.
  newRun();
  twoPostOffices();
  writeFile(work / "impU3", notice);
  journal({"impU3"}, {},
          "with " + (work / "impU3").string() + "\t" + (work / "exp6").string() + "\n");
  EXPECT_EQ(run().exitCode, 0) << log();
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos) << calls();
  EXPECT_NE(errors().find("notice $D/w/impU3 names a file that is gone"), std::string::npos)
      << errors();
  EXPECT_EQ(left(), std::set<std::string>{});
}

// A left IMPFILE whose archive was written under another TMP than this run's
// is completed: IMPORT gets that folder as its TMP for the one import. An
// exp file there that is no archive of ours is neither imported nor removed.
TEST_F(Flows, LeftImpfileOfARunWithAnotherTmp) {
  configure(false, false);
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  const std::string impfile =
      "message: \nfrom: gateway at HQ\nto: far@pob.example\ncontents: \n"
      "file item: " +
      (dir / "old" / "exp5").string() + "\ntext item: \noriginal_from: ann at HQ\n";
  for (const char* tmp : {"", "new"}) {
    SCOPED_TRACE(tmp);
    newRun();
    twoPostOffices();
    writeFile(work / "IMPFILE", impfile);
    writeFile(dir / "old" / "exp5", archive(5));
    std::vector<std::string> env;
    if (*tmp != '\0') env.push_back("TMP=" + (dir / tmp).string());
    ASSERT_EQ(run("PMDORVAN", env).exitCode, 0) << log();
    EXPECT_NE(calls().find("IMPORT.exe HQ lpw /pm @$D/w/IMPFILE NAME/1\n"), std::string::npos);
    EXPECT_EQ(readFile(fake / "2.tmp"), (dir / "old").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "old" / "exp5"));
    EXPECT_EQ(left(), std::set<std::string>{});
  }
  newRun();
  twoPostOffices();
  writeFile(work / "IMPFILE", impfile);
  writeFile(dir / "old" / "exp5", "not an archive\n");
  EXPECT_EQ(run().exitCode, 101);
  EXPECT_EQ(calls().find("IMPORT"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "old" / "exp5"));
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
  EXPECT_NE(
      all.find("IMPORT.exe HQ lpw /pm @$D/tmp/impB1 NAME/1\nIMPORT.exe HQ lpw /pm @$D/tmp/impU"),
      std::string::npos)
      << all;
  EXPECT_EQ(left(), std::set<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// With TMP elsewhere the notice is named in TMP, but what IMPORT kept for it
// lies beside PELMAR.UND: that folder is IMPORT's TMP for the notice alone.
// A file item anywhere else widens nothing.
TEST_F(Flows, NoticeImportTakesItsFileItemFromBesideTheUndeliverableFile) {
  struct Case {
    const char* name;
    bool outbound;
    int importCall;  // the IMPORT that ends with 2; the notice is the next call
    bool kept;       // PELMAR.UND names a file IMPORT left beside it
    const char* noticeTmp;
  };
  const Case cases[] = {
      {"outbound", true, 4, true, "w"},
      {"inbound", false, 3, true, "w"},
      {"misdirected warning", false, 4, true, "tmp"},
      {"file item elsewhere", true, 4, false, "tmp"},
  };
  fs::create_directories(dir / "tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newRun();
    fs::remove(dir / "gw.log");
    configure(c.outbound, !c.outbound);
    twoPostOffices();
    if (c.outbound) {
      answer(2, "out", headings(1));
      answer(3, "out", archive(1));
    } else if (c.importCall == 3) {
      answer(2, "out", wrapper("11", "exp9"));
      attach(2, "exp9", archive(9));
    } else {
      answer(2, "out", kMisdirected);
      answer(3, "out", "message: \nfrom: carol at HQ\n");
    }
    const fs::path undDir = c.importCall == 4 && !c.outbound ? dir / "tmp" : work;
    answer(c.importCall, "rc", "2");
    answer(c.importCall, "und",
           c.kept ? replaceAll(kUnd, "/x/exp2", (undDir / "undeliv1.arc").string()) : kUnd);
    if (c.kept) attach(c.importCall, "undeliv1.arc", archive(2));
    RunResult r = run("PMDORVAN", {"TMP=" + (dir / "tmp").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << log();
    EXPECT_NE(calls().find("@$D/tmp/impU"), std::string::npos) << calls();
    EXPECT_EQ(readFile(fake / (std::to_string(c.importCall + 1) + ".tmp")),
              (dir / c.noticeTmp).string() + "\n");
    // Put back for the calls after it.
    EXPECT_EQ(readFile(fake / (std::to_string(c.importCall + 2) + ".tmp")),
              (dir / "tmp").string() + "\n");
    EXPECT_EQ(left(), std::set<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_EQ(errors(), "");
  }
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

// Wrappers one after another whose attachments bear the same names: each
// export's files are its own, though the message before it detached and
// removed files of those names.
TEST_F(Flows, WrappersWhoseAttachmentsBearTheSameNames) {
  for (const char* program : kPrograms) {
    newRun();
    configure(false, true);
    twoPostOffices();
    for (int k : {0, 1}) {
      const int at = 2 + 3 * k;  // 2 and 5: mailbox exports; then IMPORT, DELETE
      answer(at, "out", wrapper(std::to_string(11 + k), "exp9") + "file item: extra.doc\n");
      attach(at, "exp9", archive(9 - k));
      attach(at, "extra.doc", "x");
    }
    //  8 mailbox export: empty
    RunResult r = run(program);
    ASSERT_EQ(r.exitCode, 0) << program << log();
    EXPECT_EQ(got(3), archive(9)) << program;
    EXPECT_EQ(got(6), archive(8)) << program;
    EXPECT_EQ(log().find("**ERROR**"), std::string::npos) << program << log();
    const std::string all = calls();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 8) << program << all;
    EXPECT_EQ(left(), std::set<std::string>{}) << program;
  }
}

// A work file that cannot be used stops the run with lines that name the
// reason the system gave. Made with directories, links and /dev/full, so that
// they fail for root too.
TEST_F(Flows, WorkFileErrorsNameTheirReason) {
  const std::string kDirectoryRead = "dvGetLine-> Failure while reading file: Is a directory\n";
  struct Case {
    const char* name;
    bool outbound;
    std::string errors;  // every error line, without "**ERROR**-> "
    int exitCode;
  };
  const Case cases[] = {
      // the recovery reads no wrapper from it, the flow cannot open it
      {"IMPFILE is a directory", true,
       kDirectoryRead +
           "dvOutboundMessages-> Failed to open impFile: $D/w/IMPFILE: Is a directory\n"
           "Exit program with error code: 101\n",
       101},
      {"IMPFILE is a link to itself", true,
       "dvOutboundRecovery-> Failed to locate impfile: $D/w/IMPFILE: Too many levels of symbolic "
       "links\nExit program with error code: 101\n",
       101},
      {"EXPFILE is a directory", false,
       kDirectoryRead + "dvInboundMessages-> Failed to open expFile: $D/w/EXPFILE: Is a directory\n"
                        "Exit program with error code: 101\n",
       101},
      // IMPORT refuses the wrapper, and its count cannot be written
      {"the refusal count goes to a full disk", true,
       "dvImportMessages-> Failed to spawn IMPORT.  Error: 1\n"
       "dvCountFailure-> Failed to write $D/w/.FAILURES: No space left on device\n"
       "dvOutboundMessages-> IMPORT refused the wrapper of $D/w/exp2: refusal 1 of 3 in a row\n"
       "Program did not complete successfully\nExit program with error code: 1\n",
       1},
  };
  for (const Case& c : cases) {
    newRunInEmptyWork();
    fs::remove(dir / "gw.log");
    configure(c.outbound, !c.outbound);
    twoPostOffices();
    const std::string name = c.name;
    if (name == "IMPFILE is a directory") fs::create_directories(work / "IMPFILE" / "x");
    if (name == "IMPFILE is a link to itself") fs::create_symlink("IMPFILE", work / "IMPFILE");
    if (name == "EXPFILE is a directory") fs::create_directories(work / "EXPFILE" / "x");
    if (name == "the refusal count goes to a full disk") {
      fs::create_symlink("/dev/full", work / ".FAILURES.new");
      answer(2, "out", headings(1));
      answer(3, "out", archive(1));
      answer(4, "rc", "1");
    }
    RunResult r = run();
    EXPECT_EQ(r.exitCode, c.exitCode) << name << "\n" << log();
    EXPECT_EQ(replaceAll(errors(), "**ERROR**-> ", ""), c.errors) << name;
  }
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
  EXPECT_EQ(errors(),
            "**ERROR**-> dvLockRun-> Another run holds the lock file $D/w/RUNLOCK\n"
            "**ERROR**-> Exit program with error code: 101\n");
  EXPECT_FALSE(fs::exists(fake / "calls.log"));
  EXPECT_EQ(left(), std::set<std::string>{"IMPFILE"});
  EXPECT_EQ(readFile(work / "IMPFILE"), "left by the first run\n");
  ::close(fd);
  // Once the lock is free the run goes ahead (IMPFILE holds no wrapper).
  EXPECT_EQ(run().exitCode, 0) << log();
}

}  // namespace
