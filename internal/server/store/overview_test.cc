/*
 * Tests the overview in two layers. The plain functions topBy, fleetVitals and downHosts get host
 * lists built in memory, while the fixture tests seed rows with SQL and read them back through
 * LoadOverview. The seeded times are offsets from one instant, now_, and load() passes that same
 * instant in, so ages, the hour-ago comparison and the resolved window come out exact. Each
 * fixture test inserts its machines first, then their current state and episodes, and checks
 * either the Overview's fields or its JSON text.
 */
#include "internal/server/store/overview.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

constexpr int64_t kMinuteMS = 60'000;
constexpr int64_t kHourMS = 60 * kMinuteMS;

// Readings left out stay 0, which fleetVitals treats as a missing reading, so a test can drop one
// measure by omitting or zeroing it. The last check-in and the parent are not parameters; a test
// that needs them sets the fields afterwards.
model::Host host(int64_t id, std::string name, std::string status, double cpu = 0, double mem = 0,
                 double disk = 0) {
  model::Host h;
  h.id = id;
  h.hostname = std::move(name);
  h.status = std::move(status);
  h.last_cpu_pct = cpu;
  h.last_mem_pct = mem;
  h.last_disk_pct = disk;
  return h;
}

std::vector<std::string> names(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The choice is made at compile time for the row type: a DownHost holds its name inside its
    // host member, while Host and FleetSegment have hostname directly. The untaken branch is
    // discarded, so it need not compile for that type.
    if constexpr (requires { r.host; }) {
      out.push_back(r.host.hostname);
    } else {
      out.push_back(r.hostname);
    }
  }
  return out;
}

TEST(TopBy, HighestFirstTiesInInputOrderCutToN) {
  const std::vector<model::Host> in = {host(1, "a", "up", 10), host(2, "b", "up", 50),
                                       host(3, "c", "up", 10), host(4, "d", "up", 50),
                                       host(5, "e", "up", 30)};
  const auto cpu = [](const model::Host& h) { return h.last_cpu_pct; };
  // Asking for 10 of 5 hosts returns all 5. b and d share 50 and a and c share 10, so each pair
  // must keep its input order, which an unstable sort would not guarantee.
  EXPECT_EQ(names(topBy(in, 10, cpu)), (std::vector<std::string>{"b", "d", "e", "a", "c"}));
  EXPECT_EQ(names(topBy(in, 3, cpu)), (std::vector<std::string>{"b", "d", "e"}));
  EXPECT_EQ(names(topBy(in, 5, cpu)).size(), 5u);
  // The input keeps its order.
  EXPECT_EQ(names(in), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(topBy({}, 3, cpu).empty());
}

TEST(FleetVitals, CountsReportingHostsAndSkipsMissingReadings) {
  const std::vector<model::Host> hosts = {
      host(1, "a", "up", 0, 40, 80),        // no CPU reading: reporting, not in the CPU mean
      host(2, "b", "warning", 80, 60, 20),  // exactly 80: hot
      host(3, "c", "critical", 40, 95),     // no disk reading
      host(4, "d", "no_data", 99, 99, 99),  // silent hosts take no part
      host(5, "e", "unknown", 99, 99, 99),     host(6, "f", "down", 99, 99, 99),
      host(7, "g", "unreachable", 99, 99, 99),
  };
  FleetVitals v = fleetVitals(hosts);
  EXPECT_EQ(v.reporting, 3);
  // Each mean divides by the hosts that have that reading, not by the three reporting: CPU (80 +
  // 40) / 2 = 60, memory (40 + 60 + 95) / 3 = 65, disk (80 + 20) / 2 = 50.
  EXPECT_DOUBLE_EQ(v.cpu_pct, 60);
  EXPECT_DOUBLE_EQ(v.mem_pct, 65);
  EXPECT_DOUBLE_EQ(v.disk_pct, 50);
  // One host per measure reaches 80: b with CPU at exactly 80, c with memory at 95, a with disk at
  // exactly 80. The 99s of the silent hosts would raise these counts if they took part.
  EXPECT_EQ(v.cpu_hot, 1);
  EXPECT_EQ(v.mem_hot, 1);
  EXPECT_EQ(v.disk_hot, 1);

  // With no reporting host there is nothing to divide by, and the mean must be 0 rather than NaN.
  FleetVitals none = fleetVitals({host(1, "a", "unknown")});
  EXPECT_EQ(none.reporting, 0);
  EXPECT_EQ(none.cpu_pct, 0);
}

TEST(DownHosts, LongestSilentFirstWithTheParentsName) {
  std::vector<model::Host> hosts = {
      host(1, "a-up", "up"),         host(2, "b-ten", "no_data"),
      host(3, "c-nine", "no_data"),  host(4, "d-unreach", "unreachable"),
      host(5, "e-never", "unknown"), host(6, "f-orphan", "down"),
  };
  hosts[1].last_seen = 10 * kHourMS;
  hosts[2].last_seen = 9 * kHourMS;
  hosts[3].last_seen = 10 * kHourMS;
  // Id 3 is c-nine, which is itself silent; a parent supplies its name whatever its own status.
  hosts[3].parent_host_id = 3;
  hosts[5].parent_host_id = 99;  // not a machine of the list

  std::vector<DownHost> down = downHosts(hosts);
  // f-orphan never reported: silent since 0. b-ten and d-unreach tie and keep name order.
  EXPECT_EQ(names(down), (std::vector<std::string>{"f-orphan", "c-nine", "b-ten", "d-unreach"}));
  EXPECT_EQ(down[0].down_since_ms, 0);
  EXPECT_FALSE(down[0].last_good_ms);
  EXPECT_EQ(down[0].parent_name, "");
  // The optional is compared with a plain number, so this also fails when last_good_ms is absent.
  EXPECT_EQ(down[1].last_good_ms, 9 * kHourMS);
  EXPECT_TRUE(down[3].is_unreachable);
  EXPECT_EQ(down[3].parent_name, "c-nine");
  EXPECT_FALSE(down[2].is_unreachable);
}

// Machines 1 to 4 and an endpoint, rule 100; the clock's now is now_.
class OverviewTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    // The time is read once and kept, so rows seeded later in a test and the overview built from
    // them share the same now. The store has to be open before the rule is inserted, and the rule
    // comes before the episodes that refer to it.
    now_ = clock_.NowMS();
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) "
        "VALUES (100, 'CPU', 'cpu.usage_pct', 1, 1)");
  }
  void machine(int64_t id, const char* name, std::string_view kind = "machine") {
    exec(fmt::format(
        "INSERT INTO host (id, hostname, api_key, created_at, kind) VALUES ({}, '{}', 'k{}', 1, "
        "'{}')",
        id, name, id, kind));
  }
  // The host's current state, last seen `ago` ms before now.
  void current(int64_t id, int64_t ago, double cpu, double mem, double disk, int64_t crit = 0) {
    exec(fmt::format(
        "INSERT INTO host_current (host_id, cpu_pct, mem_pct, max_fs_pct, open_crit, last_seen, "
        "updated_at) VALUES ({}, {}, {}, {}, {}, {}, 1)",
        id, cpu, mem, disk, crit, now_ - ago, now_));
  }
  // An instance of rule 100 on the host with one episode of worst state `worst` from started to
  // resolved (open when 0).
  void episode(int64_t id, int64_t host, const char* worst, int64_t started, int64_t resolved,
               const char* state = "ok") {
    // The numbered placeholders let both statements draw on one argument list. The instance and
    // its episode share an id, and the entity id joins host and id, so one host can hold many
    // instances of rule 100. The start time doubles as state_since, which is what orders the open
    // alerts. The instance's state is independent of the episode being open: a test that wants
    // rows in open_alerts passes a state other than the default "ok".
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at) VALUES ({0}, 100, 'host', 'h:{1}:{0}', {1}, 1, '{4}', "
        "{2}, 1);"
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, "
        "worst_state) VALUES ({0}, {0}, 100, {1}, {2}, {3}, '{5}')",
        id, host, started, resolved > 0 ? std::to_string(resolved) : "NULL", state, worst));
  }
  // A failed read is recorded with its error text and an empty Overview is returned, so the caller
  // never dereferences an error. ASSERT macros cannot be used here because they need a function
  // returning void.
  Overview load(OverviewOptions opts = {}) {
    Result<Overview> o = Overviews(*store_).LoadOverview(now_, opts);
    EXPECT_TRUE(o) << o.error().text();
    return o ? *o : Overview{};
  }
  static std::string json(const Overview& o) {
    std::string out;
    json::Writer w(out);
    WriteJSON(w, o);
    return out;
  }

  int64_t now_ = 0;
};

TEST_F(OverviewTest, EmptyFleet) {
  // No machine, but an endpoint with a critical episode open an hour ago.
  machine(9, "probe", "endpoint");
  // Started two hours ago and never resolved, so it was open an hour ago. The endpoint is not
  // counted as a machine now, which makes the critical delta 0 - 1 = -1.
  episode(1, 9, "critical", now_ - 2 * kHourMS, 0);

  Overview o = load();
  // Comparing the whole text fixes the key order, the order of the statuses and which empty lists
  // are written as null and which as []. Critical and warning carry a delta even when no host had
  // such an episode; here the other statuses have none.
  EXPECT_EQ(json(o),
            "{\"total_hosts\":0,\"status\":["
            "{\"status\":\"down\",\"count\":0,\"delta\":0,\"has_delta\":false},"
            "{\"status\":\"critical\",\"count\":0,\"delta\":-1,\"has_delta\":true},"
            "{\"status\":\"warning\",\"count\":0,\"delta\":0,\"has_delta\":true},"
            "{\"status\":\"unreachable\",\"count\":0,\"delta\":0,\"has_delta\":false},"
            "{\"status\":\"no_data\",\"count\":0,\"delta\":0,\"has_delta\":false},"
            "{\"status\":\"maintenance\",\"count\":0,\"delta\":0,\"has_delta\":false},"
            "{\"status\":\"up\",\"count\":0,\"delta\":0,\"has_delta\":false},"
            "{\"status\":\"unknown\",\"count\":0,\"delta\":0,\"has_delta\":false}],"
            "\"down\":null,\"top_cpu\":[],\"top_memory\":[],\"top_volumes\":null,"
            "\"open_alerts\":[],\"recently_resolved\":null,\"fleet\":null,"
            "\"vitals\":{\"cpu_pct\":0,\"mem_pct\":0,\"disk_pct\":0,\"reporting\":0,\"cpu_hot\":0,"
            "\"mem_hot\":0,\"disk_hot\":0},"
            "\"generated_at\":" +
                std::to_string(now_) + ",\"query_ms\":0}");
}

TEST_F(OverviewTest, DeltasAgainstTheEpisodesOpenAnHourAgo) {
  // The formatted name is a temporary that lives until machine() returns, which is long enough for
  // its c_str(). Zero padding keeps name order equal to id order.
  for (int64_t id = 1; id <= 4; ++id) machine(id, fmt::format("web-{:02d}", id).c_str());
  machine(5, "probe", "endpoint");
  // open_crit stays 0 and web-03 has no episode at all, so the critical status of these hosts
  // follows from their CPU reading.
  current(1, kMinuteMS, 95, 10, 10);  // critical
  current(2, kMinuteMS, 96, 10, 10);  // critical
  current(3, kMinuteMS, 97, 10, 10);  // critical
  current(4, 2 * kHourMS, 1, 1, 1);   // no_data
  current(5, kMinuteMS, 99, 99, 99);  // an endpoint: not part of it

  const int64_t hour_ago = now_ - kHourMS;
  episode(1, 1, "critical", hour_ago - 10 * kMinuteMS, 0);  // open then and now
  episode(2, 1, "critical", hour_ago - 30 * kMinuteMS,
          hour_ago - 20 * kMinuteMS);                         // over before: not counted
  episode(3, 1, "critical", hour_ago - kMinuteMS, hour_ago);  // resolved exactly then: open
  episode(4, 4, "no_data", hour_ago, hour_ago + kMinuteMS);   // started exactly then
  episode(5, 2, "warning", hour_ago + kMinuteMS, 0);          // began later: not counted
  episode(6, 5, "unreachable", hour_ago - kMinuteMS, 0);      // counts, whatever the host kind

  Overview o = load();
  EXPECT_EQ(o.total_hosts, 4);
  // Each delta is the count now minus the distinct hosts an hour ago. Critical: episodes 1 and 3
  // were both open then but belong to web-01, so 3 - 1 = 2. Unreachable: 0 - 1 = -1 from the
  // endpoint's episode. No_data: 1 - 1 = 0, a real zero with has_delta set.
  struct {
    std::string status;
    int64_t count, delta;
    bool has_delta;
  } want[] = {
      {"down", 0, 0, false},        {"critical", 3, 2, true}, {"warning", 0, 0, true},
      {"unreachable", 0, -1, true}, {"no_data", 1, 0, true},  {"maintenance", 0, 0, false},
      {"up", 0, 0, false},          {"unknown", 0, 0, false},
  };
  ASSERT_EQ(o.status.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(o.status[i].status, want[i].status);
    EXPECT_EQ(o.status[i].count, want[i].count) << want[i].status;
    EXPECT_EQ(o.status[i].delta, want[i].delta) << want[i].status;
    EXPECT_EQ(o.status[i].has_delta, want[i].has_delta) << want[i].status;
  }
  // Worst first, host-name order within a status.
  EXPECT_EQ(names(o.fleet), (std::vector<std::string>{"web-01", "web-02", "web-03", "web-04"}));
  EXPECT_EQ(o.fleet.back().status, "no_data");
  EXPECT_EQ(names(o.down), (std::vector<std::string>{"web-04"}));
  EXPECT_EQ(o.vitals.reporting, 3);
  EXPECT_EQ(o.vitals.cpu_hot, 3);
  // (95 + 96 + 97) / 3 = 96; the silent web-04 with its 1 is left out.
  EXPECT_DOUBLE_EQ(o.vitals.cpu_pct, 96);
  // Every machine takes part in the top lists, the silent one by its last values.
  EXPECT_EQ(names(load({.top_n = 2}).top_cpu), (std::vector<std::string>{"web-03", "web-02"}));
  // The first three tie at 10 and stay in name order; web-04 comes last with 1.
  EXPECT_EQ(names(o.top_memory),
            (std::vector<std::string>{"web-01", "web-02", "web-03", "web-04"}));
}

TEST_F(OverviewTest, OpenAlertsResolvedEpisodesAndVolumes) {
  machine(1, "web-01");
  current(1, kMinuteMS, 10, 10, 10);
  // The start times rise by a millisecond per id, so id 20 has the newest state change. Twenty
  // instances exceed the default limit of 15.
  for (int64_t id = 1; id <= 20; ++id) {
    episode(id, 1, "warning", now_ - 100 * kMinuteMS + id, 0, "warning");
  }
  // Four resolved episodes: three within the day, newest first; one older than a day.
  episode(21, 1, "critical", now_ - 30 * kHourMS, now_ - 25 * kHourMS);
  episode(22, 1, "critical", now_ - 3 * kHourMS, now_ - 2 * kHourMS);
  episode(23, 1, "critical", now_ - 3 * kHourMS, now_ - kHourMS);
  episode(24, 1, "critical", now_ - 3 * kHourMS, now_ - 23 * kHourMS);
  exec(
      "INSERT INTO volume_current (host_id, mount, used_pct, size_bytes, used_bytes, last_seen) "
      "VALUES (1, '/', 40, 100, 40, 1), (1, '/var', 90, 100, 90, 1), (1, '/tmp', 5, 100, 5, 1)");

  Overview o = load({.top_n = 2});
  EXPECT_EQ(o.open_alerts.size(), 15u);
  EXPECT_EQ(o.open_alerts.front().id, 20);  // newest state change first
  std::vector<int64_t> resolved;
  for (const model::AlertEpisode& e : o.resolved) resolved.push_back(e.id);
  // The resolution time alone decides membership and order: 1, 2 and 23 hours ago give 23, 22, 24.
  // Episode 21 ended 25 hours ago, outside the default window of one day.
  EXPECT_EQ(resolved, (std::vector<int64_t>{23, 22, 24}));
  EXPECT_EQ(o.resolved.front().hostname, "web-01");
  EXPECT_EQ(o.resolved.front().rule_name, "CPU");
  ASSERT_EQ(o.top_volumes.size(), 2u);
  EXPECT_EQ(o.top_volumes[0].mount, "/var");
  EXPECT_EQ(o.top_volumes[0].hostname, "web-01");

  // A top_n beyond the data returns just the three volumes there are. The 26-hour window admits
  // all four resolved episodes, but alert_limit cuts that list to 2 as well; the last check lifts
  // the limit and gets 4.
  Overview wide = load({.top_n = 500, .alert_limit = 2, .resolved_for_ms = 26 * kHourMS});
  EXPECT_EQ(wide.open_alerts.size(), 2u);
  EXPECT_EQ(wide.resolved.size(), 2u);
  EXPECT_EQ(wide.top_volumes.size(), 3u);
  EXPECT_EQ(load({.resolved_for_ms = 26 * kHourMS}).resolved.size(), 4u);
}

TEST_F(OverviewTest, ADownHostJSONCarriesTheHostKeysAndItsSilence) {
  machine(1, "db-01");
  machine(2, "db-02");
  current(1, 3 * kHourMS, 1, 1, 1);
  // db-02 has no current state, yet it is a machine of the fleet, so its name can still be given
  // as the parent.
  exec("UPDATE host SET parent_host_id = 2 WHERE id = 1");
  Overview o = load();
  ASSERT_EQ(o.down.size(), 1u);
  std::string out;
  json::Writer w(out);
  WriteJSON(w, o.down[0]);
  EXPECT_NE(out.find("\"hostname\":\"db-01\""), std::string::npos) << out;
  // Matching from the last host key to the closing brace shows that the four added keys follow the
  // host's own keys directly and end the object. Both times are the last check-in, three hours
  // ago.
  EXPECT_NE(out.find(fmt::format("\"open_warn\":0,\"down_since_ms\":{0},\"last_good_ms\":{0},"
                                 "\"parent_name\":\"db-02\",\"is_unreachable\":false}}",
                                 now_ - 3 * kHourMS)),
            std::string::npos)
      << out;
  // A never-seen host is "unknown": counted there, neither reporting nor down.
  EXPECT_EQ(o.status[7].count, 1);
  EXPECT_EQ(o.vitals.reporting, 0);
}

}  // namespace
}  // namespace quillfern::store
