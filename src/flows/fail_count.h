// fail_count - how many runs in a row IMPORT refused a message.
//
// Kept in tempDir/.FAILURES, one "count key" line per message that IMPORT has
// refused and that is still waiting; the file is gone when nothing waits.
// Keys: "in:" and the wrapper's msg#, "out:" and the archive's path, "held:"
// and the digest of a mailbox export that the delete export cannot remove.
//
// Helpers of our own: none writes a trace line, and none ends the process.
#pragma once

#include <string>

// Runs in a row after which a refused message goes to the administrator.
constexpr int dvREFUSALS_TO_ADMIN = 3;

// dvFailCount - the refusals counted for key (0 when none).
int dvFailCount(const std::string& key);

// dvCountFailure - count one more refusal for key; the new count.
int dvCountFailure(const std::string& key);

// dvCountRefusal - count one more refusal for key (IMPORT ended with 1: it
// refused what) with the error line that says so; the new count. Only a
// refusal counts: a status of 75 (the store cannot take it now) never does.
int dvCountRefusal(const std::string& key, const char* caller, const std::string& what);

// dvClearFailure - forget key.
void dvClearFailure(const std::string& key);

// dvClearFailures - forget every key that begins with prefix.
void dvClearFailures(const std::string& prefix);

// dvContentDigest - a digest of the file's bytes in hex ("" when unreadable).
std::string dvContentDigest(const std::string& path);
