// po_boxes - poadmin's reports on the boxes of a post office and its moves
// of the mail in them: list, show, status, check, queue, move and delete.
// Each takes an open store, writes its report lines to out and returns poOK,
// a sysexits code after its error line (a box or message missing, bad data),
// or another failure of the store for the program to map.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "po_store.h"

// poPlural - "1 message", "2 messages".
std::string poPlural(long long n, const char* one, const char* many);

// poListBox - a line for each message of the box named boxName, then a sum.
int poListBox(poStore* store, const std::string& boxName, std::FILE* out);

// poShowMessage - the heading, envelope and items of message no of boxName
// (number as the command line gave it); with saveDir, the file items are
// written into it. *cantCreate says a failure was in writing them there.
int poShowMessage(poStore* store, const std::string& boxName, std::int64_t no,
                  const std::string& number, const std::string& saveDir, std::FILE* out,
                  bool* cantCreate);

// poBoxStatus - every box with its messages, bytes and oldest message, then
// the held and damaged messages; machine: tab-separated lines instead.
int poBoxStatus(poStore* store, const std::string& dir, bool machine, std::FILE* out);

// poCheckBoxes - read every item of every message against its SHA-256: a
// line for each damaged one, then a sum; exDATAERR when one is damaged.
int poCheckBoxes(poStore* store, const std::string& dir, std::FILE* out);

// poQueue - every message of every box, a line each; a failed hand-over of
// the foreign outbox gets a second line with the MTA's reason.
int poQueue(poStore* store, std::FILE* out);

// poMoveMessage - move message no of boxName into toBox, in one transaction.
int poMoveMessage(poStore* store, const std::string& boxName, std::int64_t no,
                  const std::string& number, const std::string& toBox, std::FILE* out);

// poDeleteOne - delete message no of boxName, in one transaction.
int poDeleteOne(poStore* store, const std::string& boxName, std::int64_t no,
                const std::string& number, std::FILE* out);

// poMoveMany - move into toBox (move) or delete every message of boxName
// (all) or those dated more than days days ago, in one transaction; a line
// each, then one that sums up.
int poMoveMany(poStore* store, const std::string& boxName, bool all, std::int64_t days, bool move,
               const std::string& toBox, std::FILE* out);
