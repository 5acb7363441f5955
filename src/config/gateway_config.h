// gateway_config - GatewayConfig, the one run-wide record, and TATentry.
//
// dvConfig lives from program start to exit; every module reads and writes it
// directly. Texts are std::string: configured texts are held to 127
// characters by dvInitialize, values read from interchange files are kept whole.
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
  outboundEnabled = 1,  // processOutbound is yes
  inboundEnabled = 2,   // processInbound is yes
  logCloseAtExit = 4,   // dvBadExit closes the log
  inboundParsing = 8,   // dvParseOneMessage stops at the msg# line
  origFromSeen = 16,    // dvGetFileItem met the original_from line
};

struct GatewayConfig {
  std::string tempDir;
  std::string pmdataDir;
  std::string expFileName;
  TATentry* tatHead = nullptr;
  std::string locPOname;
  std::string localPostOfficePassword;
  std::string dorvanUserName;
  std::string dorvanUserPassword;
  std::string exportPgmLoc;
  std::string importPgmLoc;
  std::string adminAddr;
  std::string fromAddr;
  std::string subjectString;
  std::string msgNumber;
  std::string msgFrom;
  std::string msgDate;
  std::string msgPriority;
  std::string logFileName;
  std::FILE* logStream = nullptr;
  std::int8_t logLevel = 0;
  std::uint8_t flags = 0;
};

extern GatewayConfig dvConfig;

// dvFlagSet - whether the flag bit is set in dvConfig.flags.
inline bool dvFlagSet(GatewayFlag flag) { return (dvConfig.flags & flag) != 0; }

// dvWorkPath - tempDir, the separator and a name (IMPFILE, EXPFILE, TATDATA...).
std::string dvWorkPath(const std::string& name);
