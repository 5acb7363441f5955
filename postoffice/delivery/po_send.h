// po_send - poadmin send: a message composed of a heading, text lines and
// files, sent as a local user and delivered in one transaction.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "po_store.h"

// poSendMessage - send head (its recipients, subject and priority set) as
// local user `user` of store: its from and date are set here; lines (when
// haveLines) is the first text item, then each of items (kind "text" or
// "file", path) an item. poOK with *copies delivered; exNOINPUT (no such
// user or file), exNOPERM (a file not readable), exDATAERR (an address
// undeliverable, a path that names no file: nothing sent), or another
// failure of the store.
int poSendMessage(poStore* store, const std::string& user, poHead* head, const std::string& lines,
                  bool haveLines, const std::vector<std::pair<std::string, std::string>>& items,
                  int* copies);
