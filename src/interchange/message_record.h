// message_record - message records of the interchange files, and the wrapper.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/gateway_config.h"
#include "gateway/status.h"

// dvParseOneMessage - read the next message's from, date, Priority (and msg#)
// into dvConfig; dvOK, dvEOF when no further message line, dvFAILURE.
dvStatus dvParseOneMessage(std::FILE* stream);

// dvSkiptoItem - read forward past the next line of id; dvOK, dvEOF or dvFAILURE.
dvStatus dvSkiptoItem(std::FILE* stream, std::int16_t id);

// dvGetFileItem - read on to the original_from line and give the file item's
// name in *name; dvOK, or dvFAILURE when there is no original_from line.
dvStatus dvGetFileItem(std::FILE* stream, std::string* name);

// dvPutOneMessage - export the next message queued for entry and write its
// wrapper into import; dvOK with expFileName set, the export's status, or dvFAILURE.
dvStatus dvPutOneMessage(std::FILE* import, TATentry* entry);

// dvCopyFile - copy the whole source, every piece behind "> "; dvOK or dvFAILURE.
dvStatus dvCopyFile(std::FILE* source, std::FILE* destination);
