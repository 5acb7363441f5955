// recovery - complete what an interrupted run left in IMPFILE and EXPFILE.
//
// A left IMPFILE is imported again only while the archive that it names is
// there (the archive export runs after the wrapper is on disk, so a missing
// archive means the message is still queued or was delivered already). A
// left EXPFILE is a copy of a wrapper that is still in the mailbox: its
// attachment is imported when it is there, else EXPFILE is simply dropped,
// and the inbound flow takes the wrapper again.
//
// The rows of the README's recovery tables (outbound O1 to O8, inbound I1 to
// I7, the run journal's J1 to J7) are cited where each is kept.
#include "flows/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "bridge/utility.h"
#include "config/gateway_config.h"
#include "flows/fail_count.h"
#include "flows/misdirected.h"
#include "flows/undelivered.h"
#include "gateway/files.h"
#include "gateway/journal.h"
#include "gateway/log.h"
#include "interchange/message_record.h"

namespace {

// Whether name is prefix and digits alone, as the temporary-name maker makes it.
bool isTempName(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The values of the lines that begin with keyword and a colon in the file at
// path (none when it cannot be read). Read quietly, line by line: the quoted
// headings of a wrapper are no tagged lines.
std::vector<std::string> valuesIn(const std::string& path, const std::string& keyword) {
  std::vector<std::string> values;
  std::ifstream in(path, std::ios::binary);
  const std::string head = keyword + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, head.size(), head) != 0) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t from = line.find_first_not_of(" \t", head.size());
    values.push_back(from == std::string::npos ? "" : line.substr(from));
  }
  return values;
}

// The file name at the head of a file item value.
std::string fileItemName(const std::string& value) {
  std::size_t from = value.find_first_not_of(" \t");
  if (from == std::string::npos) return "";
  return value.substr(from, value.find_first_of(" \r\n", from) - from);
}

// Whether path, named in the folder TMP names, is plainly our own file: TMP
// may be shared with other accounts, so besides the journal's word it must be
// a plain file (no link), owned by our user and open to nobody else (we run
// with umask 077).
// (row J6)
bool plainlyOurs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (dvSameFolder(std::filesystem::path(path).parent_path().string(), dvConfig.tempDir))
    return true;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The work files of prefix that the journal names as made by this gateway
// and that are there: those in tempDir, then those elsewhere (TMP), each in
// name order. A file a peer sent is never among them, whatever its name.
std::vector<std::string> ownFiles(const std::string& prefix) {
  std::vector<std::string> here, elsewhere;
  for (const std::string& path : dvJournalOwnFiles()) {
    const std::filesystem::path p(path);
    if (!isTempName(p.filename().string(), prefix) || !plainlyOurs(path)) continue;
    (dvSameFolder(p.parent_path().string(), dvConfig.tempDir) ? here : elsewhere).push_back(path);
  }
  here.insert(here.end(), elsewhere.begin(), elsewhere.end());
  return here;
}

// The left notices: those in tempDir, then those in TMP, all our own (a
// notice that is not ours is never among them: row J4).
std::vector<std::string> leftNotices() { return ownFiles("impU"); }

// The file names (without folder) that the file items of the files at paths name.
std::set<std::string> namedBy(const std::vector<std::string>& paths) {
  std::set<std::string> named;
  for (const std::string& work : paths) {
    for (const std::string& value : valuesIn(work, "file item")) {
      const std::string name = fileItemName(value);
      named.insert(std::filesystem::path(name).filename().string());
    }
  }
  return named;
}

// Whether the notice at path names a file item that is gone. Such a notice
// can never be imported: nothing brings the file back (a left notice's file
// is kept by the sweeps until the notice is done), so it holds no mail that is
// not delivered already or still in the mailbox.
bool namesMissingFile(const std::string& notice) {
  for (const std::string& value : valuesIn(notice, "file item")) {
    const std::string name = fileItemName(value);
    if (name.empty()) continue;
    const std::filesystem::path item(name);
    const std::string path = item.is_absolute() ? name : dvWorkPath(item.filename().string());
    if (dvQueryFile(path) == FileState::kMissing) return true;
  }
  return false;
}

// Whether every file item of the notice is one it was made with, as the
// journal holds them: a left notice attaches nothing else.
bool madeWithItsFiles(const std::string& notice) {
  const std::set<std::string> items = dvJournalNoticeItems(notice);
  for (const std::string& value : valuesIn(notice, "file item"))
    if (items.count(value) == 0) return false;
  return true;
}

// The files that a mailbox export detached for a gateway that died with it:
// those new in tempDir since the journal's record of what it held before
// (the lock file, TATDATA that this run rewrote, the log and the files of a
// leading dot, which no attachment bears, aside). Copies of a wrapper that is
// still in the mailbox, EXPFILE with them: removed, and the journal closes
// that export with their names, so that none is ever taken for ours (row J1).
void removeKilledExport() {
  std::set<std::string> had;
  if (!dvJournalKilledExport(&had)) return;
  std::vector<std::string> copies;
  for (const std::string& name : dvFilesIn(dvConfig.tempDir)) {
    if (had.count(name) != 0 || name[0] == '.' || name == "RUNLOCK" || name == "TATDATA") continue;
    const std::string path = dvWorkPath(name);
    std::error_code ec;
    if (!dvConfig.logFileName.empty() &&
        std::filesystem::equivalent(path, dvConfig.logFileName, ec))
      continue;
    copies.push_back(path);
  }
  for (const std::string& path : copies) dvRemoveFile(path);
  dvJournalExportEnd(copies);
}

// Completes the undeliverable-mail notices that a killed or failed run left
// in tempDir or TMP. While PELMAR.UND is there, it is the source of the
// notice (the notice was not whole yet, or IMPORT wrote PELMAR.UND for the
// notice itself): it becomes a notice again, and the left notice files go. Without it, a left
// notice holds the only copy of what it tells and is imported again; one that
// IMPORT will not take stays for the next run, which never stops for it
// (row J3).
void completeLeftNotices() {
  const std::string und = dvWorkPath("PELMAR.UND");
  const std::vector<std::string> notices = leftNotices();
  const FileState state = dvQueryFile(und);
  if (state == FileState::kHolds) {
    for (const std::string& notice : notices) dvRemoveFile(notice);
    dvUndeliveredMessages();  // when it fails, PELMAR.UND stays for the next run
    return;
  }
  if (state == FileState::kEmpty) dvRemoveFile(und);
  for (const std::string& notice : notices) {
    if (!madeWithItsFiles(notice)) {
      dvLogError("completeLeftNotices-> notice %s names a file it was not made with; it is removed",
                 notice.c_str());
      dvRemoveFile(notice);
      continue;
    }
    if (namesMissingFile(notice)) {
      dvLogError("completeLeftNotices-> notice %s names a file that is gone; it is removed",
                 notice.c_str());
      dvRemoveFile(notice);
      continue;
    }
    dvStatus s = dvOK;
    {
      // What a notice in TMP attaches lies in tempDir, beside PELMAR.UND.
      TmpForImport tmp(notice, dvConfig.tempDir);
      s = dvImportMessages(notice);
    }
    s = returnUndeliverable(s, notice, IfNoticeFails::kKeepForNextRun);
    if (s == dvOK) dvRemoveFile(notice);
  }
}

// Removes the work files of ours that a killed run left and that no longer
// hold the only copy of any mail: heading exports (the message is still
// queued), the misdirected-message notices and copies (the message is still
// in the mailbox until their last step, and is answered again), and archives
// or directory exports that no left IMPFILE names (the wrapper that names an
// archive is on disk before the archive export takes the message out of its
// queue, so an archive that no IMPFILE names was delivered already). Only
// what the journal names as made by this gateway goes, in tempDir as in TMP
// (which other programs may share); a file that a left IMPFILE, EXPFILE or
// notice names stays for the recovery. So do the archives in which IMPORT
// keeps undeliverable mail for PELMAR.UND ("undeliv" ... ".arc", in tempDir)
// while PELMAR.UND or a notice names them (rows O2, I6 and J5).
void removeLeftTempFiles() {
  std::vector<std::string> naming = {dvWorkPath("IMPFILE"), dvWorkPath("EXPFILE"),
                                     dvWorkPath("PELMAR.UND")};
  for (const std::string& notice : leftNotices()) naming.push_back(notice);
  const std::set<std::string> named = namedBy(naming);
  for (const char* prefix : {"expH", "impB", "expB", "exp"}) {
    for (const std::string& path : ownFiles(prefix))
      if (named.count(std::filesystem::path(path).filename().string()) == 0) dvRemoveFile(path);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dvConfig.tempDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeEc;
    if (!entry.is_regular_file(typeEc) || named.count(name) != 0) continue;
    if (dvKeptArchiveName(name) || name == ".FAILURES.new") dvRemoveFile(entry.path().string());
  }
}

// Whether path can be an archive that dvPutOneMessage named: "exp" and
// digits, a plain file that is there, not empty and in archive form, in
// whatever folder TMP named for the run that wrote it. IMPFILE is read back
// from tempDir; such a file must not make the gateway import or delete a file
// of its choosing.
bool isOwnArchive(const std::string& path) {
  if (!isTempName(std::filesystem::path(path).filename().string(), "exp")) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  return dvInArchiveForm(path);
}

// Removes IMPFILE once no message waits in it, and forgets the outbound
// refusal counts; 0 or 101.
dvStatus removeImpFile(const std::string& impPath) {
  if (!dvUnlinkOrLog(impPath, "dvOutboundRecovery", "imp file")) return dvFAILURE;
  dvClearFailures("out:");
  return dvOK;
}

// Removes the archive and IMPFILE once the message is delivered; 0 or 101.
dvStatus removeDelivered(const std::string& archive, const std::string& impPath) {
  if (!dvUnlinkOrLog(archive, "dvOutboundRecovery", "exp file")) return dvFAILURE;
  // Removed here, after the archive: with the outbound flow off, a left
  // IMPFILE would be imported again by every later run.
  return removeImpFile(impPath);
}

// The wrapper in IMPFILE that IMPORT refused run after run goes to the
// administrator with its archive, the only copy of the message.
dvStatus reportRefusedWrapper(const std::string& archive, const std::string& impPath) {
  dvLogError("dvOutboundRecovery-> IMPORT refused %s in %d runs in a row; it goes to %s",
             impPath.c_str(), dvREFUSALS_TO_ADMIN, dvConfig.adminAddr.c_str());
  const std::vector<std::string> to = valuesIn(impPath, "to");
  const std::vector<std::string> sender = valuesIn(impPath, "original_from");
  dvStatus s = dvReportFilesToAdmin(
      {"IMPORT refused the outbound wrapper of the attached message in " +
           std::to_string(dvREFUSALS_TO_ADMIN) + " runs in a row.",
       "It was addressed to " + (to.empty() ? std::string("nobody") : to.front()) + "."},
      sender.empty() ? std::string() : sender.front(), {archive});
  return s != dvOK ? s : removeDelivered(archive, impPath);
}

}  // namespace

dvStatus dvOutboundRecovery() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvOutboundRecovery()");
  removeKilledExport();  // before anything reads a file of tempDir
  completeLeftNotices();
  removeLeftTempFiles();
  const std::string impPath = dvWorkPath("IMPFILE");
  std::string why;
  FileState state = dvQueryFile(impPath, &why);
  if (state == FileState::kMissing) {  // row O8
    dvClearFailures("out:");
    return dvOK;
  }
  if (state == FileState::kUnknown) {
    dvLogError("dvOutboundRecovery-> Failed to locate impfile: %s: %s", impPath.c_str(),
               why.c_str());
    return dvFAILURE;
  }
  FileStream imp;
  if (!imp.open(impPath, "r")) {
    dvLogError("dvOutboundRecovery-> Failed to open impfile: %s: %s", impPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  std::string archive;
  if (dvGetFileItem(imp.get(), &archive) != dvOK) return dvOK;  // no whole wrapper: row O1
  imp.close();

  state = archive.empty() ? FileState::kMissing : dvQueryFile(archive, &why);
  if (state == FileState::kUnknown) {
    dvLogError("dvOutboundRecovery-> Failed to locate exp file %s: %s", archive.c_str(),
               why.c_str());
    return dvFAILURE;
  }
  if (state == FileState::kHolds && !isOwnArchive(archive)) {
    dvLogError("dvOutboundRecovery-> impfile %s names no archive of this gateway: %s",
               impPath.c_str(), archive.c_str());
    return dvFAILURE;
  }
  if (state != FileState::kHolds) {
    // Nothing to import: the archive export never ran (or left nothing), or
    // IMPORT took the wrapper and the archive was deleted after it (rows O1,
    // O3 and O6).
    if (state == FileState::kEmpty &&
        isTempName(std::filesystem::path(archive).filename().string(), "exp"))
      dvRemoveFile(archive);
    return removeImpFile(impPath);
  }

  // The archive is there: IMPFILE imported (again), then the archive and
  // IMPFILE removed (rows O4, O5; O7: the notice goes out now). A wrapper
  // that IMPORT refused in three runs in a row is not offered again.
  const std::string key = "out:" + archive;
  const bool refusedBefore = dvFailCount(key) >= dvREFUSALS_TO_ADMIN;
  dvStatus s = dvOK;
  if (!refusedBefore) {
    // An archive written under another TMP than this run's lies outside
    // both of IMPORT's folders.
    TmpForImport tmp(impPath, std::filesystem::path(archive).parent_path().string());
    s = dvImportMessages(impPath);
  }
  if (s == dvEXIT_INCOMPLETE &&
      dvCountRefusal(key, "dvOutboundRecovery", "the wrapper of " + archive) < dvREFUSALS_TO_ADMIN)
    return s;
  if (refusedBefore || s == dvEXIT_INCOMPLETE) {
    s = reportRefusedWrapper(archive, impPath);
    if (s != dvOK) return s;
    dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvOutboundRecovery()");
    return dvOK;
  }
  s = returnUndeliverable(s, impPath, IfNoticeFails::kEndRun);
  if (s != dvOK) return s;
  s = removeDelivered(archive, impPath);
  if (s != dvOK) return s;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvOutboundRecovery()");
  return dvOK;
}

namespace {

dvStatus recoverInbound() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvInboundRecovery()");
  // What the mailbox export detached for this message: copies, like EXPFILE
  // itself, removed once the recovery is done with it. What it detached is
  // what the journal says, not what the file item lines of EXPFILE, which a
  // text line could imitate, name.
  // A file that a left notice names stays until the notice is done (the post
  // office knows the copy it carries and stores it no second time).
  const std::set<std::string> noticed = namedBy(leftNotices());
  auto removeCopy = [&noticed](const std::string& path) {
    if (noticed.count(std::filesystem::path(path).filename().string()) != 0) return true;
    return dvRemoveFile(path);
  };
  const std::vector<std::string> detached = dvJournalDetached();
  auto removeDetached = [&detached, &removeCopy] {
    for (const std::string& path : detached)
      if (dvQueryFile(path) != FileState::kMissing) removeCopy(path);
  };
  const std::string expPath = dvWorkPath("EXPFILE");
  std::string why;
  switch (dvQueryFile(expPath, &why)) {
    case FileState::kMissing: removeDetached(); return dvOK;  // rows I5, J2
    case FileState::kUnknown:
      dvLogError("dvInboundRecovery-> Failed to locate expfile: %s: %s", expPath.c_str(),
                 why.c_str());
      return dvFAILURE;
    case FileState::kEmpty:  // row I1
      removeDetached();
      dvRemoveFile(expPath);
      return dvOK;
    case FileState::kHolds: break;
  }
  FileStream exp;
  if (!exp.open(expPath, "r")) {
    dvLogError("dvInboundRecovery-> Failed to open expfile: %s: %s", expPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  std::string name;
  if (dvGetFileItem(exp.get(), &name) != dvOK) {  // no wrapper: the flow truncates EXPFILE (I6)
    removeDetached();
    return dvOK;
  }
  // EXPFILE is only a copy of a wrapper still in the mailbox, and its
  // attachment only a copy of what it carries: whatever is wrong with them,
  // dropping them is safe, and the inbound flow takes the wrapper again (and
  // reports it when it cannot be unpacked). A name that leaves tempDir is
  // never touched.
  auto drop = [&](bool attachmentToo) {
    exp.close();
    if (attachmentToo) removeCopy(dvWorkPath(name));
    removeDetached();
    if (!dvUnlinkOrLog(expPath, "dvInboundRecovery", "exp file")) return dvFAILURE;
    return dvOK;
  };
  if (!dvPlainFileName(name)) return drop(false);  // row I7
  const std::string attachment = dvWorkPath(name);
  // Only a file that the export of this wrapper detached is imported or
  // removed, never a work file or a leftover that happens to bear the name.
  bool detachedHere = false;
  const std::string normal = std::filesystem::path(attachment).lexically_normal().string();
  for (const std::string& path : detached) detachedHere = detachedHere || path == normal;
  if (!detachedHere) return drop(false);  // row I7
  FileState state = dvQueryFile(attachment, &why);
  if (state == FileState::kUnknown) {
    dvLogError("dvInboundRecovery-> Failed to locate attachment %s: %s", attachment.c_str(),
               why.c_str());
    return dvFAILURE;
  }
  // Imported and removed already, or never detached, or no carried message
  // (row I4).
  if (state == FileState::kMissing) return drop(false);
  if (!dvInArchiveForm(attachment)) return drop(true);

  // The attachment imported, then it and EXPFILE removed (rows I2, I3).
  // Read through already; closed before the import, where the run may end.
  exp.close();
  dvStatus s =
      returnUndeliverable(dvImportMessages(attachment), attachment, IfNoticeFails::kEndRun);
  // Refused: the inbound flow counts it when it comes again.
  if (s == dvEXIT_INCOMPLETE) return drop(true);
  if (s != dvOK) return s;
  if (!removeCopy(attachment)) dvLogUnlinkFailure(attachment, "dvInboundRecovery", "attachment");
  removeDetached();  // any further attachment of the wrapper
  if (!dvUnlinkOrLog(expPath, "dvInboundRecovery", "exp file")) return dvFAILURE;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvInboundRecovery()");
  return dvOK;
}

}  // namespace

dvStatus dvInboundRecovery() {
  const dvStatus s = recoverInbound();
  // Both steps are done: the journal keeps only the files of ours that wait
  // (row J7).
  if (s == dvOK) dvJournalCompact();
  return s;
}
