// run_program - start a utility and wait for it, in the DOS or the OS/2 form.
//
// The two deliverables differ only here: PMDORVAN links run_program_dos.cpp,
// PMDORVN2 links run_program_os2.cpp; each defines dvRunProgram. The choice of
// program file, the two command-line builders and the start itself are shared.
//
// Only dvRunProgram writes trace lines; dvProgramFile, dvRunProgramFile,
// dvDosCommandTail, dvOs2ArgString, dvSplitWords, dvStartProgram and
// dvStartArguments are helpers of our own.
// None of these functions ends the process: each returns, and the run ends
// only in main or in a flow that calls dvBadExit (gateway/run.h).
#pragma once

#include <string>
#include <vector>

#include "gateway/status.h"

// Longest DOS command tail before its carriage return.
constexpr std::size_t dvMAX_COMMAND_TAIL = 125;

// Kind of end in the high byte of a status from a child ended by a signal.
constexpr int dvEND_BY_SIGNAL = 2;

// dvRunProgram - start path with arguments (element 0 is the path) and wait;
// -1 when it cannot be started, else the exit status (signal: 256 and up).
dvStatus dvRunProgram(const std::string& path, const std::vector<std::string>& arguments);

// dvProgramFile - path when its last component holds '.', else path + ".com"
// when that file exists, else path + ".exe"; returns the program file's name.
std::string dvProgramFile(const std::string& path);

// dvRunProgramFile - dvProgramFile(path), looked up once per run: a choice
// whose file exists is kept for the run, one that does not is looked up
// again next time; *exists says whether the file exists. Returns the file.
std::string dvRunProgramFile(const std::string& path, bool* exists);

// dvDosCommandTail - a blank, the arguments after element 0 joined by blanks,
// a carriage return; dvOK with *tail set, or -1 when over 125 characters.
dvStatus dvDosCommandTail(const std::vector<std::string>& arguments, std::string* tail);

// dosTailLength - the length of the DOS command tail before its carriage
// return (a blank and the arguments after element 0 joined by blanks).
std::size_t dosTailLength(const std::vector<std::string>& arguments);

// dvOs2ArgString - element 0, a zero byte, the other arguments joined by
// blanks, two zero bytes; returns that string.
std::string dvOs2ArgString(const std::vector<std::string>& arguments);

// dvSplitWords - the words of a command line split at blanks and tabs (empty
// slots vanish); returns them in order.
std::vector<std::string> dvSplitWords(const std::string& line);

// dvCommandWords - the words a child reads from the command line of
// arguments (dvSplitWords of the arguments after element 0 joined by
// blanks), taken from the arguments without building that line.
std::vector<std::string> dvCommandWords(const std::vector<std::string>& arguments);

// dvStartProgram - posix_spawn file with argv file and words, wait for it;
// -1 when file is not an executable regular file or cannot be started (an
// error line names the file and why),
// else the exit code, or (dvEND_BY_SIGNAL << 8) | signal. A file is checked
// once per run; a later start of it that fails is refused by posix_spawn. The child gets
// standard input and output, as its standard error the log file when the log
// is a file (else the gateway's own), the descriptor of setChildLock as its
// descriptor 3, and nothing else.
dvStatus dvStartProgram(const std::string& file, const std::vector<std::string>& words);

// dvStartArguments - dvStartProgram(file, dvCommandWords(arguments)), the
// words taken from arguments in place when none of them holds a blank.
dvStatus dvStartArguments(const std::string& file, const std::vector<std::string>& arguments);
// setChildLock - hand fd (the run lock) to every child started from now on,
// so that a utility that outlives a killed gateway still holds the lock;
// -1 hands none. Returns nothing; a helper of our own, without trace lines.
void setChildLock(int fd);
