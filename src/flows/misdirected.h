// misdirected - answer mail sent to the Dorvan-user directly, and hand the
// administrator what the gateway cannot carry.
//
// dvReportToAdmin and dvReportFilesToAdmin are helpers of our own, without
// trace lines. dvProcessBadMsg and dvReportToAdmin can end the process
// through dvBadExit, which skips the destructors of every caller's objects;
// dvReportFilesToAdmin never does.
#pragma once

#include <string>
#include <vector>

#include "gateway/status.h"

// dvProcessBadMsg - warn the sender (fromAddr), report to the administrator,
// delete the message numbered msgNumber. dvNO_MESSAGES when the delete
// export came back empty: the message is gone, and the inbound flow exports
// the next; dvOK when it came back with content (the message may still be in
// the mailbox, and the flow stops); else 101 or a utility's status. Ends the
// process through dvBadExit when the read export comes back empty (with its
// 2), or when the sender's notice is undeliverable and the notice that
// returns it fails.
dvStatus dvProcessBadMsg();

// dvReportToAdmin - send adminAddr a notice whose text is the lines of why and
// the sender's from line, with the message numbered msgNumber attached as the
// read export gives it, then delete that message from the mailbox; never
// answers the sender. Statuses as dvProcessBadMsg; ends the process when the
// read export comes back empty.
dvStatus dvReportToAdmin(const std::vector<std::string>& why, const std::string& sender);

// dvReportFilesToAdmin - the same notice with copies of files attached in
// place of the read export, for mail that no export can read again; nothing
// is deleted. 0, 101 or a utility's status.
dvStatus dvReportFilesToAdmin(const std::vector<std::string>& why, const std::string& sender,
                              const std::vector<std::string>& files);
