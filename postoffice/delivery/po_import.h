// po_import - IMPORT: deliver every message of an interchange file (tagged
// lines, or the archive form that EXPORT writes) into a post office.
//
//   IMPORT post-office-name password post-office-dir @file [NAME/n]
// Everything is one transaction: a bad file changes nothing. Recipients that
// lead nowhere are written as message records to PELMAR.UND beside the file
// (exit code 2) before the rest is committed.
#pragma once

// poImportMain - IMPORT whole over its command line (argv[0] the program's
// name): prints "IMPORT: <error>" on stderr on a failure and returns the
// program's exit code: 0 done, 1 failure (nothing delivered), 2 some
// undeliverable, 3 post-office name, 4 password, 5 post-office path.
int poImportMain(int argc, char** argv);
