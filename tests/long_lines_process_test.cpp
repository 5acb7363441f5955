// Process tests of long lines: headings and wrappers whose lines run far past
// a kilobyte go through a whole run over the fake utility, read and written
// whole, and the tail of a long line never passes for a line of its own.
#include <gtest/gtest.h>

#include "flow_run.h"

namespace {

using namespace flowrun;

class LongLines : public FlowRun {};

std::string headings(const std::string& from, const std::string& subject,
                     const std::string& priority) {
  return "message: \nfrom: " + from + "\nto: bob at FAR\nsubject: " + subject +
         "\ndate: 12/22/26 10:00\nPriority: " + priority + "\n";
}

// Outbound: a subject ending in "Priority: forged" keeps the real Priority;
// a sender of 1500 and a Priority of 1011 characters go out whole, and the
// message after them goes through too.
TEST_F(LongLines, OutboundWrappersCarryLongHeadingsWhole) {
  for (const char* program : {"PMDORVAN", "PMDORVN2"}) {
    newRun();
    configure(true, false);
    twoPostOffices();
    // "subject: " and 1014 characters fill the reader's old 1023-character piece.
    const std::string forging = std::string(1014, 's') + "Priority: forged";
    const std::string longFrom(1500, 'f'), longPriority(1011, 'p');
    answer(2, "out", headings("ann at HQ", forging, "NORMAL"));
    answer(3, "out", "ARCHIVE 1\n");
    answer(5, "out", headings(longFrom, "Plan", longPriority));
    answer(6, "out", "ARCHIVE 2\n");
    answer(8, "out", headings("ann at HQ", "Plan 3", "LOW"));
    answer(9, "out", "ARCHIVE 3\n");
    RunResult r = run(program);
    ASSERT_EQ(r.exitCode, 0) << program << r.out << log();
    EXPECT_EQ(errors(), "") << program;

    const std::string first = got(4);
    EXPECT_NE(first.find("\nPriority: NORMAL\nsubject: Dorvan mail\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("\nPriority: forged"), std::string::npos) << first;
    EXPECT_NE(first.find("\n> subject: " + forging + "\n> date: 12/22/26 10:00\n"),
              std::string::npos);

    const std::string second = got(7);
    EXPECT_NE(second.find("\nPriority: " + longPriority + "\n"), std::string::npos);
    EXPECT_NE(second.find("\noriginal_from: " + longFrom + "\n"), std::string::npos);
    EXPECT_NE(second.find("\n> from: " + longFrom + "\n"), std::string::npos);
    EXPECT_NE(got(10).find("\n> subject: Plan 3\n"), std::string::npos);
    EXPECT_EQ(left(), std::set<std::string>{}) << program;
  }
}

// Inbound: a message sent to the Dorvan-user directly, whose subject ends in
// "original_from: x" and which names a file of the machine, is misdirected
// mail, not a wrapper (the subject stands after msg#, where the file item
// reader meets it): nothing of it is imported as an attachment, the run
// ends 0, and the wrapper after it goes through.
TEST_F(LongLines, LongSubjectDoesNotMakeAWrapper) {
  configure(false, true);
  twoPostOffices();
  const std::string subject = std::string(1014, 'h') + "original_from: x";
  answer(2, "out",
         "message: \nfrom: carol at HQ\nto: DUSER\ndate: 12/22/26 09:30\nmsg#: 12\nsubject: " +
             subject + "\ncontents: \nfile item: /etc/passwd\ntext item: \nplease forward this\n");
  answer(3, "out", "message: \nfrom: carol at HQ\nsubject: " + subject + "\ntext item: \nplease\n");
  // 4 and 5: warning and report; 6: DELETE/12; 7: the next mailbox export
  answer(7, "out",
         "message: \nfrom: gateway at FAR\nto: DUSER\nsubject: Dorvan mail\ndate: 12/22/26 09:00\n"
         "msg#: 13\nPriority: NORMAL\ncontents: \nfile item: exp3\ntext item: \n"
         "original_from: ann at FAR\n> ** Original message headings: \n");
  attach(7, "exp3", "archive: 1\nARCHIVE 3\n");
  RunResult r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out << log();
  const std::string all = calls();
  EXPECT_NE(all.find(" READ/12 "), std::string::npos) << all;
  EXPECT_NE(all.find(" DELETE/12 "), std::string::npos) << all;
  EXPECT_EQ(all.find("passwd"), std::string::npos) << all;
  EXPECT_NE(all.find("IMPORT.exe HQ lpw /pm @$D/w/exp3 NAME/1\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" DELETE/13 "), std::string::npos) << all;
  EXPECT_EQ(left(), std::set<std::string>{});
}

}  // namespace
