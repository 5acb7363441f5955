// po_store_int - the store's own header, included by its files alone: the
// engine (SQLite), statements, and the helpers that several of them share.
// Nothing outside postoffice/store includes it or <sqlite3.h>.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_store.h"

// One statement, prepared where it runs and, from its second run on, kept
// for the connection (po_store_conn.cpp); reset or finalized on scope exit.
class poStmt {
 public:
  poStmt(poStore* store, const char* sql);
  ~poStmt();
  poStmt(const poStmt&) = delete;
  poStmt& operator=(const poStmt&) = delete;
  poStmt& bind(int i, std::int64_t v);
  poStmt& bind(int i, const std::string& v);
  poStmt& bindBlob(int i, const void* data, std::size_t n);
  int step();  // SQLITE_ROW, SQLITE_DONE, or an error code (error text recorded)
  std::int64_t i64(int col);
  std::string text(int col);
  const void* blob(int col, std::size_t* n);
  bool isNull(int col);

 private:
  poStore* store_;
  sqlite3_stmt* st_ = nullptr;
  sqlite3_stmt** slot_ = nullptr;  // where a prepared one goes back to
};

// ---- connection (po_store_conn.cpp) ----

// poKindOfSqlite - the kind of a failure with SQLite's result code rc (an
// open that failed: the system's error behind it).
poKind poKindOfSqlite(sqlite3* db, int rc);

// poDbFail - record the database's error text with what; returns poFAILED.
int poDbFail(poStore* store, const std::string& what);

// execSql - run statements without results; poOK or poFAILED.
int execSql(poStore* store, const char* sql);

// openDb - open the database of dir with flags (SQLITE_OPEN_CREATE: a new
// one, with small pages) and set the connection up; poOK or poFAILED.
int openDb(poStore* store, const std::string& dir, int flags);

// walOpens - how many WALs this program's connections have opened (a store
// in WAL mode opens its WAL at its first read).
unsigned walOpens();

// mapStoreReads - from now on a database or WAL that this program reads
// many times over is read through a map of the file (the file layer).
void mapStoreReads();

// walHook - notes a connection whose commit filled the WAL (deferred set: a
// connection of poDeferSync, which checkpoints later).
int walHook(void* deferred, sqlite3* db, const char*, int pages);

// checkpoint - after a commit that filled the WAL: copy it into the
// database and start it over; never waits.
void checkpoint(sqlite3* db);

// takeWalFull - whether db's last commit filled the WAL; the note is taken
// (for a program that checkpoints at a time of its own, checkpointNow).
bool takeWalFull(sqlite3* db);

// checkpointNow - checkpoint() whether the WAL is full or not.
void checkpointNow(sqlite3* db);

// makePrivateDir - make dir (and its parents) for a new post office, its
// owner's alone; poOK or poFAILED.
int makePrivateDir(const std::string& dir);

// checkPrivate - refuse a post office that others can read (kind
// openToOthers); the files beside the database made private; poOK or
// poFAILED. dirSt, dbSt: the folder's and the database's status where the
// caller has it already (nullptr: looked up here).
int checkPrivate(const std::string& dir, const struct stat* dirSt = nullptr,
                 const struct stat* dbSt = nullptr);

// ---- keeper (po_store_keeper.cpp) ----

// startKeeper - after the first read of a program's open: when no keeper
// holds the store in dir warm, start one and go on at once (a failure
// leaves the store cold, as before).
void startKeeper(const std::string& dir);

// ---- directory (po_store_dir.cpp) ----

// poOnlyBox - the one box of a kind without a name ("outbox", "hold"); poOK,
// or poFAILED with "the store in DIR has no " + what.
int poOnlyBox(poStore* store, const char* kind, const char* what, poBox* box);

// ---- item files (po_store_items.cpp) ----

std::string itemsDir(const poStore* store);
std::string itemPath(const poStore* store, const std::string& name);
// removeItemFile - true when the file is gone (or was never there).
bool removeItemFile(const poStore* store, const std::string& name);
// sweepItemFiles - at the start of a write: remove the files that no
// committed row names; poOK or poFAILED.
int sweepItemFiles(poStore* store);
// goneNames - the names of files whose rows went; poOK or poFAILED.
int goneNames(poStore* store, std::vector<std::string>* out);
// dropNewFiles - forget the files this transaction made (remove: and remove them).
void dropNewFiles(poStore* store, bool remove);

// digestBytes - an item's SHA-256 from 64 hex characters to the 32 bytes its
// row keeps; digestHex - back again ("" for none).
std::string digestBytes(const std::string& hex);
std::string digestHex(const void* data, std::size_t n);
