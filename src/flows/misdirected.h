// misdirected - answer mail sent to the Dorvan-user directly, and hand the
// administrator what the gateway cannot carry.
#pragma once

#include <string>
#include <vector>

#include "gateway/status.h"

// dvProcessBadMsg - warn the sender, report to the administrator, delete the
// message; 0, 101 or a utility's status.
dvStatus dvProcessBadMsg();

// dvProcessBadMsg - the same; *deleted tells whether the delete export came back
// empty (the message left the mailbox) or with content (it may still be there).
dvStatus dvProcessBadMsg(bool* deleted);

// dvReportToAdmin - send adminAddr a notice whose text is the lines of why and
// the sender's from line, with the message numbered msgNumber attached as the
// read export gives it, then delete that message from the mailbox; never
// answers the sender. 0, 101 or a utility's status; *deleted as above.
dvStatus dvReportToAdmin(const std::vector<std::string>& why, const std::string& sender,
                         bool* deleted);

// dvReportFilesToAdmin - the same notice with copies of files attached in
// place of the read export, for mail that no export can read again; nothing
// is deleted. 0, 101 or a utility's status.
dvStatus dvReportFilesToAdmin(const std::vector<std::string>& why, const std::string& sender,
                              const std::vector<std::string>& files);
