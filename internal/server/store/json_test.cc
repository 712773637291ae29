/*
 * Writes a setting change, a retention estimate and a disk usage record as three elements of one
 * array and compares the entire text. Key order, the null old value and the commas between nested
 * objects are therefore all checked by a single comparison.
 */
#include "internal/server/store/json.h"

#include <gtest/gtest.h>

namespace quillfern::store {
namespace {

TEST(StoreJSON, SettingChangeAndEstimate) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  WriteJSON(w, SettingChange{"tls_private_key", "Private key (PEM)", std::nullopt,
                             std::string(kMaskedSecret), "ann", 5});
  RetentionEstimate e;
  e.tiers.push_back(RetentionPlan{"raw", 7, 1, 700, 100, 700, true, 7});
  e.fleet_bytes = 10;
  // The totals are filled in by hand as 700 + 10 = 710; the writer copies them and adds nothing
  // up.
  e.current_bytes = 710;
  e.projected_bytes = 710;
  WriteJSON(w, e);
  DiskUsage u;
  u.fleet_bytes = 10;
  u.tiers.push_back(tsdb::TierStat{"raw", 1, 700, 7, "2024-03-07", "2024-03-07"});
  u.total_bytes = 710;
  WriteJSON(w, u);
  w.EndArray();
  ASSERT_TRUE(w.ok());
  // The masked value is expected as eight bullet characters themselves, not as JSON escapes.
  EXPECT_EQ(out,
            "[{\"key\":\"tls_private_key\",\"label\":\"Private key (PEM)\",\"old_value\":null,"
            "\"new_value\":\"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\",\"changed_by\":"
            "\"ann\",\"changed_at\":5},"
            "{\"tiers\":[{\"tier\":\"raw\",\"retention_days\":7,\"files\":1,\"bytes\":700,"
            "\"bytes_per_day\":100,\"projected_bytes\":700,\"enabled\":true,\"days_covered\":7}],"
            "\"fleet_bytes\":10,\"current_bytes\":710,\"projected_bytes\":710,\"confident\":true},"
            "{\"fleet_bytes\":10,\"tiers\":[{\"tier\":\"raw\",\"files\":1,\"bytes\":700,"
            "\"retention_days\":7,\"oldest\":\"2024-03-07\",\"newest\":\"2024-03-07\"}],"
            "\"total_bytes\":710}]");
}

}  // namespace
}  // namespace quillfern::store
