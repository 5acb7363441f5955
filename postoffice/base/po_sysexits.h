// po_sysexits - the exit codes after sysexits.h that the post office's
// programs end with (poadmin, podeliver and poadmin submit; EXPORT and
// IMPORT keep their own table 0 to 6 and add exTEMPFAIL).
#pragma once

constexpr int exUSAGE = 64;        // wrong words on the command line
constexpr int exDATAERR = 65;      // a bad name, password, number, address or message
constexpr int exNOINPUT = 66;      // no such post office, box, user or message
constexpr int exNOUSER = 67;       // podeliver: no mailbox for the recipient
constexpr int exUNAVAILABLE = 69;  // submit: messages left in the outbox
constexpr int exCANTCREAT = 73;  // a post office, user or remote exists already, or cannot be made
constexpr int exIOERR = 74;      // the store or a file could not be read or written
constexpr int exTEMPFAIL = 75;   // the store is busy or cannot take it now: try again later
constexpr int exNOPERM = 77;     // permission denied
constexpr int exCONFIG = 78;     // the network map is missing, wrong or incomplete, or a
                                 // post office others can read
