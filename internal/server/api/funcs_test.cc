// Tests of the template function table, its formatters and the parse of the page templates.
#include "internal/server/api/funcs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"

namespace quillfern::api {
namespace {

using tmpl::Value;

// The instant behind the expected dates and ages below, in ms since the Unix epoch. Changing it
// breaks the fixed texts, such as "14 Nov 2023" in Dates or the "01:13" that shortTime gives for
// three hours later.
constexpr int64_t kNow = 1'700'000'000'000;

// The templates' clock, standing still at kNow.
const FakeClock& fixedClock() {
  // Made once on first use and never destroyed, because the function table keeps only a pointer
  // and FuncOptions demands that the clock outlive it.
  static const FakeClock* c = new FakeClock(FakeClock::FromMS(kNow));
  return *c;
}  // 2023-11-14 22:13:20 UTC
// Each unit is a count of ms built from the one before. They are 64-bit because spans such as 50 *
// kDay (4,320,000,000) do not fit in 32 bits.
constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;

// GoogleTest constructs a new fixture for each test, so each test owns a fresh table and may even
// move it away, as FailingFunctionStopsTheRender does.
class FuncsTest : public ::testing::Test {
 protected:
  FuncsTest()
      : funcs_(templateFuncs({.clock = &fixedClock(), .asset = [](std::string_view p) {
                                // A fixed suffix takes the place of a content hash, so the
                                // expected address does not change when a static file does.
                                return std::string(p) + "?v=1";
                              }})) {}

  // Runs a function the way a template would, by name and with Value arguments. An unknown name
  // comes back as an error, so a typing slip in a test reads as a failed call and not as a crash.
  Result<Value> call(std::string_view name, std::vector<Value> args) {
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return std::unexpected(Error("no function " + std::string(name)));
    return it->second(args);
  }
  // The text a function returns; a failure or a result that is not text fails the test.
  std::string text(std::string_view name, std::vector<Value> args) {
    // GoogleTest's ASSERT macros need a function returning void, so the checks here are EXPECTs
    // and the early returns do the guarding.
    Result<Value> v = call(name, std::move(args));
    EXPECT_TRUE(v) << name << ": " << (v ? "" : v.error().text());
    // Leaves before v is dereferenced. The placeholder also differs from the texts the callers
    // expect, so their comparison fails too.
    if (!v) return "<error>";
    EXPECT_EQ(v->kind(), Value::Kind::kString) << name;
    return v->kind() == Value::Kind::kString ? v->string_value() : "<not text>";
  }

  tmpl::FuncMap funcs_;
};

TEST_F(FuncsTest, TableHoldsEveryFunction) {
  // The comparison is exact in both directions: a function dropped from the table fails, and so
  // does a new one until its name is added here.
  std::set<std::string> want = {
      "relTime",        "fmtUptime",       "fmtDurMS",     "fmtMillis",
      "fmtDurMSSpan",   "fmtSeconds",      "fmtDate",      "shortTime",
      "certDate",       "certDateT",       "nowTime",      "fmtPct",
      "fmtPct1",        "fmtPctOpt",       "fmtPct4",      "pctWidth",
      "fmtBurn",        "fmtBytes",        "bytes",        "fmtMetric",
      "ruleThreshold",  "fmtOpt",          "fmtOptInt",    "fmtGrowth",
      "fmtHoursToFull", "hotNote",         "certDays",     "certLifePct",
      "statusClass",    "severityChip",    "progClass",    "fullClass",
      "budgetClass",    "statusCodeClass", "latencyClass", "certLifeClass",
      "certClass",      "metricLabel",     "statusLabel",  "slaScope",
      "slaWindow",      "slaBudget",       "initial",      "arrow",
      "textContent",    "boolKeys",        "dict",         "list",
      "join",           "splitTags",       "add",          "sub64",
      "deref",          "deref64",         "derefF",       "deref_int",
      "deref_str",      "asset",           "themeScript",  "pathEscape"};
  std::set<std::string> got;
  for (const auto& [name, fn] : funcs_) got.insert(name);
  EXPECT_EQ(got, want);
}

TEST_F(FuncsTest, Durations) {
  // Both sides of each unit border. Division truncates, so 7199 s is 119m (7199 / 60 = 119.98) and
  // 172799 s is 47h, while 255600 s, almost three days, is still 2d.
  struct {
    int64_t secs;
    const char* want;
  } uptime[] = {{59, "59s"},    {60, "1m"},     {7199, "119m"}, {7200, "2h"}, {172799, "47h"},
                {172800, "2d"}, {255600, "2d"}, {0, "—"},       {-5, "—"}};
  for (const auto& c : uptime) EXPECT_EQ(fmtUptime(c.secs), c.want) << c.secs;

  // Two units are shown and the rest is dropped: 90,061 s is 1 day, 1 hour and 61 s, hence "1d
  // 1h". The sign is applied after truncation to whole seconds, so -500 gives "0s" and not "-0s".
  // INT64_MIN has no positive counterpart in int64_t, so its magnitude cannot come from a plain
  // negation.
  struct {
    int64_t ms;
    const char* want;
  } spans[] = {{0, "none"},
               {90'061'000, "1d 1h"},
               {-3'723'000, "-1h 2m"},
               {59'000, "59s"},
               {61'000, "1m 1s"},
               {500, "0s"},
               {-500, "0s"},
               {INT64_MIN, "-106751991167d 7h"}};
  for (const auto& c : spans) EXPECT_EQ(fmtDurationMS(c.ms), c.want) << c.ms;

  // Equal times give "0s", yet 500 ms gives the dash: it truncates to 0 seconds, which fmtUptime
  // treats as missing. Equality and an end before the start therefore need their own answer ahead
  // of fmtUptime.
  EXPECT_EQ(text("fmtDurMS", {kNow, kNow}), "0s");
  EXPECT_EQ(text("fmtDurMS", {kNow, kNow + 500}), "—");  // no whole second
  EXPECT_EQ(text("fmtDurMS", {kNow, kNow + 3 * kHour}), "3h");
  EXPECT_EQ(text("fmtDurMS", {kNow + 1, kNow}), "0s");
  // Below a second the value is rounded (12.6 becomes 13ms), while 61,500 ms is cut down to a
  // whole minute.
  EXPECT_EQ(text("fmtMillis", {0.0}), "0s");
  EXPECT_EQ(text("fmtMillis", {12.6}), "13ms");
  EXPECT_EQ(text("fmtMillis", {999.4}), "999ms");
  EXPECT_EQ(text("fmtMillis", {61'500.0}), "1m");
  EXPECT_EQ(text("fmtDurMSSpan", {90'061'000}), "1d 1h");
  // Zero reads "just now" here, where fmtDurationMS would say "none". Fractions of a second are
  // cut: 125.9 s is 2 minutes and 5 seconds.
  EXPECT_EQ(text("fmtSeconds", {0.0}), "just now");
  EXPECT_EQ(text("fmtSeconds", {125.9}), "2m 5s ago");
}

TEST_F(FuncsTest, RelativeTimes) {
  // Each unit runs past its natural size before the next takes over, so 89 s stays in seconds and
  // 90 s becomes 90 / 60 = 1 minute, truncated. In the same way 36 h becomes 1d. A time equal to
  // now counts as behind.
  struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {kNow - 89 * kSec, "89s ago"},
      {kNow - 90 * kSec, "1m ago"},
      {kNow - 89 * kMin, "89m ago"},
      {kNow - 35 * kHour, "35h ago"},
      {kNow - 36 * kHour, "1d ago"},
      {kNow + 10 * kMin + 30 * kSec, "in 10m"},
      {kNow, "0s ago"},
      {kNow - 50 * kDay, "50d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relTime(c.t, kNow), c.want) << c.t;
    // The table's function takes no current time and reads the injected clock, so it can agree
    // with the direct call only because that clock stands at kNow.
    EXPECT_EQ(text("relTime", {c.t}), c.want) << c.t;
  }
}

TEST_F(FuncsTest, Dates) {
  EXPECT_EQ(text("fmtDate", {kNow}), "2023-11-14 22:13 UTC");
  EXPECT_EQ(text("fmtDate", {0}), "—");
  EXPECT_EQ(text("fmtDate", {-1}), "—");
  EXPECT_EQ(text("certDate", {kNow}), "14 Nov 2023");
  EXPECT_EQ(text("certDate", {0}), "—");
  // One ms before midnight UTC on 1 January 2024. The day must be cut and not rounded, and must
  // not depend on the local time zone.
  EXPECT_EQ(text("certDate", {int64_t{1'704'067'200'000} - 1}), "31 Dec 2023");
  EXPECT_EQ(text("certDateT", {kNow}), "14 Nov 2023");
  EXPECT_EQ(text("certDateT", {0}), "—");
  // The end of a silence: hours and minutes, with the day and month once it lies more than 20
  // hours ahead.
  EXPECT_EQ(text("shortTime", {kNow + 3 * kHour}), "01:13");
  // Exactly 20 hours ahead still has the short form, so the border belongs to it. 22:13 plus 20
  // hours is 18:13 on the next day.
  EXPECT_EQ(text("shortTime", {kNow + 20 * kHour}), "18:13");
  EXPECT_EQ(text("shortTime", {kNow + 2 * kDay}), "16 Nov 22:13");
  // Only distance ahead adds the day and month; a time two days back shows just its clock time.
  EXPECT_EQ(text("shortTime", {kNow - 2 * kDay}), "22:13");
  EXPECT_EQ(text("shortTime", {0}), "—");
  // The result is a number, which text() would reject, so this goes through call().
  Result<Value> now = call("nowTime", {});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->int_value(), kNow);
}

TEST_F(FuncsTest, NumbersAndSizes) {
  // The unit is chosen before rounding, so "bytes" shows 1048575 as "1024 KB" and not "1 MB",
  // while fmtBytes truncates the same count to "1023 KB". Ties go to even: 2560 / 1024 = 2.5 gives
  // 2 and 3584 / 1024 = 3.5 gives 4. The 7.25 of fmtPctOpt is exact in binary, so it is a true tie
  // as well and gives 7.2.
  struct {
    const char* fn;
    Value in;
    const char* want;
  } cases[] = {
      {"fmtBytes", int64_t{1048575}, "1023 KB"},
      {"fmtBytes", int64_t{1048576}, "1 MB"},
      {"fmtBytes", int64_t{1073741824}, "1.0 GB"},
      {"fmtBytes", int64_t{0}, "0 KB"},
      // The settings pages' sizes: each border, negative counts, ties to even.
      {"bytes", int64_t{0}, "0 B"},
      {"bytes", int64_t{1023}, "1023 B"},
      {"bytes", int64_t{1024}, "1 KB"},
      {"bytes", int64_t{2560}, "2 KB"},
      {"bytes", int64_t{3584}, "4 KB"},
      {"bytes", int64_t{1048575}, "1024 KB"},
      {"bytes", int64_t{1048576}, "1 MB"},
      {"bytes", int64_t{1073741823}, "1024 MB"},
      {"bytes", int64_t{1073741824}, "1.0 GB"},
      {"bytes", int64_t{5905580032}, "5.5 GB"},
      {"bytes", int64_t{-5}, "-5 B"},
      {"bytes", int64_t{-4096}, "-4096 B"},
      {"fmtPct", 12.345, "12.3%"},
      {"fmtPct1", 99.96, "100.0%"},
      {"fmtPctOpt", Value(), "—"},
      {"fmtPctOpt", 7.25, "7.2%"},
      {"fmtPct4", 99.995, "99.995%"},
      {"fmtPct4", 100.0, "100%"},
      {"fmtPct4", 99.99, "99.99%"},
      {"fmtPct4", 99.5, "99.500%"},
      {"fmtPct4", 98.7654, "98.77%"},
      {"pctWidth", 123.4, "100.0"},
      {"pctWidth", -3.0, "0.0"},
      {"pctWidth", 42.26, "42.3"},
      {"fmtBurn", 0.0, "0"},
      {"fmtBurn", 2.5, "2.50×"},
      {"fmtBurn", 12.4, "12×"},
      {"fmtOpt", Value(), ""},
      {"fmtOpt", 2.5, "2.5"},
      {"fmtOpt", 3.0, "3"},
      {"fmtOpt", 1e21, "1000000000000000000000"},
      {"fmtOptInt", Value(), ""},
      {"fmtOptInt", int64_t{-7}, "-7"},
      {"fmtGrowth", Value(), "—"},
      {"fmtGrowth", -2097152.0, "−2 MB/day"},
      {"fmtGrowth", 500000.0, "flat"},
      {"fmtGrowth", 0.0, "flat"},
      {"fmtGrowth", 3.0 * 1073741824, "+3.0 GB/day"},
      {"fmtHoursToFull", Value(), "—"},
      {"fmtHoursToFull", 0.5, "under an hour"},
      {"fmtHoursToFull", 47.6, "48 hours"},
      {"fmtHoursToFull", 48.0, "2 days"},
      {"fmtHoursToFull", 2160.0, "over 3 months"},
      {"certDays", Value(), "—"},
      {"certDays", -3.4, "expired 3 days ago"},
      {"certDays", 0.5, "12 hours"},
      {"certDays", 45.0, "45 days"},
  };
  // The same order shows in fmtHoursToFull: 47.6 rounds to "48 hours", though 48.0 itself is "2
  // days". The minus sign of fmtGrowth is the typographic one and not a hyphen, so the expected
  // text must keep that character.
  for (const auto& c : cases) EXPECT_EQ(text(c.fn, {c.in}), c.want) << c.fn;

  // With no hot hosts the note falls back to the total; otherwise the total is left out.
  EXPECT_EQ(text("hotNote", {0, 12}), "across 12 hosts");
  EXPECT_EQ(text("hotNote", {3, 12}), "3 over 80%");

  // The bar is full at 90 days: 45 / 90 gives 50. Results stay within 0 to 100, so an expired
  // certificate gives 0 and 400 days gives 100, and a missing value counts as 0.
  struct {
    Value in;
    double want;
  } life[] = {{Value(), 0}, {0.0, 0}, {-4.0, 0}, {45.0, 50}, {400.0, 100}};
  for (const auto& c : life) {
    Result<Value> v = call("certLifePct", {c.in});
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(*v->AsDouble(), c.want);
  }
}

TEST_F(FuncsTest, MetricValues) {
  // The suffix of the name picks the format. Sizes and times are truncated first: 2048.9 becomes
  // 2048, then "2 KB", and 90000 s is 25h. A whole number loses its decimals only below 1,000,000,
  // hence "2000000.00".
  struct {
    const char* metric;
    std::optional<double> v;
    const char* want;
  } cases[] = {
      {"cpu.usage_pct", 12.345, "12.3%"},
      {"fs.free_bytes", 3221225472.0, "3.0 GB"},
      {"disk.read_bytes_per_sec", 2048.9, "2 KB"},
      {"host.uptime_seconds", 90000, "25h"},
      {"load.1", 2, "2"},
      {"load.1", 1.257, "1.26"},
      {"load.1", -3, "-3"},
      {"http.status", 999999, "999999"},
      {"other.metric", 2000000, "2000000.00"},
      {"other.metric", std::nullopt, "—"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMetric(c.metric, c.v), c.want) << c.metric;
    // An empty Value is the template side's form of std::nullopt, and both routes must give the
    // same text.
    EXPECT_EQ(text("fmtMetric", {c.metric, c.v ? Value(*c.v) : Value()}), c.want) << c.metric;
  }
  // The threshold may be an integer or a floating-point value. A comparison other than "below" and
  // "above" is printed as its own word, and a missing threshold gives the dash alone, without a
  // sign.
  EXPECT_EQ(text("ruleThreshold", {"below", "fs.used_pct", 10}), "≤ 10.0%");
  EXPECT_EQ(text("ruleThreshold", {"above", "fs.used_pct", 90.0}), "≥ 90.0%");
  EXPECT_EQ(text("ruleThreshold", {"outside", "load.1", 4}), "outside 4");
  EXPECT_EQ(text("ruleThreshold", {"below", "fs.used_pct", Value()}), "—");
}

TEST_F(FuncsTest, ClassNames) {
  // Borders belong to the more severe class: exactly 80 and 90 for progClass, 250 and 500 for
  // latencyClass, 50 and 100 for budgetClass. The scale runs the other way for fullClass and
  // certLifeClass, where smaller is worse. Redirects count as ok, while code 0 is quiet and 101
  // has no class at all.
  struct {
    const char* fn;
    Value in;
    const char* want;
  } cases[] = {
      {"statusClass", "up", "status-ok"},
      {"statusClass", "unreachable", "status-critical"},
      {"statusClass", "warning", "status-warning"},
      {"statusClass", "no_data", "status-offline"},
      {"severityChip", "ok", "chip-ok"},
      {"severityChip", "up", "chip-ok"},
      {"severityChip", "down", "chip-critical"},
      {"severityChip", "critical", "chip-critical"},
      {"severityChip", "unreachable", "chip-critical"},
      {"severityChip", "warning", "chip-warning"},
      {"severityChip", "maintenance", "chip-maint"},
      {"severityChip", "pending", "chip-offline"},
      {"severityChip", "", "chip-offline"},
      {"progClass", 90.0, "prog-crit"},
      {"progClass", 80.0, "prog-warn"},
      {"progClass", 79.9, "prog-ok"},
      {"fullClass", Value(), ""},
      {"fullClass", 3.9, "text-crit"},
      {"fullClass", 23.0, "text-warn"},
      {"fullClass", 24.0, "muted"},
      {"budgetClass", 100.0, "crit"},
      {"budgetClass", 50.0, "warn"},
      {"budgetClass", 49.0, "ok"},
      {"statusCodeClass", 0, "is-quiet"},
      {"statusCodeClass", 302, "is-ok"},
      {"statusCodeClass", 404, "is-warn"},
      {"statusCodeClass", 503, "is-crit"},
      {"statusCodeClass", 101, ""},
      {"latencyClass", 500.0, "is-crit"},
      {"latencyClass", 250.0, "is-warn"},
      {"latencyClass", 249.0, ""},
      {"certLifeClass", Value(), "is-quiet"},
      {"certLifeClass", 14.0, "is-crit prog-crit"},
      {"certLifeClass", 29.0, "is-warn prog-warn"},
      {"certLifeClass", 30.0, "is-ok prog-ok"},
      {"certClass", "ok", "status-ok"},
      {"certClass", "info", "status-warning"},
      {"certClass", "emergency", "status-critical"},
      {"certClass", "", "status-offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.fn, {c.in}), c.want) << c.fn;
}

// A record of a later part of the system, shown to templates as a map of its fields.
Value record(std::map<std::string, Value, std::less<>> fields) {
  return Value::Map(std::move(fields));
}

TEST_F(FuncsTest, LabelsOfOtherRecords) {
  EXPECT_EQ(text("slaScope", {record({{"ScopeKind", "tag"}, {"ScopeValue", "web"}})}),
            "hosts tagged web");
  EXPECT_EQ(text("slaScope", {record({{"ScopeKind", "host"}, {"ScopeValue", "db-1"}})}),
            "host db-1");
  EXPECT_EQ(text("slaScope", {record({{"ScopeKind", "global"}, {"ScopeValue", ""}})}),
            "every monitored host");
  // WindowDays is ignored for a calendar month; only the rolling window prints it.
  EXPECT_EQ(text("slaWindow", {record({{"WindowKind", "calendar_month"}, {"WindowDays", 0}})}),
            "this calendar month");
  EXPECT_EQ(text("slaWindow", {record({{"WindowKind", "rolling"}, {"WindowDays", 30}})}),
            "rolling 30 days");
  EXPECT_EQ(
      text("slaBudget", {record({{"BudgetMS", 43 * kMin}, {"BudgetRemainingMS", 30 * kMin}})}),
      "30m 0s left of 43m 0s");
  // A negative remainder loses its sign and is worded as "over" instead.
  EXPECT_EQ(
      text("slaBudget", {record({{"BudgetMS", 43 * kMin}, {"BudgetRemainingMS", -10 * kMin}})}),
      "10m 0s over 43m 0s");
  // 2,592,000 ms is 2592 s, or 43m 12s, which is 0.1% of 30 days.
  EXPECT_EQ(
      text("slaBudget", {record({{"BudgetMS", 2'592'000}, {"BudgetRemainingMS", 1'992'000}})}),
      "33m 12s left of 43m 12s");
  // A field the record lacks is an error naming the function and the field, not a blank label, so
  // a renamed field shows up at once.
  Result<Value> missing = call("slaScope", {record({{"WindowKind", "rolling"}})});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "slaScope: map has no field ScopeKind");

  // Options holds JSON text. Empty text, malformed JSON and a content that is not a string each
  // give empty text, so one bad record does not fail the page.
  EXPECT_EQ(text("textContent", {record({{"Options", R"({"content":"# Runbook"})"}})}),
            "# Runbook");
  EXPECT_EQ(text("textContent", {record({{"Options", ""}})}), "");
  EXPECT_EQ(text("textContent", {record({{"Options", "{not json"}})}), "");
  EXPECT_EQ(text("textContent", {record({{"Options", R"({"content":5})"}})}), "");

  // Keys of the bool fields are joined by spaces in list order; the string field between them must
  // leave no gap.
  Value fields = Value::List({
      record({{"Key", "tls_enabled"}, {"Kind", "bool"}}),
      record({{"Key", "instance_name"}, {"Kind", "string"}}),
      record({{"Key", "auto_register"}, {"Kind", "bool"}}),
  });
  EXPECT_EQ(text("boolKeys", {fields}), "tls_enabled auto_register");
  EXPECT_EQ(text("boolKeys", {Value::List({})}), "");

  // The same host is judged at two moments. One second after its last report, the CPU figure of 95
  // decides; a day later the report is stale, and that outweighs the figure.
  model::Host h;
  h.last_seen = kNow - kSec;
  h.interval_seconds = 30;
  h.last_cpu_pct = 95;
  EXPECT_EQ(text("statusLabel", {tmpl::Ref(h), kNow}), "critical");
  EXPECT_EQ(text("statusLabel", {tmpl::Ref(h), kNow + kDay}), "no_data");
  // Compared with the alert code's own label and not a literal, so that rewording a label there
  // needs no change here.
  EXPECT_EQ(text("metricLabel", {"cpu.usage_pct"}), alert::MetricLabel("cpu.usage_pct"));
}

TEST_F(FuncsTest, Initials) {
  // Leading white space is skipped, the no-break space U+00A0 included, and the first character is
  // taken as a whole code point and not as a byte. A byte that is not valid UTF-8 gives the
  // replacement character. Its literal is split because "\xffabc" would read a, b and c as further
  // hex digits.
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"  \u00e9va", "\u00c9"},
      {"", "?"},
      {" \t ", "?"},
      {"bob", "B"},
      {"\u00a0zoe", "Z"},
      {"\xff"
       "abc",
       "\uFFFD"},
      {"42", "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("initial", {c.name}), c.want) << c.name;
  EXPECT_EQ(text("arrow", {"up"}), "↑");
  EXPECT_EQ(text("arrow", {"left"}), "←");
  EXPECT_EQ(text("arrow", {"right"}), "→");
  // An unknown direction falls back to the down arrow.
  EXPECT_EQ(text("arrow", {"sideways"}), "↓");
}

TEST_F(FuncsTest, StructureHelpers) {
  // Arguments alternate between key and value, and the values keep their own types: one integer
  // and one text here.
  Result<Value> d = call("dict", {"a", 1, "b", "x"});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind(), Value::Kind::kMap);
  EXPECT_EQ(d->map().Find("a")->int_value(), 1);
  EXPECT_EQ(d->map().Find("b")->string_value(), "x");
  Result<Value> odd = call("dict", {"a", 1, "b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "dict needs an even number of arguments, got 3");
  Result<Value> badkey = call("dict", {1, 2});
  ASSERT_FALSE(badkey);
  EXPECT_EQ(badkey.error().text(), "dict keys must be strings, got int");

  EXPECT_EQ(text("join", {Value::List({"a", "b", "c"})}), "a, b, c");
  EXPECT_EQ(text("join", {Value::List({})}), "");
  // Tags are trimmed and empty ones dropped, so the six comma-separated pieces leave three.
  Result<Value> tags = call("splitTags", {" web, ,db ,, edge "});
  ASSERT_TRUE(tags);
  // Asserted, because the At calls below need three elements.
  ASSERT_EQ(tags->list().Size(), 3u);
  EXPECT_EQ(tags->list().At(0).string_value(), "web");
  EXPECT_EQ(tags->list().At(1).string_value(), "db");
  EXPECT_EQ(tags->list().At(2).string_value(), "edge");
  // Empty text gives an empty list, not a list holding one empty tag.
  EXPECT_EQ(call("splitTags", {""})->list().Size(), 0u);
  EXPECT_EQ(call("list", {"a", "b"})->list().Size(), 2u);

  // Read through AsDouble so that integer and floating-point results share one table. sub64 stops
  // at zero (4 - 10 gives 0), and the number forms of deref turn an empty Value into 0.
  struct {
    const char* fn;
    std::vector<Value> args;
    double want;
  } numbers[] = {
      {"add", {2, 3}, 5},      {"sub64", {10, 4}, 6},        {"sub64", {4, 10}, 0},
      {"deref", {Value()}, 0}, {"deref64", {int64_t{9}}, 9}, {"derefF", {Value()}, 0},
      {"derefF", {2.5}, 2.5},  {"deref_int", {7}, 7},
  };
  for (const auto& c : numbers) {
    Result<Value> v = call(c.fn, c.args);
    ASSERT_TRUE(v) << c.fn;
    EXPECT_DOUBLE_EQ(*v->AsDouble(), c.want) << c.fn;
  }
  EXPECT_EQ(text("deref_str", {Value()}), "");
  EXPECT_EQ(text("deref_str", {"x"}), "x");
  EXPECT_EQ(text("asset", {"/static/shell.js"}), "/static/shell.js?v=1");
}

TEST_F(FuncsTest, FailingFunctionStopsTheRender) {
  // Moves the table out of the fixture, so call() and text() must not be used after this line.
  tmpl::Set set(tmpl::Options{}, std::move(funcs_));
  // Parsing succeeds although dict has three arguments: the count is checked only when the
  // function runs, so the failure belongs to Execute.
  ASSERT_TRUE(set.Parse("t", R"({{define "page"}}<p>{{$d := dict "a" 1 "b"}}{{$d.a}}</p>{{end}})"));
  Result<std::string> out = set.Execute("page", Value());
  ASSERT_FALSE(out);
  // Searches for the message within the error, which leaves the engine free to add its own context
  // around it.
  EXPECT_NE(out.error().text().find("dict needs an even number of arguments, got 3"),
            std::string::npos)
      << out.error().text();
}

// Needs no fixture, since it runs with the default options. As the parse fails on a function the
// table lacks, it also checks the table against the names the real pages use.
TEST(PageTemplates, ParseWithTheFullTable) {
  Result<std::unique_ptr<tmpl::Set>> set = ParsePageTemplates();
  ASSERT_TRUE(set) << set.error().text();
  // A parse can succeed with a block missing or renamed, so the blocks are looked up by name as
  // well.
  for (const char* name : {"layout", "bare_layout", "login_content", "setup_content",
                           "users_content", "directory_content", "profile_content"}) {
    EXPECT_TRUE((*set)->Has(name)) << name;
  }
}

}  // namespace
}  // namespace quillfern::api
