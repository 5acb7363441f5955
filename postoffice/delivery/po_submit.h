// po_submit - poadmin submit: the foreign outbox handed to the MTA.
#pragma once

#include <string>
#include <vector>

// poSubmit - poadmin submit DIR --bounce ADDR [--sendmail COMMAND]
// [--max-size BYTES]: each outbox message in mail form to the sendmail
// command, and out of the outbox once that command has taken it; poOK, or a
// failure (one line on stderr per message left for a reason other than 75).
int poSubmit(const std::vector<std::string>& args);

// Usage lines for poadmin --help.
extern const char* poSUBMIT_HELP;
