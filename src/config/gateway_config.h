// gateway_config - GatewayConfig, the one run-wide record, and TATentry.
//
// dvConfig lives from program start to exit; every module reads and writes it
// directly. Texts are std::string: configured texts are held to 127
// characters by dvInitialize, values read from interchange files are kept whole.
//
// Some fields are settings, fixed once dvInitialize returns; others carry a
// value from one function to the next without any argument showing it. Each
// field says who writes it and who reads it; "the run" is main's sequence.
//
// dvWorkPath and dvFlagSet are helpers of our own, without trace lines; they
// never end the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One remote post office of the address table.
struct TATentry {
  TATentry* next = nullptr;
  std::string name;  // the post office's name in the directory
  std::string addr;  // its foreign address (FAN)
};

// Bits of GatewayConfig::flags.
enum GatewayFlag : std::uint8_t {
  // Set by dvInitialize when processOutbound is yes; read by main, which runs
  // dvOutboundMessages only then.
  outboundEnabled = 1,
  // Set by dvInitialize when processInbound is yes; read by main, which runs
  // dvInboundMessages only then.
  inboundEnabled = 2,
  // Set by dvInitialize once the passwords are taken, cleared by it when a
  // log file cannot be opened; read by dvBadExit, which closes the log only
  // while it is set.
  logCloseAtExit = 4,
  // An argument of dvParseOneMessage: dvInboundMessages sets it around its
  // parse of a mailbox export and clears it after. The parse always stops at
  // the Priority line; while the bit is set, at the msg# line too.
  inboundParsing = 8,
  // A result of dvGetFileItem, which clears it on entry and sets it when it
  // meets the original_from line; its status says the same (dvOK only then).
  // Nothing else reads it.
  origFromSeen = 16,
};

struct GatewayConfig {
  // Setting (tempDir), written by dvInitialize, checked not empty by
  // checkTempDir. Read by dvWorkPath (every work file: IMPFILE, EXPFILE,
  // TATDATA, RUNLOCK, PELMAR.UND, .FAILURES), by dvCreateTempFile when TMP
  // names no folder, and by the flows that list or sweep the folder.
  std::string tempDir;
  // Setting (pmdataDir), written by dvInitialize. Read by dvLoadTAT (the
  // directory export) and by every EXPORT and IMPORT start as its database
  // folder.
  std::string pmdataDir;
  // A result of dvPutOneMessage: the archive it exported, set only when it
  // returns dvOK. Read by the outbound flow, which counts a refusal under it
  // and deletes the archive once IMPORT took the wrapper. Stale otherwise.
  std::string expFileName;
  // Set by the outbound flow when it created IMPFILE, whose directory entry
  // is not yet on disk; dvPutOneMessage syncs tempDir and clears it before
  // its first archive export, so a run that carries nothing syncs nothing.
  bool impDirUnsynced = false;
  // The length of IMPFILE as the outbound flow last left it (-1: not known,
  // dvPutOneMessage then asks the file): each wrapper is written over the
  // last one in place and cut only where the last one was longer.
  long impFileLength = -1;
  // The address table: built by dvLoadTAT, freed by dvFreeTAT (dvCleanup).
  // Read by dvOutboundMessages (one queue per entry) and dvGetTATentry.
  TATentry* tatHead = nullptr;
  // Setting (locPOname), written by dvInitialize. Read by the directory
  // export and by IMPORT as the mailbox name they start with.
  std::string locPOname;
  // The first argument, written by dvInitialize. Read by the directory,
  // headings and archive exports and by IMPORT; never logged.
  std::string localPostOfficePassword;
  // Setting (dorvanUserName), written by dvInitialize. Read by the mailbox,
  // delete and read exports as their mailbox, and by the misdirected-mail
  // notices as the from of the administrator's copy.
  std::string dorvanUserName;
  // The second argument, written by dvInitialize. Read by the mailbox, delete
  // and read exports; never logged.
  std::string dorvanUserPassword;
  // Setting (exportPgmLoc), written by dvInitialize; read by every EXPORT start.
  std::string exportPgmLoc;
  // Setting (importPgmLoc), written by dvInitialize; read by dvImportMessages.
  std::string importPgmLoc;
  // Setting (adminAddr), written by dvInitialize. Read by the notices: from of
  // the undeliverable-mail notice (and its to when it names no sender), from
  // and to of the misdirected-mail notices, to of the administrator's reports.
  std::string adminAddr;
  // Setting (fromAddr), written by dvInitialize, then the last sender seen:
  // dvGetFileItem overwrites it with every from line it passes (in the
  // recoveries' IMPFILE and EXPFILE too), and dvInboundMessages with the from
  // that dvParseOneMessage read. Read by dvPutOneMessage as the from of every
  // wrapper (the configured value, unless a recovery read a from before the
  // outbound flow), and in the inbound flow as the sender whom the
  // misdirected-mail notice answers and whom the administrator's reports name.
  std::string fromAddr;
  // Setting (subjectString), written by dvInitialize; read by dvPutOneMessage
  // as the subject of every wrapper.
  std::string subjectString;
  // An argument of the delete and read exports (dvExtractMessage in
  // dvEXTRACT_DELETE and dvEXTRACT_READ modes), which put it into their
  // switch. Written by dvParseOneMessage from the msg# line; cleared by
  // dvInboundMessages before each parse, so a message without msg# never
  // takes the last one's. Read by the inbound flow as the message's number:
  // the key of its refusal count and the name in its log lines.
  std::string msgNumber;
  // Written by dvParseOneMessage from the from line (cleared before each
  // parse by dvInboundMessages). Read by dvPutOneMessage as the wrapper's
  // original_from, and by dvInboundMessages as the sender of a mailbox export.
  std::string msgFrom;
  // Written by dvParseOneMessage from the date line, and by
  // dvUndeliveredMessages from the undeliverable file's. Read by
  // dvPutOneMessage as the wrapper's date, and by dvUndeliveredMessages as the
  // notice's: without a date in the undeliverable file, that of the message
  // parsed last.
  std::string msgDate;
  // Like msgDate, for the Priority line; dvParseOneMessage clears it first.
  std::string msgPriority;
  // Setting (logFileName), written by dvInitialize ("stderr" or a path).
  // Read by the log's report that its file cannot be written.
  std::string logFileName;
  // The log: opened by dvInitialize for each logFileName line, standard error
  // before that (dvLogLine sets it when it finds none). Written to by
  // dvLogLine and dvLogError, handed by dvStartProgram to each child as its
  // standard error, closed by dvCleanup and by dvBadExit.
  std::FILE* logStream = nullptr;
  // Setting (logLevel), written by dvInitialize (its low 8 bits); read by
  // dvLogLine, which writes a line only when its level is at most this.
  std::int8_t logLevel = 0;
  // The GatewayFlag bits; each says who sets and reads it.
  std::uint8_t flags = 0;
};

extern GatewayConfig dvConfig;

// dvFlagSet - whether the flag bit is set in dvConfig.flags.
inline bool dvFlagSet(GatewayFlag flag) { return (dvConfig.flags & flag) != 0; }

// dvWorkPath - tempDir, the separator and a name (IMPFILE, EXPFILE, TATDATA...).
std::string dvWorkPath(const std::string& name);
