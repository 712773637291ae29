/*
 * Runs the dashboard query engine against a freshly opened store and checks what comes back for
 * each kind of target. The fixture takes the store's clock once, tests put in hosts, series,
 * volumes, alerts, endpoints and availability targets by SQL or through the store classes, and the
 * run helper queries the hour that ends at that moment. Results are compared by label, by whole
 * row or as JSON text. The last two tests need no store: they call the formatting helpers and the
 * JSON writer directly.
 */
#include "internal/server/query/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/model/sla.h"
#include "internal/server/store/availability.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::query {
namespace {

using Vars = std::map<std::string, std::string>;

// The ref is the same for all targets built here, so results are told apart by position. A limit
// of 0 stands for none given and leaves the number of rows to the engine.
model::QuerySpec spec(std::string kind, std::string host = "", std::string metric = "",
                      std::string subkey = "", int64_t limit = 0, int64_t host_id = 0) {
  return {.ref = "1:A",
          .kind = std::move(kind),
          .host_id = host_id,
          .host = std::move(host),
          .metric = std::move(metric),
          .subkey = std::move(subkey),
          .limit = limit};
}

// A result holds either series or rows, so the joined list keeps the engine's own order and a test
// can check ranking and membership in one comparison.
std::vector<std::string> labels(const QueryResult& r) {
  std::vector<std::string> out;
  for (const store::SeriesPoints& s : r.series) out.push_back(s.label);
  for (const QueryRow& row : r.rows) out.push_back(row.label);
  return out;
}

std::string toJSON(const QueryResponse& r) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, r);
  return out;
}

class EngineTest : public store::testing::StoreTest {
 protected:
  // The store has to be open before its clock is read, as now_ comes from the store and not from
  // the system.
  void SetUp() override {
    StoreTest::SetUp();
    open();
    now_ = store_->NowMS();
  }

  // A machine with its current CPU percentage.
  void addHost(int64_t id, std::string_view name, double cpu = 0) {
    // Both tables are needed: host gives the name, host_current the CPU value that top_hosts ranks
    // by. The id goes into api_key so that keys differ between hosts. The name is pasted into the
    // SQL as it is and must not contain a quote.
    exec(fmt::format(
        "INSERT INTO host (id, hostname, api_key, created_at) VALUES ({0}, '{1}', 'k{0}', 1);"
        "INSERT INTO host_current (host_id, cpu_pct, last_seen, updated_at) "
        "VALUES ({0}, {2}, {3}, {3})",
        id, name, cpu, now_));
  }
  // Registers a series without any samples. The test picks the id because the engine returns it as
  // the text key of the series: id 10 comes back as "10".
  void addSeries(int64_t id, int64_t host, std::string_view metric, std::string_view subkey = "",
                 std::string_view unit = "percent") {
    exec(
        fmt::format("INSERT INTO series (id, host_id, metric, subkey, unit, created_at) "
                    "VALUES ({}, {}, '{}', '{}', '{}', 1)",
                    id, host, metric, subkey, unit));
  }
  void addSample(int64_t series, double v) {
    // One minute before now_ lies well inside the hour that run asks for, so the sample lands in a
    // bucket of the answer.
    ASSERT_TRUE(store_->Samples().Write({{.series_id = series, .ts = now_ - 60'000, .value = v}}));
  }

  QueryResponse run(const std::vector<model::QuerySpec>& specs, const Vars& vars = {}) {
    // One hour over 400 points would be 9,000 ms a bucket; the engine answers with 10,000, which
    // the first test checks.
    Result<QueryResponse> r = RunQueries(*store_, {}, specs, vars, now_ - 3'600'000, now_, 400);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
    // failed call is recorded and an empty response handed on.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : QueryResponse{};
  }
  QueryResult one(const model::QuerySpec& s, const Vars& vars = {}) {
    QueryResponse r = run({s}, vars);
    EXPECT_EQ(r.results.size(), 1u);
    // The size check above does not stop the test, so the empty case must be caught before
    // indexing.
    return r.results.empty() ? QueryResult{} : r.results[0];
  }

  // Read once per test, so that sample times, the query window and the expected bounds agree
  // exactly.
  int64_t now_ = 0;
};

// The failing target sits between two good ones: it must neither shift their positions nor stop
// them. Both good targets lead to the same series 10.
TEST_F(EngineTest, SeriesTargetsShareOneReadAndKeepTheirOrder) {
  addHost(1, "web-1", 50);
  addSeries(10, 1, "cpu.usage_pct");
  addSample(10, 42);
  QueryResponse r = run({spec("host_series", "web-1", "cpu.usage_pct"), spec("nope"),
                         spec("top_hosts", "", "cpu.usage_pct")});
  EXPECT_EQ(r.from, now_ - 3'600'000);
  EXPECT_EQ(r.to, now_);
  EXPECT_EQ(r.resolution, "raw");
  EXPECT_EQ(r.bucket_ms, 10'000);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[1].error, "unknown query kind \"nope\"");
  // Index 1 is the failed target and has no series to look at.
  for (size_t i : {0, 2}) {
    const QueryResult& res = r.results[i];
    EXPECT_EQ(res.ref, "1:A");
    ASSERT_EQ(res.series.size(), 1u) << i;
    EXPECT_EQ(res.series[0].key, "10");
    EXPECT_EQ(res.series[0].unit, "percent");
    ASSERT_EQ(res.series[0].points.size(), 1u);
    EXPECT_EQ(res.series[0].points[0].av, 42);
  }
  // The same series is named by what tells lines apart in its panel: the metric's label for one
  // host's series, the host name when hosts are compared.
  EXPECT_EQ(r.results[0].series[0].label, alert::SeriesLabel("cpu.usage_pct", ""));
  EXPECT_EQ(r.results[2].series[0].label, "web-1");
}

TEST_F(EngineTest, RowKindsAloneMakeNoRangeRead) {
  QueryResponse r = run({spec("top_volumes"), spec("open_alerts"), spec("cert_expiry")});
  // A bucket size of 0 and an empty resolution are the visible signs that no range read took
  // place.
  EXPECT_EQ(r.bucket_ms, 0);
  EXPECT_EQ(r.resolution, "");
  // A row kind without rows has neither rows nor series in its result.
  EXPECT_NE(toJSON(r).find(R"("results":[{"ref":"1:A","kind":"top_volumes"},)"), std::string::npos)
      << toJSON(r);
}

// One host with one series exists, so each case fails for a single reason. A missing variable
// gives the same message whether vars is empty or merely lacks that name, and blanks around the
// reference are dropped. Host names match by exact case. Id 42 belongs to no host, yet the message
// is about the missing series, while an unknown name is reported as such.
TEST_F(EngineTest, TargetErrors) {
  addHost(1, "web-1");
  addSeries(10, 1, "cpu.usage_pct");
  struct {
    model::QuerySpec spec;
    Vars vars;
    const char* want;
  } cases[] = {
      {spec("host_series", "$host", "cpu.usage_pct"), {}, "variable $host has no value"},
      {spec("host_series", " ${host} ", "cpu.usage_pct"), {}, "variable ${host} has no value"},
      {spec("host_series", "$host", "cpu.usage_pct"),
       {{"other", "x"}},
       "variable $host has no value"},
      {spec("host_series", "", "cpu.usage_pct", "", 0, 42),
       {},
       "no cpu.usage_pct series on host 42"},
      {spec("host_series", "web-1", "mem.used_pct"),
       {},
       "no mem.used_pct series on host \"web-1\""},
      {spec("host_series", "web-1", "cpu.usage_pct", "core9"),
       {},
       "no cpu.usage_pct series on host \"web-1\""},
      {spec("host_series", "WEB-1", "cpu.usage_pct"), {}, "no host named \"WEB-1\""},
      {spec("host_series", "  ", "cpu.usage_pct"), {}, "host_series needs host_id or host"},
      {spec("host_series", "web-1"), {}, "host_series needs a metric"},
      {spec("top_hosts", "", "fs.used_pct"), {}, "top_hosts does not rank by \"fs.used_pct\""},
      {spec(""), {}, "unknown query kind \"\""},
  };
  for (const auto& c : cases) {
    QueryResult r = one(c.spec, c.vars);
    EXPECT_EQ(r.error, c.want) << c.spec.host << " " << c.spec.metric;
    // A result with an error carries no series, even where the host itself was found.
    EXPECT_TRUE(r.series.empty());
  }
}

// References are replaced inside longer text too: "cpu.$m" becomes "cpu.usage_pct". The two hosts
// have the same metric, so key 20 shows that the variable, and not the first match, chose web-2.
TEST_F(EngineTest, VariablesNameTheHost) {
  addHost(1, "web-1");
  addHost(2, "web-2");
  addSeries(10, 1, "cpu.usage_pct");
  addSeries(20, 2, "cpu.usage_pct");
  for (const char* ref : {"$host", "${host}"}) {
    QueryResult r =
        one(spec("host_series", ref, "cpu.$m"), {{"host", "web-2"}, {"m", "usage_pct"}});
    ASSERT_EQ(r.series.size(), 1u) << ref << ": " << r.error;
    EXPECT_EQ(r.series[0].key, "20");
  }
}

TEST_F(EngineTest, HostSeriesWithoutSubkeyTakesEveryMount) {
  addHost(1, "web-1");
  // Added in the opposite order of the expected labels, so the answer must be sorted by mount and
  // not by id.
  addSeries(11, 1, "fs.used_pct", "/var");
  addSeries(12, 1, "fs.used_pct", "/");
  // The wanted metric is a prefix of this one; a match by prefix would bring in a third series.
  addSeries(13, 1, "fs.used_pct_other", "/");
  addSample(11, 5);
  QueryResult all = one(spec("host_series", "", "fs.used_pct", "", 0, 1));
  EXPECT_EQ(labels(all), (std::vector<std::string>{"/", "/var"}));
  ASSERT_EQ(all.series.size(), 2u);
  // A series without samples in the window has no points, written as null.
  EXPECT_TRUE(all.series[0].points.empty());
  EXPECT_NE(
      toJSON(run({spec("host_series", "", "fs.used_pct", "/", 0, 1)})).find("\"points\":null"),
      std::string::npos);
  // Naming the subkey narrows the answer to that one mount, here with the host given by name
  // instead of id.
  EXPECT_EQ(labels(one(spec("host_series", "web-1", "fs.used_pct", "/var"))),
            (std::vector<std::string>{"/var"}));
}

TEST_F(EngineTest, TopHostsRankByCurrentValueTiesByName) {
  // Seven hosts; c and b tie, and g ranks but has no series of the metric.
  const struct {
    int64_t id;
    const char* name;
    double cpu;
  } hosts[] = {{1, "a", 10}, {2, "c", 70}, {3, "b", 70}, {4, "d", 50},
               {5, "e", 40}, {6, "f", 5},  {7, "g", 90}};
  for (const auto& h : hosts) {
    addHost(h.id, h.name, h.cpu);
    // Host g has the highest CPU value but gets no series of the metric, which makes it take a
    // place in the ranking without showing a line.
    if (h.id != 7) addSeries(h.id * 10, h.id, "cpu.usage_pct", "total");
  }
  // Host c now has series 20 with subkey "total" and series 21 with none. The one without a subkey
  // wins although its id is higher.
  addSeries(21, 2, "cpu.usage_pct", "");  // the host-level series comes first for c
  addSeries(8, 7, "mem.used_pct");
  // Both limits end up as five ranked hosts: g, b, c, d, e. With g dropped for want of a series,
  // four labels remain.
  for (int64_t limit : {0, 50}) {
    QueryResult r = one(spec("top_hosts", "", "cpu.usage_pct", "", limit));
    EXPECT_EQ(labels(r), (std::vector<std::string>{"b", "c", "d", "e"})) << limit;
  }
  // The limit cuts the ranking before series are looked up: the first three are g, b and c, so two
  // lines remain and d does not move up.
  QueryResult two = one(spec("top_hosts", "", "cpu.usage_pct", "", 3));
  EXPECT_EQ(labels(two), (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(two.series.size(), 2u);
  EXPECT_EQ(two.series[1].key, "21");
  EXPECT_EQ(two.series[1].subkey, "");
  // Host b has no series without a subkey, so its "total" series is taken instead.
  EXPECT_EQ(two.series[0].subkey, "total");
}

// Twelve volumes, one per host, are filled from 70 to 92 per cent in steps of 2. That is more than
// the ten rows given by default and covers each status: the highest is critical at 92, the third
// is a warning at 88.
TEST_F(EngineTest, VolumeRows) {
  for (int i = 0; i < 12; ++i) {
    addHost(i + 1, fmt::format("h{:02}", i));
    // Growth is NULL for 0, 3, 6 and 9, zero for 1, and otherwise i times 1,048,576 bytes, so that
    // it prints as i MB a day. Only the last volume has a time to full.
    exec(fmt::format(
        "INSERT INTO volume_current (host_id, mount, used_pct, growth_bytes_per_day, "
        "hours_to_full, last_seen) VALUES ({}, '/d{}', {}, {}, {}, 1)",
        i + 1, i, 70 + i * 2, i % 3 == 0 ? "NULL" : std::to_string(i == 1 ? 0 : i * 1048576),
        i == 11 ? "72" : "NULL"));
  }
  for (int64_t limit : {0, 150}) {
    // A limit of 150 gives ten rows as well, just as 0 does.
    EXPECT_EQ(one(spec("top_volumes", "", "", "", limit)).rows.size(), 10u) << limit;
  }
  QueryResult top = one(spec("top_volumes", "", "", "", 3));
  ASSERT_EQ(top.rows.size(), 3u);
  EXPECT_EQ(top.rows[0], (QueryRow{.label = "/d11",
                                   .sublabel = "h11",
                                   .value = 92,
                                   .status = "critical",
                                   .link = "/hosts/12?tab=volumes&highlight=/d11"}));
  EXPECT_EQ(top.rows[2].value, 88);
  EXPECT_EQ(top.rows[2].status, "warning");

  // Growth: unknown (every third) and zero left out, fastest first.
  QueryResult growth = one(spec("volume_growth", "", "", "", 2));
  ASSERT_EQ(growth.rows.size(), 2u);
  EXPECT_EQ(growth.rows[0].label, "/d11");
  // The 72 hours to full are 48 or more, so they are written as days: 72 / 24 = 3.
  EXPECT_EQ(growth.rows[0].sublabel, "h11 · full in 3d");
  EXPECT_EQ(growth.rows[0].value_text, "+11 MB/day");
  EXPECT_EQ(growth.rows[1].label, "/d10");
  EXPECT_EQ(growth.rows[1].sublabel, "h10");
  // Of twelve volumes four have unknown growth and one has none, which leaves seven, fewer than
  // the default limit.
  EXPECT_EQ(one(spec("volume_growth")).rows.size(), 7u);
}

// Three open alerts on one host under two rules serve both row kinds: open_alerts gives a row per
// alert, rule_summary a row per rule with the number of entities as its value.
TEST_F(EngineTest, AlertRows) {
  addHost(1, "web-1");
  exec(
      "INSERT INTO alert_rule (id, name, metric, enabled, created_at, updated_at) VALUES "
      "(100, 'CPU', 'cpu.usage_pct', 1, 1, 1), (200, 'Disk', 'fs.used_pct', 1, 1, 1)");
  exec(fmt::format(
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, entity_label, "
      "discovered_at, state, state_since, last_eval_at, last_value) VALUES "
      "(1, 100, 'host', 'h:1', 1, '', 1, 'critical', 30, {0}, 97.5),"
      "(2, 200, 'volume', 'v:1:/', 1, '/', 1, 'warning', 20, {0}, NULL),"
      "(3, 200, 'volume', 'v:1:/var', 1, '/var', 1, 'warning', 10, {0}, 85)",
      now_));
  QueryResult open = one(spec("open_alerts"));
  ASSERT_EQ(open.rows.size(), 3u);
  EXPECT_EQ(open.rows[0], (QueryRow{.label = "CPU",
                                    .sublabel = "web-1",
                                    .value = 97.5,
                                    .status = "critical",
                                    .link = "/alerts/1"}));
  // The host alert has an empty entity label and shows the host name alone; a volume alert adds
  // its mount after it.
  EXPECT_EQ(open.rows[1].sublabel, "web-1 · /");
  // A NULL last_value must stay absent; as 0 it would read like a real measurement.
  EXPECT_FALSE(open.rows[1].value.has_value());

  QueryResult rules = one(spec("rule_summary"));
  ASSERT_EQ(rules.rows.size(), 2u);
  EXPECT_EQ(rules.rows[0], (QueryRow{.label = "CPU",
                                     .sublabel = "cpu.usage_pct · 1 entity",
                                     .value = 1,
                                     .value_text = "1",
                                     .status = "critical",
                                     .link = "/alerts/rules/100"}));
  // Two alerts share rule 200, so the count takes the plural; rule 100 with one alert reads "1
  // entity".
  EXPECT_EQ(rules.rows[1].sublabel, "fs.used_pct · 2 entities");
}

// The endpoints are created in an order that matches neither name nor days, so the result can only
// come from sorting: 3 days, then 20, then those without a known number of days by name.
TEST_F(EngineTest, CertExpiryRowsKnownDaysFirst) {
  store::Endpoints eps(*store_);
  store::CertStates states(*store_);
  // Read order is by name: a-never, b-fail, c-later, d-soon, e-notls.
  const struct {
    const char* name;
    std::optional<double> days;
    const char* tier;
    const char* last_error;
  } cases[] = {{"c-later", 20, "ok", ""},
               {"a-never", std::nullopt, nullptr, ""},
               {"d-soon", 3, "warning", ""},
               {"b-fail", std::nullopt, "", "connection refused"}};
  for (const auto& c : cases) {
    model::Endpoint e;
    e.url = fmt::format("https://{}.example/", c.name);
    Result<model::Endpoint> made = eps.CreateEndpoint(c.name, e);
    ASSERT_TRUE(made) << made.error().text();
    // A null tier marks an endpoint that gets no saved state at all, as if not checked yet. That
    // differs from b-fail, which has a state with an empty tier and an error.
    if (c.tier == nullptr) continue;
    model::CertState st;
    st.host_id = made->host_id;
    st.tier = c.tier;
    st.days_left = c.days;
    st.last_error = c.last_error;
    st.last_checked = now_;
    ASSERT_TRUE(states.SaveCertState(st));
  }
  model::Endpoint plain;
  plain.url = "https://e.example/";
  // With the TLS check off this endpoint must not appear, not even as "not checked".
  plain.check_tls = false;
  ASSERT_TRUE(eps.CreateEndpoint("e-notls", plain));

  QueryResult r = one(spec("cert_expiry"));
  EXPECT_EQ(labels(r), (std::vector<std::string>{"d-soon", "c-later", "a-never", "b-fail"}));
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[0].value_text, "3 days");
  EXPECT_EQ(r.rows[0].status, "warning");
  EXPECT_EQ(r.rows[0].sublabel, "https://d-soon.example/");
  EXPECT_EQ(r.rows[1].status, "up");
  // The link ends in 2 because a-never is the second endpoint created; the value stays absent as
  // no days are known.
  EXPECT_EQ(r.rows[2], (QueryRow{.label = "a-never",
                                 .sublabel = "https://a-never.example/",
                                 .value_text = "not checked",
                                 .status = "unknown",
                                 .link = "/certificates/2"}));
  EXPECT_EQ(r.rows[3].value_text, "unreachable");
  EXPECT_EQ(r.rows[3].status, "critical");  // a failed check raises the tier
  EXPECT_EQ(one(spec("cert_expiry", "", "", "", 1)).rows.size(), 1u);
}

// Web has no recorded downtime, so it stands at 100 per cent with its budget untouched. The target
// prints as "99.500%" and the value as "100%" because decimals depend on the size of the number
// and trailing zeros go only from 99.99 up.
TEST_F(EngineTest, SLARowsOnlyEnabledTargets) {
  addHost(1, "web-1");
  store::Availability slas(*store_);
  model::SLA on;
  on.name = "Web";
  on.target_pct = 99.5;
  ASSERT_TRUE(slas.CreateSLA(on));
  model::SLA off;
  off.name = "Archive";
  off.enabled = false;
  ASSERT_TRUE(slas.CreateSLA(off));
  // The shipped "Fleet availability" and Web, by name; the disabled target is left out.
  QueryResult r = one(spec("sla_status"));
  EXPECT_EQ(labels(r), (std::vector<std::string>{"Fleet availability", "Web"})) << r.error;
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1], (QueryRow{.label = "Web",
                                 .sublabel = "target 99.500% · 0% of budget spent",
                                 .value = 100,
                                 .value_text = "100%",
                                 .status = "up"}));
  EXPECT_EQ(labels(one(spec("sla_status", "", "", "", 1))),
            (std::vector<std::string>{"Fleet availability"}));
}

// The stop is requested before the call, so the range read fails at once. The series must exist:
// without it the target would carry its own error and no range read would be needed.
TEST_F(EngineTest, AFailedRangeReadFailsTheCall) {
  addHost(1, "web-1");
  addSeries(10, 1, "cpu.usage_pct");
  std::stop_source stop;
  stop.request_stop();
  Result<QueryResponse> r =
      RunQueries(*store_, stop.get_token(), {spec("host_series", "web-1", "cpu.usage_pct")}, {},
                 now_ - 3'600'000, now_, 60);
  ASSERT_FALSE(r);
  // A search from the end limited to position 0 finds the text only at the very start, so this
  // checks the prefix and leaves the cause open.
  EXPECT_EQ(r.error().text().rfind("range: ", 0), 0u) << r.error().text();
}

TEST(Formatting, Helpers) {
  // 1,610,612,736 is 1.5 times 2^30. The unit follows the size without the sign, so minus 2^21
  // bytes prints as -2 MB and not in KB.
  EXPECT_EQ(growthText(1'610'612'736), "+1.5 GB/day");
  EXPECT_EQ(growthText(-2'097'152), "-2 MB/day");
  EXPECT_EQ(growthText(10'240), "+10 KB/day");
  EXPECT_EQ(roundDays(30), "30h");
  EXPECT_EQ(roundDays(72), "3d");
  struct {
    double in;
    // The values sit on both sides of each step: 99.995 is first written as 99.9950 and loses one
    // zero, 99.5 keeps its three decimals and 98.7 its two.
    const char* want;
  } pcts[] = {{100, "100%"},     {99.995, "99.995%"}, {99.99, "99.99%"},
              {99.5, "99.500%"}, {98.7, "98.70%"},    {0, "0.00%"}};
  for (const auto& c : pcts) EXPECT_EQ(trimPct(c.in), c.want) << c.in;
  struct {
    const char* tier;
    const char* want;
  } tiers[] = {{"ok", "up"},
               {"info", "warning"},
               {"warning", "warning"},
               {"critical", "critical"},
               {"emergency", "critical"},
               {"expired", "critical"},
               {"", "unknown"},
               {"OK", "unknown"}};
  for (const auto& c : tiers) EXPECT_EQ(certTierStatus(c.tier), c.want) << c.tier;
  // Both limits belong to the higher status: exactly 90 is critical and exactly 80 a warning.
  EXPECT_EQ(volumeStatus(90), "critical");
  EXPECT_EQ(volumeStatus(80), "warning");
  EXPECT_EQ(volumeStatus(79.9), "up");
  sla::Result r;
  r.meeting = true;
  r.budget_used_pct = 49.9;
  EXPECT_EQ(budgetStatus(r), "up");
  r.budget_used_pct = 50;
  EXPECT_EQ(budgetStatus(r), "warning");
  r.budget_used_pct = 100;
  EXPECT_EQ(budgetStatus(r), "critical");
  // A missed target is critical by itself, even with no budget used.
  r.meeting = false;
  r.budget_used_pct = 0;
  EXPECT_EQ(budgetStatus(r), "critical");
  // The null pointer is what makes top_hosts refuse this metric, as TargetErrors expects.
  EXPECT_EQ(currentColumnFor("fs.used_pct"), nullptr);
  model::Host h;
  EXPECT_EQ(currentColumnFor("load.per_core")(h), 0);
  h.load_per_core = 1.5;
  EXPECT_EQ(currentColumnFor("load.per_core")(h), 1.5);
}

// Leaving out applies inside results and rows. At the top level a zero bucket_ms and an empty
// resolution are still written, so a reader finds those keys in each response.
TEST(QueryJSON, LeavesOutWhatIsEmpty) {
  QueryResponse r{.from = 1, .to = 2, .query_ms = 3};
  r.results.push_back({.ref = "3:A", .kind = "nope", .error = "bad"});
  r.results.push_back(
      {.ref = "3:B", .kind = "cert_expiry", .rows = {{.label = "x", .value_text = "not checked"}}});
  EXPECT_EQ(
      toJSON(r),
      R"({"from":1,"to":2,"bucket_ms":0,"resolution":"","results":[)"
      R"({"ref":"3:A","kind":"nope","error":"bad"},)"
      R"({"ref":"3:B","kind":"cert_expiry","rows":[{"label":"x","value_text":"not checked"}]}],)"
      R"("query_ms":3})");
}

}  // namespace
}  // namespace quillfern::query
