// po_store - the mail store of one post office: one SQLite database in the
// post-office directory (WAL, foreign keys on, a busy timeout so that
// concurrent programs wait for each other).
//
// The store holds the post office's name and password hash, the directory
// (local users, remote post offices), and boxes of numbered messages: one
// mailbox per user, one queue per remote post office, the foreign outbox, and
// the hold box for the messages found damaged (po_store_hold.h).
// A message is a row in a box pointing at a body (headings and items) that
// several copies may share; items are stored in chunks so they stream.
// Every caller changes the store inside one poTxn.
//
// An item larger than poFILE_ITEM_OVER is kept as a file of its own in the
// folder poITEMS_DIR beside the database, which its row names: its bytes are
// written once (a database page is written to the WAL and then again into
// the database); rules 1 to 3 below keep it and its row together.
//
// Durability rules (cited by number where each is kept):
//  1. An item file is complete and synced, and its folder synced, before the
//     commit that names it (poItemWriter::finish, poTxn::commit).
//  2. An item file is removed only after the commit that removed its row has
//     taken effect: gone_file keeps its name until then (poTxn::commit; a
//     deferred-sync commit leaves it to a later write).
//  3. A file that no committed row names (a program killed between the file
//     and its commit) is removed at the next write into the store
//     (sweepItemFiles).
//  4. A commit is durable when it returns (synchronous FULL), except under
//     poDeferSync: such a commit counts only once a sync of the WAL that
//     began after it has completed (poGroupCommit::durable).
//  5. A new file's name is durable before anything relies on it: the folder
//     of item files when it is made, the WAL when it is created (the store's
//     file layer), an item file's by rule 1.
//  6. The checkpoint syncs the WAL before it copies it and the database
//     after; closing a connection does not checkpoint, and the WAL is never
//     deleted (checkpoint, configure).
//  7. An output file (an export, PELMAR.UND) is renamed into place only
//     after its sync, and its folder synced after the rename
//     (poOutFile::commitReplace in po_files; a copy the caller reads at once
//     and deletes is not synced: commitCopy).
//  8. An item's row keeps its length and the SHA-256 of its bytes, written
//     in the transaction that writes the bytes (poItemWriter::finish); every
//     reader checks both before the read counts (po_store_items), and a
//     message that fails leaves its box only for the hold box, in one
//     transaction with its notice (poSetAside).
//  9. Writes to the WAL that the store's file layer gathers reach the file
//     in the library's order, before any other call on a file of the store,
//     and a commit's frames within the write of its last page, which fails
//     if they do (po_store_conn).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "po_hash.h"

// The engine's connection and statements, known here only by name: the
// store's own files (po_store_int.h) use them.
struct sqlite3;
struct sqlite3_stmt;

constexpr const char* poDB_NAME = "postoffice.db";
constexpr const char* poITEMS_DIR = "postoffice.items";
constexpr std::size_t poCHUNK = std::size_t{64} * 1024;

// A buffer of n bytes left as the allocator gives them: only the pages that
// are written into are ever touched (a zero-filled 64 KiB buffer costs each
// program 16 page faults, also for an attachment of a few bytes).
class poBuffer {
 public:
  explicit poBuffer(std::size_t n) : data_(new char[n]), size_(n) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};
constexpr std::int64_t poFILE_ITEM_OVER = std::int64_t{64} * 1024;

// A status of the item readers: an item does not match what its row keeps
// of it (its file missing, a link, not a regular file, shorter or longer, or
// its bytes not those of its SHA-256). EXPORT ends with it as its exit code.
constexpr int poDAMAGED = 8;

// The damaged item that a reader found last, and what is wrong with it.
struct poDamage {
  std::int64_t itemId = 0;
  std::string what;  // "file item \"a.bin\": its file postoffice.items/7 is missing"
};

struct poStore {
  sqlite3* db = nullptr;
  std::string dir;
  std::string name;  // the post office's own name
  // The exactly-once records this program wrote: a copy that one input
  // carries twice is not a repeat of an earlier run.
  std::set<std::pair<std::string, std::string>> recorded;
  std::set<std::tuple<std::string, std::string, std::string>> recordedContents;  // with digest
  // Set by poDeferSync: commits leave the WAL unsynced and do not checkpoint.
  bool deferSync = false;
  // The group commit's ticket of this program's last delivery
  // (poGroupCommit::durable); 0 before the first.
  std::uint64_t ticket = 0;
  int walPages = 0;  // the WAL's length after its last commit (poDeferSync)
  // The connection's kept statements by their text, each kept from its
  // second run on (or made ready by poPrepareWrites, ahead of a delivery's
  // lock): a poStmt of the same text takes its one and gives it back
  // (nullptr while taken).
  std::map<std::string, sqlite3_stmt*, std::less<>> prepared;
  std::set<const char*> ranOnce;  // the texts of statements run once, not kept
  // Item files: whether the store keeps them (its version does), the files
  // this transaction made (removed again if it rolls back), and whether it
  // removed rows that named files (removed once it commits).
  bool itemFiles = false;
  std::vector<std::string> newFiles;
  bool filesGone = false;
  poDamage damage;  // set where a reader returns poDAMAGED
  // The items this transaction wrote: their digest was made from the very
  // bytes it holds, and poReadItem reads them back without the check.
  std::set<std::int64_t> ownItems;
  poStore() = default;
  poStore(const poStore&) = delete;
  poStore& operator=(const poStore&) = delete;
  ~poStore();
};

// A write transaction (BEGIN IMMEDIATE); rolled back unless committed.
class poTxn {
 public:
  explicit poTxn(poStore* store) : store_(store) {}
  ~poTxn();
  // begin - start it; immediate takes the write lock at once (a reader
  // passes false for a consistent snapshot); poOK or poFAILED.
  int begin(bool immediate = true);
  int commit();     // poOK or poFAILED
  void rollback();  // end it, changing nothing (also after a failed commit)
 private:
  poStore* store_;
  bool open_ = false;
};

struct poRecipient {
  std::string kind;  // "to", "cc" or "bcc"
  std::string addr;
};

struct poHead {
  std::string from, subject, date, priority, status;
  std::vector<poRecipient> rcpts;
  std::string origin;  // origin text of the body ("" before it is stored: a new one)
};

struct poItem {
  std::int64_t id = 0;
  std::string kind;  // "text" or "file"
  std::string name;  // file items: the attachment's name
  std::int64_t size = 0;
};

struct poMessage {
  std::int64_t id = 0;  // row of the message in its box
  std::int64_t no = 0;  // its number in the box, never reused
  std::int64_t bodyId = 0;
  poHead head;
  std::vector<std::string> envelope;  // the addresses this copy is for
};

struct poBox {
  std::int64_t id = 0;
  std::string kind;  // "mailbox", "queue", "outbox" or "hold"
  std::string name;  // user or remote post office ("" for the outbox)
};

// poCreateStore - make a new post office in dir (created when missing);
// poOK, or poFAILED when one exists there already or the database fails.
int poCreateStore(const std::string& dir, const std::string& name, const std::string& pw);

// poOpenStore - open the post office in dir; poOK, poBAD_PATH when dir holds
// none, poFAILED on a database error.
int poOpenStore(const std::string& dir, poStore* store);

// poDeferSync - for a program that makes its commits durable itself (many
// processes at once, one sync of the WAL for all of them): its commits
// write the WAL without syncing it, and it checkpoints only at its close,
// where the checkpoint syncs the WAL before it copies and the database
// after. A commit is visible to others before it is durable. poOK or poFAILED.
int poDeferSync(poStore* store);

// Group commit, for deliveries into one store by many programs at once
// (podeliver), each with poDeferSync. A delivery takes the delivery lock
// (podeliver.lock in the store's directory) before its transaction,
// commits, and calls durable(): that frees the lock and returns once a sync
// of the WAL that began after its commit has completed. One sync answers
// for every delivery that committed before it began.
struct poGroupShared;
class poGroupCommit {
 public:
  poGroupCommit() = default;
  poGroupCommit(const poGroupCommit&) = delete;
  poGroupCommit& operator=(const poGroupCommit&) = delete;
  ~poGroupCommit();
  // lock - open the lock of store's directory and wait for it; poOK or poFAILED.
  int lock(poStore* store);
  // durable - after this program's commit, or after it read what an
  // earlier delivery committed: free the lock, and return once that is
  // durable; poOK or poFAILED.
  int durable();

 private:
  poStore* store_ = nullptr;
  std::string dir_;
  int fd_ = -1;
  poGroupShared* shared_ = nullptr;
};

// poCheckpointIfFull - after a delivery into a poDeferSync store: the
// checkpoint that its close would make, once a commit has filled the WAL.
// Of the deliveries that found it full, one at a time copies it while the
// others deliver; a WAL that could not start over meanwhile is started over
// under the delivery lock once it is four times as long.
void poCheckpointIfFull(poStore* store);

// poPrepareWrites - make the statements that storing one message uses
// (body, items, the message in its box, the records) ready in advance, so
// that a program that waits for others before it writes does not prepare
// them while they wait for it. poOK or poFAILED.
int poPrepareWrites(poStore* store);

// poVerifyPoPassword - poOK when pw is the post office's password,
// poBAD_PASSWORD (no error recorded) when it is not, poFAILED on a database
// error. A stored hash of an older form is rewritten in the current one.
int poVerifyPoPassword(poStore* store, const std::string& pw);

// poVerifyUserPassword - the same for the local user of that spelling whose
// stored hash poFindUser gave.
int poVerifyUserPassword(poStore* store, const std::string& user, const std::string& hash,
                         const std::string& pw);

// poSetPoPasswordHash / poSetUserPasswordHash - store a new password hash
// (poHashPassword) for the post office or the local user of that spelling;
// poOK or poFAILED.
int poSetPoPasswordHash(poStore* store, const std::string& hash);
int poSetUserPasswordHash(poStore* store, const std::string& user, const std::string& hash);

// poAddUser - add a local user with its mailbox; poOK or poFAILED.
int poAddUser(poStore* store, const std::string& name, const std::string& pw);

// poAddRemote - add a remote post office with its queue; poOK or poFAILED.
int poAddRemote(poStore* store, const std::string& name, const std::string& addr,
                const std::string& cmts, const std::string& locn);

// poFindUser - look up a local user (name without regard to case); true when
// found, with its spelling, password hash and mailbox.
bool poFindUser(poStore* store, const std::string& name, std::string* canonical,
                std::string* pwHash, poBox* box);

// poFindRemote - look up a remote post office; true when found, with its
// spelling and queue.
bool poFindRemote(poStore* store, const std::string& name, std::string* canonical, poBox* box);

// poFirstTextLine - the first line (without its line end, cut at about
// 4 KiB) of the first text item of a body, "" when it has none; poOK or
// poFAILED. The line that says whom a wrapper or notice is from.
int poFirstTextLine(poStore* store, std::int64_t bodyId, std::string* line);

// poOutbox - the foreign outbox; poOK or poFAILED.
int poOutbox(poStore* store, poBox* box);

// poFindBox - a box named "USER", "mailbox:USER", "queue:PO", "outbox" or
// "hold" (the hold box, unless a user has that name; "hold:" always);
// poOK, poBAD_MAILBOX when there is none.
int poFindBox(poStore* store, const std::string& boxName, poBox* box);

struct poRemote {
  std::string name, addr, cmts, locn;
};
// poListRemotes - the remote post offices in name order; poOK or poFAILED.
int poListRemotes(poStore* store, std::vector<poRemote>* out);
// poListUsers - the local users in name order; poOK or poFAILED.
int poListUsers(poStore* store, std::vector<std::string>* out);

// poRemoveBox - remove a mailbox or queue that holds no message, with its
// entry in the directory (its user or remote post office); poOK or poFAILED.
int poRemoveBox(poStore* store, const poBox& box);

// poNewBody - store headings as a new body; it keeps head.origin when set,
// else it gets a new origin of this store (poBodyOrigin tells it); poOK or
// poFAILED.
int poNewBody(poStore* store, const poHead& head, std::int64_t* bodyId);

// Writes one item of a body in chunks, or into its file once it is larger
// than poFILE_ITEM_OVER (inside a poTxn), so that memory stays flat.
class poItemWriter {
 public:
  poItemWriter() = default;
  poItemWriter(const poItemWriter&) = delete;
  poItemWriter& operator=(const poItemWriter&) = delete;
  ~poItemWriter();
  // begin - add item number seq of kind ("text"/"file") to the body; poOK or poFAILED.
  int begin(poStore* store, std::int64_t bodyId, int seq, const std::string& kind,
            const std::string& name);
  int write(const char* data, std::size_t n);  // poOK or poFAILED
  // copyFrom - append up to want bytes (want < 0: all) of the file fd from
  // offset from on, without moving fd's own offset; *copied gets how many
  // (fewer at its end); poOK, or poFAILED ("cannot read " + what on a read
  // error).
  int copyFrom(int fd, std::int64_t from, std::int64_t want, const std::string& what,
               std::int64_t* copied);
  int finish();  // poOK or poFAILED; the row gets the item's length and SHA-256
  // sha256 - the digest of what was written since begin, as 64 hex characters.
  std::string sha256() const;
  // alsoInto - every byte that goes into the item's digest from now on goes
  // into *h too (one read of the stored bytes for two digests); begin ends it.
  void alsoInto(poSha256* h) { also_ = h; }

 private:
  int flush();
  void hash(const char* data, std::size_t n);
  int toFile();
  int writeOut(const char* data, std::size_t n);
  void closeFile();
  poStore* store_ = nullptr;
  std::int64_t itemId_ = 0;
  std::int64_t size_ = 0;
  int chunkSeq_ = 0;
  std::string buf_;
  int fd_ = -1;               // the item's file once it has one
  poSha256 sha_;              // of every byte written so far
  poSha256* also_ = nullptr;  // alsoInto
};

// poItems - the items of a body in order; poOK or poFAILED.
// Every reader below checks the item against its row: a file item's file is
// opened without waiting and never through a link, and must be a regular
// file of the item's length; the bytes read must give the item's SHA-256
// (an item that has none, one whose file was damaged before its store kept
// digests, is checked by its length alone). A damage found gives poDAMAGED,
// with store->damage set; the bytes already handed on are the caller's to
// throw away.
int poItems(poStore* store, std::int64_t bodyId, std::vector<poItem>* out);

// poReadItem - hand the bytes of an item to sink chunk by chunk; poOK,
// poFAILED, or the first non-zero result of sink.
int poReadItem(poStore* store, std::int64_t itemId,
               const std::function<int(const char*, std::size_t)>& sink);

// poCopyItem - write the bytes of an item to out (flushed first, left at the
// end of what was written); an item kept as a file is copied by the kernel
// where it can. poOK, or poFAILED with "cannot write " + what.
int poCopyItem(poStore* store, std::int64_t itemId, std::FILE* out, const std::string& what);

// poCopyItemInto - append the bytes of an item of store src to w (file to
// file in the kernel where it can); poOK, poFAILED, or what w returns.
int poCopyItemInto(poStore* src, std::int64_t itemId, poItemWriter* w);

// Reads one item from its start, piece by piece (for streams that pull).
class poItemReader {
 public:
  poItemReader() = default;
  poItemReader(const poItemReader&) = delete;
  poItemReader& operator=(const poItemReader&) = delete;
  ~poItemReader();
  int open(poStore* store, std::int64_t itemId);  // poOK, poDAMAGED or poFAILED
  // read - up to len bytes into out; *got = 0 at the end; poOK, poDAMAGED
  // (at the end, when what was read does not match the item's row) or poFAILED.
  int read(char* out, std::size_t len, std::size_t* got);
  int rewind();  // back to the start; poOK or poFAILED
 private:
  int atEnd();
  int lastBytes(std::size_t* got);
  poStore* store_ = nullptr;
  std::int64_t itemId_ = 0;
  int fd_ = -1;
  std::int64_t nextSeq_ = 0;
  std::string buf_;
  std::size_t off_ = 0;
  // The check at the end: the length and digest its row keeps, and those of
  // what was read.
  std::int64_t size_ = 0;
  std::string digest_;
  poSha256 sha_;
  std::int64_t got_ = 0;
  bool ended_ = false;
};

// poGetHead - the headings of a body; poOK or poFAILED.
int poGetHead(poStore* store, std::int64_t bodyId, poHead* head);

// poListMessages - the messages of a box in number order, at most limit
// (0: all), with headings and envelope; poOK or poFAILED.
int poListMessages(poStore* store, std::int64_t boxId, std::int64_t limit,
                   std::vector<poMessage>* out);

// poGetMessage - message number no of a box; poOK with *found set, or poFAILED.
int poGetMessage(poStore* store, std::int64_t boxId, std::int64_t no, poMessage* msg, bool* found);

// poPutMessage - place a body into a box under the box's next number with its
// envelope; poOK or poFAILED.
int poPutMessage(poStore* store, std::int64_t boxId, std::int64_t bodyId,
                 const std::vector<std::string>& envelope, std::int64_t* no);

// poDeleteMessage - remove a message from its box (its body goes with the
// last copy); poOK or poFAILED.
int poDeleteMessage(poStore* store, std::int64_t messageId);

// poDropBodyIfUnused - remove a body that no message uses; poOK or poFAILED.
int poDropBodyIfUnused(poStore* store, std::int64_t bodyId);

// poMessageGone - whether the message of that row is no longer in its box;
// poOK or poFAILED.
int poMessageGone(poStore* store, std::int64_t messageId, bool* gone);

// ---- hand-overs of the foreign outbox to the MTA ----
//
// For a message of the foreign outbox whose last hand-over failed: when,
// the MTA's reason, and for how many runs in a row it was refused as too
// large. The record goes with its message (moved or deleted).

struct poHandOver {
  std::int64_t at = 0;        // Unix seconds of the last failed hand-over
  std::string reason;         // the MTA's words, or what went wrong
  std::int64_t tooLarge = 0;  // runs in a row that refused it as too large
};

// poGetHandOver - the record of message messageId; poOK with *found set, or
// poFAILED.
int poGetHandOver(poStore* store, std::int64_t messageId, poHandOver* h, bool* found);

// poSetHandOver - keep h as the record of message messageId (in place of
// the one before); poOK or poFAILED.
int poSetHandOver(poStore* store, std::int64_t messageId, const poHandOver& h);

// ---- identity and exactly-once records ----
//
// Every body has an origin: the random id of the store where it entered the
// mail system, a number from that store's counter, and a random part of
// its own, made with the body from the kernel's random source (a restored
// copy of a store counts its numbers again, and anyone can count on: the
// random part is what no one else holds). Copies of a message (archive,
// relay) keep it; a body made before origins had a random part keeps its
// "STOREID.N". A record (key, box, digest) says that a message of that
// identity and those contents (poBodyDigest in delivery) was taken into
// that box; a copy that comes again with the same contents is not stored a
// second time, one with other contents is (and the administrator is told).
// Records live for the keep time.

constexpr std::size_t poORIGIN_RANDOM_BYTES = 16;

struct poOrigin {
  std::string store;  // 32 lowercase hex characters
  std::int64_t no = 0;
  std::string random;  // 32 lowercase hex characters; "" in the older form
};

// poOriginText - "STOREID.N.RANDOM" ("STOREID.N" for one of the older form).
std::string poOriginText(const poOrigin& o);

// poParseOrigin - read "STOREID.N.RANDOM" or the older "STOREID.N"; true
// when text is one of them.
bool poParseOrigin(const std::string& text, poOrigin* o);

// poStoreId - the store's random id; poOK or poFAILED.
int poStoreId(poStore* store, std::string* id);

// poNewOrigin - the next origin of this store (inside a poTxn); poOK or poFAILED.
int poNewOrigin(poStore* store, poOrigin* o);

// poBodyOrigin - the origin text of a body; poOK or poFAILED.
int poBodyOrigin(poStore* store, std::int64_t bodyId, std::string* origin);

// The digest of a body's contents (poBodyDigest in delivery), in its order:
// poDigestHeadings with the number of items, then for each item in order
// poDigestItem and the item's bytes. A reader that stores a body can make
// it while it stores the items, from the same bytes.
void poDigestHeadings(poSha256* h, const poHead& head, std::size_t items);
void poDigestItem(poSha256* h, const std::string& kind, const std::string& name, std::int64_t size);

// poBoxKey - the name of a box in the records: "mailbox:USER", "queue:PO",
// "outbox", "hold" (a copy in the foreign outbox is recorded per address:
// "outbox:" + the address, see poDeliver).
std::string poBoxKey(const poBox& box);

// poSeenBefore - whether (key, box) was recorded by an earlier program run,
// whatever the contents; poOK or poFAILED.
int poSeenBefore(poStore* store, const std::string& key, const std::string& box, bool* seen);

// What the records say of a copy that comes into a box.
enum class poSeen {
  kNew,     // no record of its identity there (or only this program's own of the same contents)
  kRepeat,  // its identity with the same contents, or a record older than digests
  kOther,   // its identity only with other contents: two different messages
};

// poCheckSeen - what the records say of a copy of identity key and contents
// digest coming into box; poOK or poFAILED.
int poCheckSeen(poStore* store, const std::string& key, const std::string& box,
                const std::string& digest, poSeen* seen);

// poRecordSeen - record (key, box, digest) now (inside the caller's poTxn,
// with the message it stands for); poOK or poFAILED.
int poRecordSeen(poStore* store, const std::string& key, const std::string& box,
                 const std::string& digest = "");

// poCountSeen - how many records the store holds; poOK or poFAILED.
int poCountSeen(poStore* store, std::int64_t* n);

// poExpireSeen - remove the records older than the keep time; poOK or poFAILED.
int poExpireSeen(poStore* store);
// poExpireSeenAt - the same as seen at time now (Unix seconds).
int poExpireSeenAt(poStore* store, std::int64_t now);

constexpr std::int64_t poDEFAULT_KEEP_DAYS = 30;

// poKeepDays / poSetKeepDays - how many days records are kept (1 or more);
// poOK or poFAILED.
int poKeepDays(poStore* store, std::int64_t* days);
int poSetKeepDays(poStore* store, std::int64_t days);

// poAdministrator / poSetAdministrator - the local user who is told of what
// needs a person (two different messages with one identity); "" when none
// is named. Setting one that is no local user gives poBAD_MAILBOX.
int poAdministrator(poStore* store, std::string* user);
int poSetAdministrator(poStore* store, const std::string& user);
