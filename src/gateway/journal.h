// journal - the run journal: which files this gateway made, and which files
// a mailbox export detached, so that a later run takes for its own work file
// only what the gateway itself wrote, whatever a peer names its attachments.
//
// The journal is the content of tempDir/RUNLOCK, written only by the run that
// holds the lock on it: one record a line, each written by one write() in
// append mode, so that a killed run leaves every record it wrote whole. It is
// not synced (see the README's design section): after a power loss a lost
// record can only make a file of ours a leftover, never a foreign file ours.
//
//   own PATH           a temporary name handed out: PATH, when it is there,
//                      was created by the gateway or by a utility for it
//   gone PATH          that file was removed by the gateway
//   with NOTICE\tITEM  the notice NOTICE was made with the file item ITEM
//   export             a mailbox export into tempDir is about to start; the
//   had NAME           files of tempDir before it, one line each; and
//   begun              the end of the block (all of it is one write)
//   detached NAME      a file of tempDir that the export detached
//   exported           the export ended and its detached files are listed
//   reset              forget everything before (the journal is compacted)
//
// Helpers of our own: none writes a trace line, none ends the process. Before
// dvJournalOpen (a unit test, the directory export of a failed lock) every
// writer does nothing and every query answers "not ours".
#pragma once

#include <set>
#include <string>
#include <vector>

// dvJournalOpen - read the journal at path (RUNLOCK, locked by this process)
// and keep it open for this run's records; tempDir is where detached files lie.
// true, or false with errno set.
bool dvJournalOpen(const std::string& path, const std::string& tempDir);

// dvJournalOwn - record that the gateway (or a utility for it) creates path;
// false with errno set when the record could not be written.
bool dvJournalOwn(const std::string& path);

// dvJournalGone - record that path, when it was ours, is removed; the record
// is written with the next one, or by dvJournalFlush.
void dvJournalGone(const std::string& path);

// dvJournalFlush - write the records that wait for the next one; called before
// any child starts, so that no child makes a file while the journal calls it ours.
void dvJournalFlush();

// dvJournalWith - record that notice is made with the file item item; false
// with errno set when the record could not be written.
bool dvJournalWith(const std::string& notice, const std::string& item);

// dvJournalExportBegin - record the files of tempDir (before) ahead of a
// mailbox export (false with errno set when it could not be written: the
// export must not run); dvJournalExportEnd - the names it detached, after it
// (false with errno set when that could not be written: the run must stop
// before it makes a file of its own, which the next run would take for one of
// the export's).
bool dvJournalExportBegin(const std::set<std::string>& before);
bool dvJournalExportEnd(const std::vector<std::string>& detachedPaths);

// dvJournalIsOwn - whether path is a file the gateway made (its last record
// says so, and no export detached a file of that name since).
bool dvJournalIsOwn(const std::string& path);

// dvJournalOwnFiles - every path of dvJournalIsOwn, in name order.
std::vector<std::string> dvJournalOwnFiles();

// dvJournalNoticeItems - the file items that notice was made with.
std::set<std::string> dvJournalNoticeItems(const std::string& notice);

// dvJournalKilledExport - whether the last mailbox export began and never
// ended (its gateway died with it); *had gets the files of tempDir before it.
bool dvJournalKilledExport(std::set<std::string>* had);

// dvJournalDetached - the paths in tempDir that the last finished mailbox
// export detached.
std::vector<std::string> dvJournalDetached();

// dvJournalCompact - keep only the records of own files that are still
// there: the export blocks and everything else are forgotten.
void dvJournalCompact();
