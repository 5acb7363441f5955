// run - not built yet.
#include <cstdlib>
#include "gateway/run.h"
dvStatus dvCheckArgs(int, char**) { return dvOK; }
void dvBadExit(dvStatus s) { std::exit(dvExitCode(s)); }
dvStatus dvLogStatistics() { return dvOK; }
dvStatus dvCleanup() { return dvOK; }
int dvExitCode(dvStatus s) { int c = s & 0xff; return (s != 0 && c == 0) ? 1 : c; }
