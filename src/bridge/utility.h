// utility - EXPORT in its five modes, and IMPORT.
//
// dvTakesMessageNumber, runExport, dvInArchiveForm, dvKeptArchiveName and
// TmpForImport are helpers of our own, without trace lines.
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/run.h).
#pragma once

#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "gateway/status.h"

enum dvExtractMode : int {
  dvEXTRACT_HEADINGS = 1,
  dvEXTRACT_ARCHIVE = 2,
  dvEXTRACT_MAILBOX = 3,
  dvEXTRACT_DELETE = 4,
  dvEXTRACT_READ = 5,
};

// Longest switch ("DELETE/n", "READ/n") and longest file argument ("@" + path).
constexpr std::size_t dvMAX_SWITCH = 15;
constexpr std::size_t dvMAX_FILE_ARG = 127;

// dvExtractMessage - run EXPORT into file in mode; 0 the file holds something,
// 2 it came back empty (deleted), 101 it is missing, else EXPORT's status.
// The headings and archive modes export entry's queue with the post office's
// password; the others the Dorvan-user's mailbox with its own. The delete and
// read modes take the message number from dvConfig.msgNumber (refused with
// 101 unless dvTakesMessageNumber).
dvStatus dvExtractMessage(const std::string& file, TATentry* entry, int mode);

// dvImportMessages - run IMPORT on file; IMPORT's status (2: some undeliverable).
dvStatus dvImportMessages(const std::string& file);

// dvTakesMessageNumber - whether number (a msg# as EXPORT wrote it) can go
// into the DELETE/n and READ/n switches: letters and digits that fit the slot.
bool dvTakesMessageNumber(const std::string& number);

// One start of EXPORT, as every mode of dvExtractMessage and the directory
// export of the address table make it.
struct ExportCall {
  const char* caller;                 // the function that the detail lines name
  std::string mailbox;                // the mailbox (or post office) it exports
  std::string password;               // its password; the detail line shows "********"
  std::string databaseDir;            // the post office's folder
  std::string file;                   // the export file; EXPORT is given "@" and the path
  std::vector<std::string> switches;  // in order; a detail line each, empty ones too
};

// runExport - the argument vector of call, its detail lines ("<caller>->
// Spawning EXPORT" and one line a slot), and the run of EXPORT; dvOK, or
// EXPORT's status as dvRunProgram gives it. When an argument holds a blank
// or a tab, nothing is written or started: dvFAILURE with *badArgument set to
// its index (1 the mailbox, 2 the password, 3 the folder, 4 the file, 5 and
// up the switches), which is 0 otherwise. The caller writes the error lines.
// A helper of our own: it writes no trace line.
dvStatus runExport(const ExportCall& call, std::size_t* badArgument);

// dvInArchiveForm - whether the file begins with the line "archive: 1" that
// EXPORT's FORMAT/ARCHIVE writes first.
bool dvInArchiveForm(const std::string& path);

// dvKeptArchiveName - whether name is one under which IMPORT keeps an
// undeliverable message for PELMAR.UND: "undeliv", anything, ".arc".
bool dvKeptArchiveName(const std::string& name);

// TmpForImport - TMP for the length of one IMPORT. IMPORT takes file items
// only from its import file's folder or from the folder TMP names; when
// folder, where the file items lie, is neither, TMP names it until the
// object goes. An empty folder changes nothing.
class TmpForImport {
 public:
  TmpForImport(const std::string& importFile, const std::string& folder);
  ~TmpForImport();
  TmpForImport(const TmpForImport&) = delete;
  TmpForImport& operator=(const TmpForImport&) = delete;

 private:
  std::string saved_;
  bool hadTmp_ = false;
  bool set_ = false;
};
