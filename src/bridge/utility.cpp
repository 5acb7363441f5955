// utility - dvExtractMessage and dvImportMessages: the argument vectors of
// EXPORT and IMPORT, their detail lines, and what their outcome means.
// Passwords never reach the log; a message number that is not letters and
// digits or does not fit its switch is refused before anything starts.
#include "bridge/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "bridge/run_program.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"

namespace {

// Builds the argument vectors of EXPORT and IMPORT, refuses arguments that the command line would
// split, runs the utility through dvRunProgram and turns the outcome into a dvStatus.
// dvExtractMessage picks the slots by mode and hands them to runExport, then judges the file that
// was written; dvImportMessages fills its own vector in the same slot order, so both name a bad
// slot through slotName. Names, paths and passwords come from the shared dvConfig, which has to be
// filled first. TmpForImport changes TMP for the whole process while it exists.
constexpr const char* kHiddenPassword = "********";

// The names of the slots that a blank may be refused in; a password is never shown.
const char* const kExportSlots[] = {"program",      "mailbox name",  "password",
                                    "database dir", "file argument", "switch"};

// Index 5 and everything above it share the last name, so a bad fourth switch, at index 8, still
// reads as "switch".
const char* slotName(std::size_t index) { return kExportSlots[index < 5 ? index : 5]; }

// Whether every argument after element 0 is one word (no blank or tab) that
// the command line cannot split; the first bad index, or 0.
std::size_t checkWords(const std::vector<std::string>& arguments) {
  // Element 0 is left out because only the later arguments form the command line; that also frees
  // 0 to mean that none is bad. An empty argument passes, as it vanishes when the words are split.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a.find(' ') != std::string::npos || a.find('\t') != std::string::npos) return i;
  }
  return 0;
}

// Compares against ASCII ranges, so the locale has no say and a byte above 127 is refused. Empty
// text is refused too, as it would leave a bare DELETE/ or READ/.
bool lettersAndDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

// Measured against DELETE/, the longer of the two switches: its seven characters leave eight of
// the fifteen for the number, so 12345678 passes and 123456789 does not.
bool dvTakesMessageNumber(const std::string& number) {
  return lettersAndDigits(number) && std::strlen("DELETE/") + number.size() <= dvMAX_SWITCH;
}

dvStatus runExport(const ExportCall& call, std::size_t* badArgument) {
  std::vector<std::string> argv;
  argv.reserve(5 + call.switches.size());
  argv.push_back(dvConfig.exportPgmLoc);
  argv.push_back(call.mailbox);
  argv.push_back(call.password);
  argv.push_back(call.databaseDir);
  argv.push_back("@" + call.file);
  argv.insert(argv.end(), call.switches.begin(), call.switches.end());
  *badArgument = checkWords(argv);
  if (*badArgument != 0) return dvFAILURE;

  dvLogLine(dvLOG_DETAIL, "%s-> Spawning EXPORT", call.caller);
  dvLogLine(dvLOG_DETAIL, "   Export Name:    %s", call.mailbox.c_str());
  dvLogLine(dvLOG_DETAIL, "   Export Passwd:  %s", kHiddenPassword);
  dvLogLine(dvLOG_DETAIL, "   Database Dir:   %s", call.databaseDir.c_str());
  dvLogLine(dvLOG_DETAIL, "   ExpFile Locn:   %s", call.file.c_str());
  // Unused switch slots arrive empty from dvExtractMessage. Each still gets a detail line, but the
  // child sees no word for it, since empty slots vanish in the split.
  for (std::size_t i = 0; i < call.switches.size(); ++i)
    dvLogLine(dvLOG_DETAIL, "   Export Switch%zu: %s", i + 1, call.switches[i].c_str());
  return dvRunProgram(dvConfig.exportPgmLoc, argv);
}

dvStatus dvExtractMessage(const std::string& file, TATentry* entry, int mode) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvExtractMessage()");
  std::string name;
  std::string password;
  std::string sw[4];
  switch (mode) {
    case dvEXTRACT_HEADINGS:
    case dvEXTRACT_ARCHIVE:
      if (entry == nullptr) {
        dvLogError("dvExtractMessage-> No post office given for mode %d", mode);
        return dvFAILURE;
      }
      name = entry->name;
      password = dvConfig.localPostOfficePassword;
      if (mode == dvEXTRACT_HEADINGS) {
        sw[0] = "HEADINGS", sw[1] = "NAME/1", sw[2] = "END/1";
      } else {
        sw[0] = "END/1", sw[1] = "FORMAT/ARCHIVE", sw[2] = "NAME/1";
      }
      break;
    case dvEXTRACT_MAILBOX:
      name = dvConfig.dorvanUserName;
      password = dvConfig.dorvanUserPassword;
      sw[0] = "END/1", sw[1] = "FILES/DETACH", sw[2] = "NAME/1", sw[3] = "MSG#";
      break;
    case dvEXTRACT_DELETE:
    case dvEXTRACT_READ:
      name = dvConfig.dorvanUserName;
      password = dvConfig.dorvanUserPassword;
      // The limit below is tested on the finished switch, so delete mode takes a number of up to
      // eight characters and read mode one of up to ten.
      sw[0] = (mode == dvEXTRACT_DELETE ? "DELETE/" : "READ/") + dvConfig.msgNumber;
      sw[1] = "NAME/1";
      // Anything but letters and digits would change the switch, or split it.
      if (!lettersAndDigits(dvConfig.msgNumber) || sw[0].size() > dvMAX_SWITCH) {
        dvLogError("dvExtractMessage-> Bad message number [%s]", dvConfig.msgNumber.c_str());
        return dvFAILURE;
      }
      break;
    default: dvLogError("dvExtractMessage-> Unknown mode %d", mode); return dvFAILURE;
  }

  // The 1 stands for the "@" that runExport puts in front: a path of 126 characters makes an
  // argument of 127 and passes, one of 127 is refused.
  if (file.size() + 1 > dvMAX_FILE_ARG) {
    dvLogError("dvExtractMessage-> Export file name too long: %s", file.c_str());
    return dvFAILURE;
  }
  // A file of ours that EXPORT writes again after the gateway removed it
  // (the delete export into a notice's copy) is ours again.
  if (file != dvWorkPath("EXPFILE") && !dvJournalOwn(file)) {
    dvLogError("dvExtractMessage-> Failed to record %s in the run journal: %s", file.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  const ExportCall call = {
      "dvExtractMessage",
      std::move(name),
      std::move(password),
      dvConfig.pmdataDir,
      file,
      {std::move(sw[0]), std::move(sw[1]), std::move(sw[2]), std::move(sw[3])}};
  std::size_t bad = 0;
  const dvStatus result = runExport(call, &bad);
  // Tested before result: a refused argument also comes back as dvFAILURE, and in the other order
  // it would be reported as a failed spawn.
  if (bad != 0) {
    dvLogError("dvExtractMessage-> EXPORT %s holds a blank", slotName(bad));
    return dvFAILURE;
  }
  // Covers more than a start that failed: a nonzero exit code and an end by signal (signal 9 gives
  // 2 * 256 + 9 = 521) land here too.
  if (result != dvOK) {
    dvLogError("dvExtractMessage-> Failed to spawn EXPORT.  Error: %d", result);
    if (result == dvEXIT_TEMPFAIL) {
      dvLogError(
          "dvExtractMessage-> EXPORT cannot do it now (the store busy, the disk full or "
          "an I/O error): not a refusal; the next run repeats it");
    }
    return result;
  }

  std::string why;
  const FileState state = dvQueryFile(file, &why);
  if (state == FileState::kMissing || state == FileState::kUnknown) {
    dvLogError("dvExtractMessages-> cannot find export file, %s: %s", file.c_str(), why.c_str());
    return dvFAILURE;
  }
  if (state == FileState::kEmpty) {
    dvRemoveFile(file);  // an empty export holds nothing to lose
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvExtractMessage(dvNo_Messages)");
    return dvNO_MESSAGES;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvExtractMessage()");
  return dvOK;
}

dvStatus dvImportMessages(const std::string& file) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvImportMessages()");
  const std::string fileArg = "@" + file;
  if (fileArg.size() > dvMAX_FILE_ARG) {
    dvLogError("dvImportMessages-> Import file name too long: %s", file.c_str());
    return dvFAILURE;
  }
  const std::vector<std::string> argv = {dvConfig.importPgmLoc,
                                         dvConfig.locPOname,
                                         dvConfig.localPostOfficePassword,
                                         dvConfig.pmdataDir,
                                         fileArg,
                                         "NAME/1"};
  if (std::size_t bad = checkWords(argv); bad != 0) {
    dvLogError("dvImportMessages-> IMPORT %s holds a blank", slotName(bad));
    return dvFAILURE;
  }

  dvLogLine(dvLOG_DETAIL, "dvImportMessages-> Spawning IMPORT");
  dvLogLine(dvLOG_DETAIL, "   Local Name:     %s", dvConfig.locPOname.c_str());
  dvLogLine(dvLOG_DETAIL, "   Local Passwd:   %s", kHiddenPassword);
  dvLogLine(dvLOG_DETAIL, "   Database Dir:   %s", dvConfig.pmdataDir.c_str());
  dvLogLine(dvLOG_DETAIL, "   ImpFile Locn:   %s", fileArg.c_str());
  dvLogLine(dvLOG_DETAIL, "   Import Switch1:   %s", "NAME/1");

  const dvStatus result = dvRunProgram(dvConfig.importPgmLoc, argv);
  if (result != dvOK && result != dvNO_MESSAGES)
    dvLogError("dvImportMessages-> Failed to spawn IMPORT.  Error: %d", result);
  if (result == dvEXIT_TEMPFAIL) {
    dvLogError(
        "dvImportMessages-> IMPORT cannot take it now (the store busy, the disk full or "
        "an I/O error): not a refusal; the next run repeats it");
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvImportMessages()");
  return result;
}

bool dvInArchiveForm(const std::string& path) {
  // The first line is all that is looked at: twelve bytes at most, read
  // without a stream and its buffer.
  static constexpr char kLf[] = "archive: 1\n";
  static constexpr char kCrLf[] = "archive: 1\r\n";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char first[sizeof kCrLf - 1] = {};
  std::size_t got = 0;
  // One read may deliver fewer bytes than asked for, so reading goes on until twelve are in, the
  // file ends or an error stops it. An interrupted read is repeated.
  while (got < sizeof first) {
    const ssize_t n = ::read(fd, first + got, sizeof first - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The line end is part of the match, so "archive: 10" fails at its eleventh byte. A file of
  // exactly eleven bytes can match only the LF form.
  return (got >= sizeof kLf - 1 && std::memcmp(first, kLf, sizeof kLf - 1) == 0) ||
         (got == sizeof kCrLf - 1 && std::memcmp(first, kCrLf, sizeof kCrLf - 1) == 0);
}

bool dvKeptArchiveName(const std::string& name) {
  // Eleven is the seven of "undeliv" plus the four of ".arc", so the two parts cannot overlap and
  // size() - 4 cannot wrap around; "undeliv.arc" is the shortest name that passes. The case of
  // letters counts.
  return name.size() >= 11 && name.compare(0, 7, "undeliv") == 0 &&
         name.compare(name.size() - 4, 4, ".arc") == 0;
}

TmpForImport::TmpForImport(const std::string& importFile, const std::string& folder) {
  const char* tmp = std::getenv("TMP");
  // The value is copied because a later setenv may invalidate the pointer from getenv. hadTmp_
  // keeps an empty TMP apart from an absent one.
  if (tmp != nullptr) saved_ = tmp, hadTmp_ = true;
  if (folder.empty() ||
      dvSameFolder(folder, std::filesystem::path(importFile).parent_path().string()) ||
      (hadTmp_ && !saved_.empty() && dvSameFolder(folder, saved_)))
    return;
  // set_ stays false after the early return above or when setenv fails, and the destructor then
  // leaves TMP alone.
  set_ = ::setenv("TMP", folder.c_str(), 1) == 0;
}

TmpForImport::~TmpForImport() {
  if (!set_) return;
  // A TMP that was set but empty is put back empty; one that was absent is removed again.
  if (hadTmp_) {
    ::setenv("TMP", saved_.c_str(), 1);
  } else {
    ::unsetenv("TMP");
  }
}
