// po_store_probe - plain SQL over a store (tests and measurements only).
#include "po_store_probe.h"

#include "po_store_int.h"

namespace {

int collect(void* out, int n, char** vals, char**) {
  poProbeRow row;
  for (int i = 0; i < n; ++i) row.emplace_back(vals[i] ? vals[i] : "NULL");
  static_cast<std::vector<poProbeRow>*>(out)->push_back(std::move(row));
  return 0;
}

int run(sqlite3* db, const std::string& where, const std::string& sql,
        std::vector<poProbeRow>* rows) {
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db, sql.c_str(), collect, rows, &msg); rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return poFail(poFAILED, poKindOfSqlite(db, rc), "database error in " + where + ": " + text);
  }
  return poOK;
}

}  // namespace

int poProbe(poStore* store, const std::string& sql, std::vector<poProbeRow>* rows) {
  return run(store->db, store->dir, sql, rows);
}

int poProbeFile(const std::string& dir, const std::string& sql, bool write,
                std::vector<poProbeRow>* rows) {
  sqlite3* db = nullptr;
  const std::string path = dir + "/" + poDB_NAME;
  int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // The store's programs wait for each other, and so does a probe: the
  // store's keeper may be starting, which is a reader like any other.
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 10000);
  rc = rc == SQLITE_OK ? run(db, dir, sql, rows)
                       : poFail(poFAILED, "cannot open " + path + ": " + sqlite3_errmsg(db));
  sqlite3_close(db);
  return rc;
}
