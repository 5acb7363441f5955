// po_entries - poadmin's changes to the directory of a post office: a new
// password for a user or the post office, and the removal of a user or a
// remote post office with its box.
#pragma once

#include <string>

#include "po_store.h"

// poChangePassword - set hash as the password of user name, or of the post
// office itself when name is its name, in one transaction; *what names
// whose it is ("user bob of post office HQ"). poOK; exDATAERR (a remote
// post office), exNOINPUT (no such user), or another failure of the store.
int poChangePassword(poStore* store, const std::string& name, const std::string& hash,
                     std::string* what);

// poRemoveEntry - remove user name (user) or remote post office name with
// its mailbox or queue, in one transaction; with force, the mail in it too
// (*dropped counts it), else a box that holds mail stays (exDATAERR).
// *canonical is the name as the directory spells it. poOK; exNOINPUT (no
// such entry), or another failure of the store.
int poRemoveEntry(poStore* store, const std::string& name, bool user, bool force,
                  std::string* canonical, long long* dropped);
