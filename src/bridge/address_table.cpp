// address_table - the remote post offices that the gateway serves. The
// directory export is copied, post offices on the Dorvan route only, into
// TATDATA in tempDir, which is read into the list at dvConfig.tatHead.
// A badly formed FAN leaves that one post office out; every other failure
// ends the build of the table with a non-zero status.
#include "bridge/address_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bridge/run_program.h"
#include "bridge/utility.h"
#include "config/symbol_table.h"
#include "gateway/files.h"
#include "gateway/log.h"
#include "interchange/tagged_line.h"
#include "interchange/temp_file.h"

namespace {

// Copies the route's post offices from the open export into the open TATDATA.
dvStatus copyDorvanOffices(std::FILE* exp, std::FILE* tat) {
  std::string current;
  std::int16_t id = 0;
  std::string value;
  for (;;) {
    dvStatus got = dvGetLine(exp, &id, &value);
    if (got == dvEOF) return dvOK;
    if (got != dvOK) return got;
    if (id == dvID_NAME) {
      current = value;
      continue;
    }
    if (id != dvID_ADDR) continue;
    std::string fan;
    switch (dvFindFAN(value, &fan)) {
      case dvFAN_NONE: continue;
      case dvFAN_BAD:
        // One bad directory entry must not stop the mail of all the others.
        dvLogError("Badly formed FAN -> %s for PO -> %s", value.c_str(), current.c_str());
        continue;
      case dvFAN_FOUND:
        if (dvPutLine(tat, dvID_NAME, current.c_str()) != dvOK ||
            dvPutLine(tat, dvID_ADDR, fan.c_str()) != dvOK)
          return dvFAILURE;
        break;
    }
  }
}

// Reads the open TATDATA into the list at dvConfig.tatHead, which is empty.
dvStatus readTable(std::FILE* tat) {
  TATentry* current = new (std::nothrow) TATentry;
  if (current == nullptr) {
    dvLogError("dvLoadTAT-> Failed to allocate TAT entry");
    return dvFAILURE;
  }
  dvConfig.tatHead = current;
  std::int16_t id = 0;
  std::string value;
  do {
    dvStatus got = dvGetLine(tat, &id, &value);
    if (got == dvEOF) {
      dvLogError("No dorvaning Post Office configured in directory");
      return dvFAILURE;
    }
    if (got != dvOK) return got;
  } while (id != dvID_NAME);
  current->name = value;

  for (;;) {
    dvStatus got = dvGetLine(tat, &id, &value);
    if (got == dvEOF) return dvOK;
    if (got != dvOK) return got;
    if (id == dvID_NAME) {
      current->next = new (std::nothrow) TATentry;
      if (current->next == nullptr) {
        dvLogError("dvLoadTAT-> Failed to allocate TAT entry");
        return dvFAILURE;
      }
      current = current->next;
      current->name = value;
    } else if (id == dvID_ADDR) {
      current->addr = value;
    } else {
      dvLogError("dvLoadTAT-> Unknown id %d", id);
      return dvFAILURE;
    }
  }
}

}  // namespace

dvFanKind dvFindFAN(const std::string& value, std::string* fan) {
  if (value.empty()) return dvFAN_NONE;
  const std::size_t route = value.find("DORVAN");
  if (route == std::string::npos) return dvFAN_NONE;
  const std::size_t colon = value.find(':', route);
  if (colon == std::string::npos) return dvFAN_BAD;
  std::size_t start = colon + 1;
  while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
  *fan = value.substr(start);
  return dvFAN_FOUND;
}

dvStatus dvCreateTATF(const std::string& directory) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvCreateTATF()");
  std::string expName;
  if (dvCreateTempFile(&expName, "exp") != dvOK) return dvFAILURE;
  const std::string fileArg = "@" + expName;

  const ExportCall call = {
      "dvCreateTATF", dvConfig.locPOname,       dvConfig.localPostOfficePassword, directory,
      expName,        {"DIRECTORY/P", "NAME/1"}};
  FileRemover exportFile(expName);
  std::size_t bad = 0;
  const dvStatus r = runExport(call, &bad);
  if (bad != 0) {
    dvLogError("dvCreateTATF-> EXPORT argument holds a blank");
    return dvFAILURE;
  }
  if (r != dvOK) {
    dvLogError("dvCreateTATF-> Failed to spawn EXPORT.  Error:%d", r);
    return r;
  }

  FileStream exp;
  if (!exp.open(expName, "r")) {
    dvLogError("dvCreateTATF-> Failed to open Export file: %s: %s", fileArg.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  const std::string tatPath = dvWorkPath("TATDATA");
  FileStream tat;
  if (!tat.open(tatPath, "w")) {
    dvLogError("dvCreateTATF-> Failed to open TATfile: %s: %s", tatPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  if (dvStatus s = copyDorvanOffices(exp.get(), tat.get()); s != dvOK) return s;

  exp.close();
  exportFile.release();
  if (!dvUnlinkOrLog(expName, "dvCreateTATF", "export file", fileArg)) return dvFAILURE;
  // A TATDATA that did not reach the disk whole must not pass for the table.
  if (!tat.close()) {
    dvLogError("dvCreateTATF-> Failed to write TATfile: %s: %s", tatPath.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvCreateTATF()");
  return dvOK;
}

dvStatus dvLoadTAT() {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvLoadTAT()");
  dvFreeTAT();
  if (dvStatus s = dvCreateTATF(dvConfig.pmdataDir); s != dvOK) return s;

  const std::string tatPath = dvWorkPath("TATDATA");
  FileStream tat;
  if (!tat.open(tatPath, "r")) {
    dvLogError("dvLoadTAT-> Failed to open TATfile: %s: %s", tatPath.c_str(), std::strerror(errno));
    return dvFAILURE;
  }
  // The gateway never works with a partial table: a failure frees it.
  if (dvStatus s = readTable(tat.get()); s != dvOK) {
    dvFreeTAT();
    return s;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvLoadTAT");
  return dvOK;
}

dvStatus dvGetTATentry(const char* poName, TATentry** entry) {
  *entry = dvConfig.tatHead;
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetTATentry()");
  const std::string wanted = poName == nullptr ? "" : poName;
  for (TATentry* e = dvConfig.tatHead; e != nullptr; e = e->next) {
    if (sameIgnoringCase(wanted, e->name)) {
      *entry = e;
      dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetTATentry()");
      return dvOK;
    }
  }
  *entry = nullptr;
  return dvFAILURE;
}

dvStatus dvGetPOname(const std::string& address, std::string* poName) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetPOname()");
  const std::size_t at = address.find(" at ");
  if (at == std::string::npos || at + 4 >= address.size()) return dvFAILURE;
  *poName = address.substr(at + 4);
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetPOname()");
  return dvOK;
}

void dvFreeTAT() {
  TATentry* e = dvConfig.tatHead;
  dvConfig.tatHead = nullptr;
  while (e != nullptr) {
    TATentry* next = e->next;
    delete e;
    e = next;
  }
}
