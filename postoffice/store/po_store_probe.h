// po_store_probe - plain SQL over a store, for tests, fuzzers and
// measurements that look at (or set up) what the store's own functions do
// not show. No program of the post office includes it: outside these, every
// read and write of the store goes through po_store.h.
#pragma once

#include <string>
#include <vector>

#include "po_store.h"

// One row of a result, a NULL as "NULL".
using poProbeRow = std::vector<std::string>;

// poProbe - run sql (one or more statements) on an open store; *rows gets
// the rows of all of them in order. poOK or poFAILED (the error recorded).
int poProbe(poStore* store, const std::string& sql, std::vector<poProbeRow>* rows);

// poProbeFile - the same on the database of the post office in dir, opened
// as it lies (read-only unless write): none of the store's settings, checks
// or upgrades.
int poProbeFile(const std::string& dir, const std::string& sql, bool write,
                std::vector<poProbeRow>* rows);
