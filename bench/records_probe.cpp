// records_probe - the size of a post office's exactly-once records under a
// steady load: DAYS days of PER_DAY messages taken into a box, each with its
// record, the records expired as IMPORT expires them (once per run). Prints
// the number of records and the database's size after each keep time.
//   records_probe DIR DAYS PER_DAY
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "po_base.h"
#include "po_store.h"
#include "po_store_probe.h"

namespace {

std::int64_t pages(poStore* store) {
  std::vector<poProbeRow> rows;
  if (poProbe(store, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size",
              &rows) != poOK ||
      rows.empty())
    return -1;
  return std::stoll(rows[0][0]);
}

std::int64_t records(poStore* store) {
  std::int64_t n = 0;
  return poCountSeen(store, &n) == poOK ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: records_probe DIR DAYS PER_DAY\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int days = std::atoi(argv[2]);
  const int perDay = std::atoi(argv[3]);
  if (poCreateStore(dir, "BENCH", "bench-pw") != poOK) return poReport("records_probe", poFAILED);
  poStore store;
  if (int rc = poOpenStore(dir, &store)) return poReport("records_probe", rc);
  std::string id;
  if (int rc = poStoreId(&store, &id)) return poReport("records_probe", rc);
  std::int64_t keep = 0;
  if (int rc = poKeepDays(&store, &keep)) return poReport("records_probe", rc);
  const std::int64_t start = 1700000000;
  std::int64_t no = 0;
  for (int day = 1; day <= days; ++day) {
    const std::int64_t now = start + day * 86400;
    poTxn txn(&store);
    if (int rc = txn.begin()) return poReport("records_probe", rc);
    // The records of one day's messages as the post office keeps them: keys
    // STOREID.N.RANDOM (128 random bits in hex) and the stored copy's SHA-256.
    std::vector<poProbeRow> none;
    const std::string add = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(no + 1) +
                            " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(no + perDay) +
                            ") INSERT INTO seen(key, box, digest, at) SELECT '" + id +
                            ".' || i || '.' || lower(hex(randomblob(16))), 'mailbox:bob', "
                            "lower(hex(randomblob(32))), " +
                            std::to_string(now) + " FROM n";
    if (perDay > 0 && poProbe(&store, add, &none) != poOK) {
      return poReport("records_probe", poFAILED);
    }
    no += perDay;
    if (int rc = poExpireSeenAt(&store, now)) return poReport("records_probe", rc);
    if (int rc = txn.commit()) return poReport("records_probe", rc);
    if (day % keep == 0) {
      std::printf("day %d records %lld bytes %lld\n", day, static_cast<long long>(records(&store)),
                  static_cast<long long>(pages(&store)));
    }
  }
  return 0;
}
