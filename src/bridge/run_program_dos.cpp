// run_program_dos - not built yet.
#include "bridge/run_program.h"
dvStatus dvRunProgram(const std::string&, const std::vector<std::string>&) { return dvSPAWN_FAILED; }
