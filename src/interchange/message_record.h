// message_record - message records of the interchange files, and the wrapper.
//
// The readers fill the message fields of dvConfig from a stream they are given;
// the writer writes the wrapper of one queued message from its headings (the
// outbound flow exports them). None of them opens or closes the stream it is
// given.
//
// dvPlainFileName is a helper of our own, without trace lines.
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/run.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/gateway_config.h"
#include "gateway/status.h"

// dvParseOneMessage - read the next message's from, date, Priority (and msg#)
// into dvConfig msgFrom, msgDate, msgPriority (cleared first) and msgNumber;
// it stops at Priority, and at msg# too while the inboundParsing bit is set.
// dvOK, dvEOF when no further message line, dvFAILURE.
dvStatus dvParseOneMessage(std::FILE* stream);

// dvSkiptoItem - read forward past the next line of id; dvOK, dvEOF or dvFAILURE.
dvStatus dvSkiptoItem(std::FILE* stream, std::int16_t id);

// dvGetFileItem - read on to the original_from line and give the file item's
// name in *name; dvOK, or dvFAILURE when there is no original_from line.
// A wrapper without any file item line gives dvOK with an empty name. Every
// from value it passes overwrites dvConfig.fromAddr; the origFromSeen bit
// tells whether it met original_from.
dvStatus dvGetFileItem(std::FILE* stream, std::string* name);

// dvWriteWrapper - write the wrapper of the message whose headings export is
// headingFile over the start of import (from fromAddr, subject subjectString,
// date, Priority and original_from as dvParseOneMessage reads them from the
// headings), naming the archive file *archive (a new temporary name, the
// file not written yet), in one write, cut to its length and synced, its
// folder synced when dvConfig.impDirUnsynced; headingFile is removed once it
// is read. dvOK or
// dvFAILURE (the error lines name dvPutOneMessage, as operators know them).
dvStatus dvWriteWrapper(std::FILE* import, TATentry* entry, const std::string& headingFile,
                        std::string* archive);

// dvCopyFile - copy the whole source, every line whole behind "> " and ending
// in LF; dvOK or dvFAILURE.
dvStatus dvCopyFile(std::FILE* source, std::FILE* destination);

// dvPlainFileName - whether name can stand alone in tempDir: not empty, no '/',
// no '\', no "..". Names that come from a peer must pass it before any use.
bool dvPlainFileName(const std::string& name);
