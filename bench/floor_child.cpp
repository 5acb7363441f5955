// floor_child - the least that any post-office utility does: open the post
// office's database (as EXPORT and IMPORT do), run one indexed query, exit.
// ./scripts/bench starts it as often as the gateway starts EXPORT and IMPORT
// for the same mail, which gives the floor that the design fixes.
//   floor_child mailbox password post-office-dir @file switches...
#include <cstdint>

#include "po_base.h"
#include "po_store.h"

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  poStore store;
  if (poOpenStore(argv[3], &store) != poOK) return 1;
  poStmt first(&store, "SELECT id, no FROM message WHERE box_id = ? ORDER BY no LIMIT 1");
  first.bind(1, static_cast<std::int64_t>(1));
  int rc = first.step();
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : 1;
}
