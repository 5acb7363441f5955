// run_program - start a utility and wait for it, in the DOS or the OS/2 form.
//
// The two deliverables differ only here: PMDORVAN links run_program_dos.cpp,
// PMDORVN2 links run_program_os2.cpp; each defines dvRunProgram.
#pragma once

#include <string>
#include <vector>

#include "gateway/status.h"

// dvRunProgram - start path with arguments (element 0 is the path) and wait;
// -1 when it cannot be started, else the exit status (signal: 256 and up).
dvStatus dvRunProgram(const std::string& path, const std::vector<std::string>& arguments);
