// run_program_dos - dvRunProgram in the DOS form (PMDORVAN): the command tail
// holds at most 125 characters, a longer one starts nothing and gives -1.
#include "bridge/run_program.h"
#include "gateway/log.h"

dvStatus dvRunProgram(const std::string& path, const std::vector<std::string>& arguments) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvRunProgram()");
  // The tail is a blank, the arguments joined by blanks and a CR; only its
  // length is needed here, the child's words come from the arguments.
  if (dosTailLength(arguments) > dvMAX_COMMAND_TAIL) {
    // The caller's "Failed to spawn" line follows; this one says why.
    dvLogError(
        "dvRunProgram-> Command line of %s is %zu characters, over the limit of %zu of "
        "PMDORVAN; PMDORVN2 has none",
        path.c_str(), dosTailLength(arguments), dvMAX_COMMAND_TAIL);
    return dvSPAWN_FAILED;
  }
  // The child's runtime reads the tail without its leading blank and its CR.
  bool exists = false;  // a missing file is refused by dvStartProgram
  const std::string file = dvRunProgramFile(path, &exists);
  dvStatus result = dvStartArguments(file, arguments);
  if (result == dvSPAWN_FAILED) return result;
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvRunProgram()");
  return result;
}
