// po_owner - root kept from making files in another user's post office.
// A file of its own, so that the programs linked statically (EXPORT, IMPORT)
// do not take in the user database's lookup.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "po_base.h"
#include "po_files.h"

int poCheckOwner(const std::string& dir) {
  struct stat st {};
  if (::geteuid() != 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return poOK;
  const passwd* pw = ::getpwuid(st.st_uid);
  std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
  return poFail(poFAILED, poKind::permission,
                "permission denied: the post office in " + dir + " belongs to " + owner +
                    "; run poadmin as " + owner + " (sudo -u " + owner +
                    " poadmin ...), so that nothing in it becomes root's");
}
