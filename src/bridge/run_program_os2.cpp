// run_program_os2 - dvRunProgram in the OS/2 form (PMDORVN2): no length limit;
// a program file that does not exist gives -1 (and its line) before any start.
#include "bridge/run_program.h"
#include "gateway/log.h"

dvStatus dvRunProgram(const std::string& path, const std::vector<std::string>& arguments) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvRunProgram()");
  bool exists = false;  // a missing file is refused, and named, by dvStartProgram
  const std::string file = dvRunProgramFile(path, &exists);
  // The child's runtime reads the words between the first zero byte and the
  // closing pair of dvOs2ArgString: those of the arguments after element 0.
  dvStatus result = dvStartArguments(file, arguments);
  if (result == dvSPAWN_FAILED) return result;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvRunProgram()");
  return result;
}
