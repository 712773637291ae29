/*
 * Pins the behaviour of the panel table and its checks through the public functions alone. The
 * rules test drives ValidatePanelOptions over rows of type, options, field configuration and
 * expected message, so the exact wording of each failure is part of what is tested. The other
 * tests cover the label order of the type list, lookup by exact name and the order of the units.
 * No state is shared between them, so they can run in any order.
 */
#include "internal/server/model/panel.h"

#include <gtest/gtest.h>

#include <string>

namespace quillfern::model {
namespace {

// Each row gives one panel and the complete text of its first failure. Rows that break two rules
// at once also fix the order of the checks, so a reordering in ValidatePanelOptions shows up here.
TEST(ValidatePanelOptionsTest, Rules) {
  // The JSON around the content adds 14 bytes, so this document is 8206 bytes long and still
  // passes: the limit applies to the decoded content.
  const std::string text8192 = R"({"content":")" + std::string(8192, 'a') + R"("})";
  // One byte more than the row that passes, so the two together pin the limit from both sides.
  const std::string text8193 = R"({"content":")" + std::string(8193, 'a') + R"("})";
  // 4096 two-byte characters: 8192 bytes, and one more character is over the limit.
  std::string umlauts;
  // Built in a loop because std::string's repeat constructor takes a single char, and this
  // character needs two bytes.
  for (int i = 0; i < 4097; ++i) umlauts += "ü";
  // 4097 characters are far below 8192, so this row fails only if the check counts bytes: 4097 x 2
  // = 8194.
  const std::string umlauts8194 = R"({"content":")" + umlauts + R"("})";
  struct {
    const char* type;
    std::string options;
    std::string field_config;
    std::string want;  // "" passes
  } cases[] = {
      // Empty documents and null pass for every type.
      {"timeseries", "", "", ""},
      {"stat", "null", "null", ""},
      {"topn", "{}", "{}", ""},
      {"alertlist", "", "null", ""},
      {"gauge", "null", "", ""},
      {"text", "", "", ""},
      // Limits.
      {"topn", R"({"limit": 100})", "", ""},
      {"topn", R"({"limit": 101})", "", "limit must be 0-100, got 101"},
      {"alertlist", R"({"limit": -1})", "", "limit must be 0-100, got -1"},
      // fill_alpha: 0 is a set value and passes; outside 0..100 fails.
      {"timeseries", R"({"fill_alpha": 0, "show_band": false})", "", ""},
      {"timeseries", R"({"fill_alpha": 101})", "", "fill_alpha must be 0-100, got 101"},
      {"timeseries", R"({"fill_alpha": -1})", "", "fill_alpha must be 0-100, got -1"},
      {"timeseries", R"({"legend": "table", "stack": true})", "", ""},
      {"timeseries", R"({"legend": "grid"})", "",
       R"(legend must be list, table or none, got "grid")"},
      {"stat", R"({"reducer": "avg", "sparkline": true})", "", ""},
      {"gauge", R"({"reducer": "mean"})", "",
       R"(reducer must be last, min, max, avg or sum, got "mean")"},
      {"text", R"({"mode": "markdown"})", "", ""},
      {"text", R"({"mode": "html"})", "", R"(mode must be plain or markdown, got "html")"},
      // Text content counts bytes, not characters.
      {"text", text8192, "", ""},
      {"text", text8193, "", "text content is 8193 bytes, limit is 8192"},
      {"text", umlauts8194, "", "text content is 8194 bytes, limit is 8192"},
      // Field configuration.
      {"stat", "", R"({"decimals": 10, "min": 0, "max": 100, "unit": "percent"})", ""},
      {"stat", "", R"({"decimals": 0})", ""},
      {"stat", "", R"({"decimals": -1})", "decimals must be 0-10, got -1"},
      {"stat", "", R"({"decimals": 11})", "decimals must be 0-10, got 11"},
      {"stat", "", R"({"min": 5, "max": 5})", "min (5) must be below max (5)"},
      {"stat", "", R"({"min": 2e6, "max": 0.5})", "min (2e+06) must be below max (0.5)"},
      {"stat", "", R"({"min": 1e9})", ""},
      {"stat", "", R"({"max": -3, "min": null})", ""},
      {"stat", "", R"({"thresholds": [10, 10]})", "thresholds must ascend, got [10 10]"},
      {"stat", "", R"({"thresholds": [1, 2.5, 2]})", "thresholds must ascend, got [1 2.5 2]"},
      {"stat", "", R"({"thresholds": []})", ""},
      {"stat", "", R"({"thresholds": [7], "colors": ["red", 3]})",
       "field config: field \"colors\": index 1: want a string, got a number"},
      {"stat", "", R"({"unit": "Percent"})", R"(unknown unit "Percent")"},
      {"stat", "", R"({"unit": ""})", ""},
      {"stat", "", R"({"unit": "ops_per_second"})", ""},
      // The field configuration is checked before the options.
      {"topn", R"({"limit": 500})", R"({"unit": "furlongs"})", R"(unknown unit "furlongs")"},
      // Reading failures name the record being read.
      {"timeseries", R"({"legend": "list", "rows": 3})", "",
       R"(timeseries options: json: unknown field "rows")"},
      {"stat", R"({"limit": 3})", "", R"(stat options: json: unknown field "limit")"},
      {"stat", "", R"({"units": "percent"})", R"(field config: json: unknown field "units")"},
      {"topn", "5", "", "list options: want an object, got a number"},
      {"text", "[]", "", "text options: want an object, got an array"},
      {"topn", R"({"limit": "5"})", "",
       "list options: field \"limit\": want an integer, got a string"},
      // Only the first value is read here; the save refuses what follows it.
      {"topn", R"({"limit": 5} trailing)", "", ""},
      // Type names are exact.
      {"Stat", "", "",
       "unknown panel type \"Stat\" (known: alertlist, gauge, stat, text, "
       "timeseries, topn)"},
      {"", "", "",
       "unknown panel type \"\" (known: alertlist, gauge, stat, text, timeseries, "
       "topn)"},
  };
  for (const auto& c : cases) {
    // The literals and strings of the row convert to string views here; they outlive the call
    // because the table does.
    Status st = ValidatePanelOptions(c.type, c.options, c.field_config);
    // A passing status is turned into the empty text, so one comparison covers both outcomes and
    // an unexpected failure prints its message. The row's three inputs are appended because all
    // rows share this line.
    EXPECT_EQ(st ? "" : st.error().text(), c.want)
        << c.type << " " << c.options << " " << c.field_config;
  }
}

// The table itself is in type-name order, where "stat" comes before "text" and "topn" is last; by
// label, "Single stat" still precedes "Text", but "Alert list" and "Time series" are placed by
// their labels.
TEST(PanelTypesTest, SortedByLabel) {
  std::vector<std::string> labels;
  // Copies each label into a string, so the list can be compared as a whole and a missing or extra
  // type fails as well as a wrong order.
  for (const PanelSpec& p : PanelTypes()) labels.emplace_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alert list", "Gauge", "Single stat", "Text",
                                              "Time series", "Top N"}));
}

TEST(PanelTypesTest, Lookup) {
  const PanelSpec* stat = LookupPanel("stat");
  // ASSERT rather than EXPECT: it leaves the test at once, so the lines below never dereference a
  // null entry.
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->label, "Single stat");
  EXPECT_EQ(stat->min_w, 1);
  EXPECT_EQ(stat->min_h, 3);
  const PanelSpec* text = LookupPanel("text");
  ASSERT_NE(text, nullptr);
  // Text is the one type in the table that needs no query.
  EXPECT_FALSE(text->needs_query);
  // The same name in another case is unknown, as is a name the table never had.
  EXPECT_EQ(LookupPanel("Stat"), nullptr);
  EXPECT_EQ(LookupPanel("graph"), nullptr);
}

TEST(KnownUnitsTest, OrderAndFreshCopy) {
  std::vector<std::string> units = KnownUnits();
  EXPECT_EQ(units, (std::vector<std::string>{"", "percent", "bytes", "bytes_per_second", "seconds",
                                             "milliseconds", "count", "ops_per_second"}));
  // Emptying the returned list must not affect the next call, which has to give all eight units
  // again.
  units.clear();
  EXPECT_EQ(KnownUnits().size(), 8U);
}

}  // namespace
}  // namespace quillfern::model
