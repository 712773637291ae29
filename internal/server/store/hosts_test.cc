/*
 * Checks the host registry at two levels: rules that need no database (hostname cleaning, status,
 * staleness, sort keys) as plain tests, and the operations of Hosts against a store that the
 * fixture opens. The store tests act through the registry, then look at the outcome both through
 * its readers and with direct SQL, so a value that a reader hides is still seen in the table. Time
 * comes from the fixture's clock_, which moves when a test advances it. The staleness test changes
 * monitoring defaults that all hosts share, and must put them back before it ends.
 */
#include "internal/server/store/hosts.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/model/host.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::CreatedHost;
using model::DeriveStatus;
using model::Enrolment;
using model::Host;
using model::kKindEndpoint;

using testing::StoreTest;

// The cases also fix the order of the checks. Trimming comes first, so " \n " is refused as empty
// and not for its newline; the control character test precedes the first-character test, so
// "=a\x01" is refused for the \x01 and not for the "=". The trimmed white space includes non-ASCII
// spaces, and a byte that is not valid UTF-8 is accepted.
TEST(CleanHostnameTest, Rules) {
  struct {
    std::string in;
    const char* want;  // the cleaned name, or the whole error text
    bool ok;
  } cases[] = {
      {"  web-1 \t", "web-1", true},
      {"\u00a0db\u3000", "db", true},
      {"Web 1.example", "Web 1.example", true},
      {"h\xff", "h\xff", true},
      {std::string(253, 'a'), nullptr, true},
      {"", "bad hostname: a hostname is required", false},
      {" \n ", "bad hostname: a hostname is required", false},
      {std::string(254, 'a'),
       "bad hostname: 254 bytes is longer than the 253-byte maximum for a hostname", false},
      {"a\tb", "bad hostname: it contains a control character", false},
      {"a\x7f", "bad hostname: it contains a control character", false},
      {"@home", "bad hostname: a hostname cannot begin with '@'", false},
      {"+x", "bad hostname: a hostname cannot begin with '+'", false},
      {"=a\x01", "bad hostname: it contains a control character", false},
  };
  for (const auto& c : cases) {
    Result<std::string> got = CleanHostname(c.in);
    // A wrong outcome has to end the test here, because the branches below read the value or the
    // error, and just one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      // A null want means that the name must come back as it went in, which spares the 253-byte
      // case a second copy of its text.
      EXPECT_EQ(*got, c.want ? std::string(c.want) : c.in);
    } else {
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_TRUE(got.error().Is(kBadHostname));
    }
  }
}

// A host judged with everything low, changed by each case.
Host seenHost(int64_t last_seen) {
  Host h;
  h.last_seen = last_seen;
  // With the default factor, 30 seconds gives the 90,000 ms of silence that the status and
  // staleness tests count from.
  h.interval_seconds = 30;
  h.last_cpu_pct = 10;
  h.last_mem_pct = 10;
  h.last_disk_pct = 10;
  return h;
}

// The limits are exclusive: CPU at exactly 75 is still up and at exactly 90 still a warning, while
// 90.01 is critical. Memory and disk leave "up" above 80. Silence outranks the rest, so a host one
// millisecond past its limit is no_data even with open critical alerts.
TEST(DeriveStatusTest, Thresholds) {
  const int64_t now = 1'000'000'000;
  struct {
    const char* name;
    std::function<void(Host&)> change;
    const char* want;
  } cases[] = {
      {"low", [](Host&) {}, "up"},
      {"never seen", [](Host& h) { h.last_seen.reset(); }, "unknown"},
      {"cpu 90", [](Host& h) { h.last_cpu_pct = 90; }, "warning"},
      {"cpu 90.01", [](Host& h) { h.last_cpu_pct = 90.01; }, "critical"},
      {"cpu 75", [](Host& h) { h.last_cpu_pct = 75; }, "up"},
      {"cpu 76", [](Host& h) { h.last_cpu_pct = 76; }, "warning"},
      {"mem 80", [](Host& h) { h.last_mem_pct = 80; }, "up"},
      {"mem 81", [](Host& h) { h.last_mem_pct = 81; }, "warning"},
      {"disk 80", [](Host& h) { h.last_disk_pct = 80; }, "up"},
      {"disk 95", [](Host& h) { h.last_disk_pct = 95; }, "critical"},
      {"open crit", [](Host& h) { h.open_crit = 1; }, "critical"},
      {"open warn", [](Host& h) { h.open_warn = 1; }, "warning"},
      {"silent 90000", [&](Host& h) { h.last_seen = now - 90'000; }, "up"},
      {"silent 90001", [&](Host& h) { h.last_seen = now - 90'001; }, "no_data"},
      {"silent with crit",
       [&](Host& h) {
         // One millisecond past the limit of 90,000, together with alerts that would make a
         // reporting host critical.
         h.last_seen = now - 90'001;
         h.open_crit = 3;
       },
       "no_data"},
  };
  for (const auto& c : cases) {
    Host h = seenHost(now);
    c.change(h);
    EXPECT_EQ(DeriveStatus(h, now), c.want) << c.name;
  }
}

// The limit is the host's interval times the factor: 30 s gives 90,000 ms by default, 45,000 ms at
// 1.5 and 60,000 ms at 200 percent. A host without an interval takes the agent time-out instead,
// here 40 s, although its expected interval still reads as 30 s.
TEST(StalenessTest, FactorAndIntervalFallbacks) {
  Host h = seenHost(0);
  EXPECT_EQ(h.ExpectedIntervalMS(), 30'000);
  EXPECT_EQ(h.NoDataAfterMS(), 90'000);

  Settings s = Settings::Defaults();
  s.Set("staleness_factor_pct", "100");  // below 110: 1.5 applies
  s.Set("agent_timeout_seconds", "40");
  ApplyMonitoringDefaults(s);
  // The host was last seen at 0, so the argument is the length of the silence itself.
  EXPECT_FALSE(h.IsStale(45'000));
  EXPECT_TRUE(h.IsStale(45'001));
  Host no_interval = h;
  no_interval.interval_seconds = 0;
  EXPECT_EQ(no_interval.ExpectedIntervalMS(), 30'000);
  EXPECT_EQ(no_interval.NoDataAfterMS(), 40'000);

  s.Set("staleness_factor_pct", "200");
  ApplyMonitoringDefaults(s);
  EXPECT_FALSE(h.IsStale(60'000));
  EXPECT_TRUE(h.IsStale(60'001));
  // A host that has not been seen at all is stale at any time, even at 0.
  EXPECT_TRUE(Host{}.IsStale(0));
  // The defaults apply to hosts that already exist, as h shows above, so leaving them changed
  // would alter the limits for later tests in the same process.
  ApplyMonitoringDefaults(Settings::Defaults());
}

TEST(HostSortTest, ValidKeys) {
  for (const char* k : {"status", "hostname", "ip", "os", "cpu", "memory", "disk", "load", "uptime",
                        "seen", "alerts"})
    EXPECT_TRUE(ValidHostSort(k)) << k;
  // ListHostsFiltered accepts such keys all the same and falls back to the hostname; this function
  // is how a caller tells the two apart.
  EXPECT_FALSE(ValidHostSort(""));
  EXPECT_FALSE(ValidHostSort("Status"));
}

class HostsTest : public StoreTest {};

TEST_F(HostsTest, CreateAndFindByKey) {
  Store& s = open();
  Result<CreatedHost> c = Hosts(s).CreateHost("  web-1  ");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host.hostname, "web-1");
  EXPECT_EQ(c->host.created_at, clock_.NowMS());
  EXPECT_EQ(c->host.status, "unknown");
  EXPECT_EQ(c->host.interval_seconds, 30);
  // Four characters of prefix and two hexadecimal digits for each of 16 random bytes make 36.
  ASSERT_EQ(c->api_key.size(), 36u);
  EXPECT_EQ(c->api_key.substr(0, 4), "qfn_");
  EXPECT_EQ(c->api_key.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  // Only the digest is stored; the old column holds a placeholder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE api_key_hash = '" + HashAPIKey(c->api_key) +
                  "' AND api_key = 'moved:" + HashAPIKey(c->api_key).substr(0, 16) + "'"),
            1);
  // The search leaves out the prefix, so the key would be found whether it had been stored with
  // "qfn_" or without.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE api_key LIKE '%" + c->api_key.substr(4) + "%'"),
            0);

  Result<Host> h = Hosts(s).GetHostByAPIKey(c->api_key);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->id, c->host.id);
  // The plain key exists in the result of the creation alone; a host read back carries an empty
  // one.
  EXPECT_EQ(h->api_key, "");
  EXPECT_TRUE(Hosts(s).GetHostByAPIKey("").error().Is(kNotFound));
  EXPECT_TRUE(
      Hosts(s).GetHostByAPIKey("qfn_00000000000000000000000000000000").error().Is(kNotFound));
  EXPECT_TRUE(Hosts(s).GetHost(c->host.id + 100).error().Is(kNotFound));

  Result<CreatedHost> dup = Hosts(s).CreateHost("web-1");
  ASSERT_FALSE(dup);
  // Only the start is compared, since the rest of the text is the database's own.
  EXPECT_EQ(dup.error().text().rfind("create host: ", 0), 0u) << dup.error().text();
  EXPECT_TRUE(Hosts(s).CreateHost(" ").error().Is(kBadHostname));
}

// A host that has not pushed yet has no host_current row and must still be readable. Values that
// can be unknown come back empty, plain figures as 0 or an empty text.
TEST_F(HostsTest, HostWithoutCurrentRow) {
  Store& s = open();
  Result<CreatedHost> c = Hosts(s).CreateHost("fresh");
  ASSERT_TRUE(c);
  Result<Host> h = Hosts(s).GetHost(c->host.id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, "unknown");
  EXPECT_FALSE(h->last_seen);
  EXPECT_FALSE(h->last_load_1);
  EXPECT_FALSE(h->load_per_core);
  EXPECT_FALSE(h->parent_host_id);
  EXPECT_EQ(h->last_cpu_pct, 0);
  EXPECT_EQ(h->last_disk_mount, "");
  EXPECT_TRUE(h->monitoring_enabled);

  std::string out;
  json::Writer w(out);
  WriteJSON(w, *h);
  // Comparing the whole text fixes the order of the fields and which of them are null rather than
  // 0. The created_at figure is the clock's starting time, so the clock must not be advanced
  // before this point.
  EXPECT_EQ(out,
            "{\"id\":" + std::to_string(h->id) +
                ",\"hostname\":\"fresh\",\"tags\":\"\","
                "\"monitoring_enabled\":true,\"created_at\":1700000000000,"
                "\"parent_host_id\":null,\"ip_address\":\"\",\"os_name\":\"\",\"kernel\":\"\","
                "\"agent_version\":\"\",\"interval_seconds\":30,\"status\":\"unknown\","
                "\"last_seen\":null,\"last_cpu_pct\":0,\"last_mem_pct\":0,\"last_swap_pct\":0,"
                "\"last_disk_pct\":0,\"last_disk_mount\":\"\",\"last_load_1\":null,"
                "\"load_per_core\":null,\"uptime_seconds\":0,\"open_crit\":0,\"open_warn\":0}");
}

TEST_F(HostsTest, EnrolmentRekeysAMachine) {
  Store& s = open();
  Result<Enrolment> first = Hosts(s).RegisterHost("node-7", false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->existing);
  EXPECT_FALSE(first->host.host.monitoring_enabled);
  const std::string old_key = first->host.api_key;
  ASSERT_TRUE(Hosts(s).UpdateHostTags(first->host.host.id, "prod, web"));

  // Without this step a created_at overwritten by the second enrolment would be equal to the first
  // and go unnoticed.
  clock_.Advance(std::chrono::milliseconds(1000));
  Result<Enrolment> again = Hosts(s).RegisterHost("node-7", true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->host.host.id, first->host.host.id);
  EXPECT_EQ(again->host.host.created_at, first->host.host.created_at);
  // The second call asked for monitoring, but that argument counts for new machines only.
  EXPECT_FALSE(again->host.host.monitoring_enabled);
  EXPECT_NE(again->host.api_key, old_key);

  EXPECT_TRUE(Hosts(s).GetHostByAPIKey(old_key).error().Is(kNotFound));
  Result<Host> h = Hosts(s).GetHostByAPIKey(again->host.api_key);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tags, "prod, web");

  // Names compare exactly: another case is another host.
  Result<Enrolment> other = Hosts(s).RegisterHost("Node-7", true);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->existing);
  EXPECT_NE(other->host.host.id, first->host.host.id);
}

TEST_F(HostsTest, EnrolmentUnderAnEndpointsNameChangesNothing) {
  Store& s = open();
  Result<CreatedHost> ep = Hosts(s).createHost("shop.example", kKindEndpoint);
  ASSERT_TRUE(ep);
  Result<Enrolment> r = Hosts(s).RegisterHost("shop.example", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "\"shop.example\" is already an endpoint, not a machine; rename one of the two");
  // The endpoint's own key still finds it, so the refusal came before any new key was stored.
  EXPECT_TRUE(Hosts(s).GetHostByAPIKey(ep->api_key));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host"), 1);
  EXPECT_TRUE(Hosts(s).RegisterHost("", true).error().Is(kBadHostname));
}

TEST_F(HostsTest, MonitoringTagsCountAndReporting) {
  Store& s = open();
  int64_t a = Hosts(s).CreateHost("a")->host.id;
  int64_t b = Hosts(s).CreateHost("b")->host.id;
  ASSERT_TRUE(Hosts(s).createHost("probe", kKindEndpoint));
  // The endpoint also has monitoring on, yet the count stays at the two machines.
  EXPECT_EQ(*Hosts(s).CountHosts(), 2);
  ASSERT_TRUE(Hosts(s).SetMonitoringEnabled(a, false));
  EXPECT_EQ(*Hosts(s).CountHosts(), 1);
  EXPECT_FALSE(Hosts(s).GetHost(a)->monitoring_enabled);
  ASSERT_TRUE(Hosts(s).SetMonitoringEnabled(a, true));
  EXPECT_TRUE(Hosts(s).GetHost(a)->monitoring_enabled);
  EXPECT_TRUE(Hosts(s).SetMonitoringEnabled(999, false));
  Status on = Hosts(s).SetMonitoringEnabled(999, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().Is(sqlite::kNoRows));
  EXPECT_TRUE(Hosts(s).UpdateHostTags(999, "x"));

  // Last seen is set 1,000 ms back, for b alone; a keeps no current row and so counts as not
  // reporting.
  exec("INSERT INTO host_current (host_id, last_seen, updated_at) VALUES (" + std::to_string(b) +
       ", " + std::to_string(clock_.NowMS() - 1000) + ", 0)");
  EXPECT_TRUE(Hosts(s).HostIsReporting(b));
  EXPECT_FALSE(Hosts(s).HostIsReporting(a));
  EXPECT_EQ(*Hosts(s).CountReportingHosts(), 1);
  // The silence of b grows from 1,000 to 91,000 ms, which is past the agent time-out.
  clock_.Advance(std::chrono::milliseconds(90'000));
  EXPECT_FALSE(Hosts(s).HostIsReporting(b));
  EXPECT_EQ(*Hosts(s).CountReportingHosts(), 0);
}

// A host with current figures Arranged directly in the tables.
struct Arranged {
  const char* name;
  const char* ip;
  const char* tags;
  const char* kind;
  double cpu;
  // Empty is stored as NULL, which the load sort must keep apart from a real load of 0.
  std::optional<double> load;
  int open_crit;
  int open_warn;
  // When false the host gets no host_current row, and its cpu, load and alert counts are not
  // written.
  bool seen;
};

TEST_F(HostsTest, FilteredListFiltersAndSorts) {
  Store& s = open();
  const int64_t now = clock_.NowMS();
  const Arranged hosts[] = {
      {"web-1", "10.0.0.1", "prod", "machine", 50, 0.0, 0, 2, true},
      {"web_2", "10.0.0.2", "", "machine", 95, 1.5, 1, 0, true},
      {"db", "10.0.1.1", "Prod,DB", "machine", 10, std::nullopt, 0, 2, true},
      {"api", "10.0.2.1", "", "machine", 5, 3.0, 1, 5, true},
      {"site", "", "", "endpoint", 0, std::nullopt, 0, 0, false},
  };
  for (const Arranged& a : hosts) {
    int64_t id = Hosts(s).createHost(a.name, a.kind)->host.id;
    ASSERT_TRUE(Hosts(s).UpdateHostTags(id, a.tags));
    exec(fmt::format("UPDATE host SET ip_address = '{}' WHERE id = {}", a.ip, id));
    if (!a.seen) continue;
    exec(fmt::format(
        "INSERT INTO host_current (host_id, cpu_pct, load_1, open_crit, open_warn, "
        "last_seen, updated_at) VALUES ({}, {}, {}, {}, {}, {}, 0)",
        id, a.cpu, a.load ? std::to_string(*a.load) : "NULL", a.open_crit, a.open_warn, now));
  }
  auto names = [&](const HostQuery& q) {
    // The list is judged at the same instant as the stored last_seen, so silence is 0 and figures
    // and alerts alone decide the status of the seen hosts.
    Result<std::vector<Host>> r = Hosts(s).ListHostsFiltered(q, now);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    for (const Host& h : *r) out.push_back(h.hostname);
    return out;
  };
  using V = std::vector<std::string>;
  auto q = [](std::string filter, std::string sort = "", bool desc = false, std::string status = "",
              std::vector<std::string> kinds = {}) {
    HostQuery hq;
    hq.filter = std::move(filter);
    hq.sort = std::move(sort);
    hq.desc = desc;
    hq.status = std::move(status);
    hq.kinds = std::move(kinds);
    return hq;
  };
  EXPECT_EQ(names(q("")), (V{"api", "db", "site", "web-1", "web_2"}));
  // An underscore in the filter matches any one character, so web-1 is found as well.
  EXPECT_EQ(names(q("web_")), (V{"web-1", "web_2"}));
  EXPECT_EQ(names(q(" WEB ")), (V{"web-1", "web_2"}));
  EXPECT_EQ(names(q("prod")), (V{"db", "web-1"}));
  EXPECT_EQ(names(q("10.0.0")), (V{"web-1", "web_2"}));
  EXPECT_EQ(names(q("", "", false, "", {"endpoint"})), (V{"site"}));
  EXPECT_EQ(names(q("", "", false, "", {"machine", "endpoint"})).size(), 5u);
  EXPECT_EQ(names(q("", "", false, "critical")), (V{"api", "web_2"}));
  EXPECT_EQ(names(q("", "", false, " unknown ")), (V{"site"}));
  EXPECT_EQ(names(q("", "cpu")), (V{"site", "api", "db", "web-1", "web_2"}));
  // A missing load sorts before a load of 0: db and site come first, by hostname, then web-1 with
  // 0.0.
  EXPECT_EQ(names(q("", "load")), (V{"db", "site", "web-1", "web_2", "api"}));
  // Critical alerts weigh before warnings, so web_2 with one critical outranks web-1 with two
  // warnings. Descending reverses ties too, which puts web-1 ahead of db.
  EXPECT_EQ(names(q("", "alerts", true)), (V{"api", "web_2", "web-1", "db", "site"}));
  EXPECT_EQ(names(q("", "status")), (V{"api", "web_2", "db", "web-1", "site"}));
  EXPECT_EQ(names(q("", "nonsense", true)), (V{"web_2", "web-1", "site", "db", "api"}));
  EXPECT_EQ(names(q("", "ip")), (V{"site", "web-1", "web_2", "db", "api"}));

  // ListHosts keeps the stored status.
  Result<std::vector<Host>> all = Hosts(s).ListHosts();
  ASSERT_TRUE(all);
  // The first host, api, has an open critical alert and is judged critical in the filtered list,
  // while the stored column still says unknown.
  EXPECT_EQ(all->front().status, "unknown");
}

}  // namespace
}  // namespace quillfern::store
