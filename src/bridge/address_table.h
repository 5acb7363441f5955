// address_table - the remote post offices on the Dorvan route (TATDATA, tatHead).
//
// dvFindFAN and dvFreeTAT are helpers of our own, without trace lines.
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/run.h).
#pragma once

#include <string>

#include "config/gateway_config.h"
#include "gateway/status.h"

// dvCreateTATF - export the directory and write TATDATA; 0, 101 or EXPORT's status.
dvStatus dvCreateTATF(const std::string& directory);

// dvLoadTAT - rebuild TATDATA and load it into dvConfig.tatHead; 0, 101 or a status.
dvStatus dvLoadTAT();

// dvGetTATentry - the first entry named poName (any case); 0, or 101 with none.
dvStatus dvGetTATentry(const char* poName, TATentry** entry);

// dvGetPOname - what follows the first " at " in address; 0, or 101.
dvStatus dvGetPOname(const std::string& address, std::string* poName);

// dvFreeTAT - free every entry from dvConfig.tatHead on; tatHead is then none.
void dvFreeTAT();

// What an "addr" value of the directory says about the Dorvan route.
enum dvFanKind { dvFAN_NONE, dvFAN_FOUND, dvFAN_BAD };

// dvFindFAN - the FAN of a directory "addr" value: dvFAN_FOUND with *fan set
// (the text after the first ':' that follows "DORVAN", leading blanks and tabs
// dropped), dvFAN_NONE when the value is empty or holds no "DORVAN", dvFAN_BAD
// when no ':' follows it.
dvFanKind dvFindFAN(const std::string& value, std::string* fan);
