// The host page of the real binary, on hosts, current states, volumes and silences written into
// fleet.db beside it: refusals of a bad id and an unknown host, the default window, a host that
// never reported, a highlighted filesystem, an active silence in place of the silence control,
// the host's firing and resolved alerts, and the refresh period read from "refresh".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/server/store/hosts.h"
#include "internal/server/store/maintenance_windows.h"
#include "re2/re2.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr int64_t kMinuteMS = 60'000;
constexpr int64_t kHourMS = 60 * kMinuteMS;

class HostPage : public ::testing::Test {
 protected:
  // Starts the server with a viewer and, before it starts, the host web-01 (id 1) and whatever
  // more adds.
  void start(const std::function<void(store::Store&)>& more = {}) {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      vic_ = makeAccount(s, "vic", "viewer");
      ASSERT_TRUE(store::Hosts(s).CreateHost("web-01"));
      if (more) more(s);
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
  }
  void sql(const std::string& script) {
    Status st = fleet_.ExecScript(script);
    ASSERT_TRUE(st) << script << ": " << st.error().text();
  }
  // Host 1 reporting `ago` ms before now, with two filesystems.
  void reporting(int64_t ago) {
    const int64_t seen = nowMillis() - ago;
    sql(fmt::format(
        "UPDATE host SET ip_address = '10.0.0.5', os_name = 'Debian GNU/Linux 12', "
        "kernel = '6.1.0', agent_version = '1.4.0', interval_seconds = 60, tags = 'web, prod' "
        "WHERE id = 1;"
        "INSERT OR REPLACE INTO host_current (host_id, status, cpu_pct, mem_pct, swap_pct, "
        "load_1, load_per_core, max_fs_pct, max_fs_mount, uptime_seconds, last_seen, updated_at) "
        "VALUES (1, 'up', 12, 40, 0, 0, 0, 85, '/var', 3600, {0}, 1);"
        "INSERT OR REPLACE INTO volume_current (host_id, mount, device, fstype, size_bytes, "
        "used_bytes, used_pct, inodes_free_pct, last_seen) VALUES "
        "(1, '/', 'sda1', 'ext4', 107374182400, 42949672960, 40, 90, {0}),"
        "(1, '/var', NULL, NULL, 21474836480, 18253611008, 85, NULL, {0})",
        seen));
  }

  HTTPResponse get(std::string_view path) {
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(path),
                                         {{"Cookie", "quillfern_session=" + vic_}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  static std::string attr(const std::string& page, const std::string& name) {
    std::string v;
    RE2::PartialMatch(page, "id=\"host-charts\"[^>]*" + name + "=\"([^\"]*)\"", &v);
    return v;
  }

  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  std::string vic_;
};

TEST_F(HostPage, RefusesABadIdAndAnUnknownHost) {
  start();
  struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/hosts/abc", 400, "invalid id"},
      {"/hosts/1x", 400, "invalid id"},
      {"/hosts/99999999999999999999", 400, "invalid id"},
      {"/hosts/2", 404, "host not found"},
      {"/hosts/0", 404, "host not found"},
  };
  for (const auto& c : cases) {
    HTTPResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.path;
    EXPECT_TRUE(contains(r.Header("Content-Type"), "text/plain")) << c.path;
  }
  // The old address leads here.
  HTTPResponse old = get("/servers/1?from=now-1h");
  EXPECT_EQ(old.status, 301);
  EXPECT_EQ(old.Header("Location"), "/hosts/1?from=now-1h");
}

TEST_F(HostPage, AHostThatNeverReported) {
  start();
  HTTPResponse page = get("/hosts/1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — web-01</title>"));
  EXPECT_TRUE(contains(page.body, R"(class="nav-item active" href="/hosts")"));
  EXPECT_TRUE(contains(page.body, R"(<span class="chip chip-offline">unknown</span>)"));
  EXPECT_TRUE(contains(page.body, "last check-in never"));
  EXPECT_TRUE(contains(page.body, "<strong>Agent is stale.</strong>"));
  EXPECT_TRUE(contains(page.body, "not reported on this platform"));
  EXPECT_TRUE(contains(page.body, "No filesystems reported yet"));
  EXPECT_TRUE(contains(page.body, "Nothing firing."));
  EXPECT_TRUE(contains(page.body, "Loading…"));
  // Facts unknown.
  EXPECT_TRUE(contains(page.body, R"(<span class="muted">Address</span> —)"));
  // The default window, its preset marked, and the charts refreshing every 30 seconds.
  EXPECT_TRUE(contains(page.body,
                       R"(<a class="range-preset active" href="/hosts/1?from=now-6h&amp;to=now")"));
  EXPECT_EQ(attr(page.body, "data-to-expr"), "now");
  EXPECT_EQ(attr(page.body, "data-refresh"), "30");
  EXPECT_TRUE(contains(page.body, R"(<code id="range-from-expr">now-6h</code>)"));
  const int64_t from = std::stoll(attr(page.body, "data-from"));
  const int64_t to = std::stoll(attr(page.body, "data-to"));
  EXPECT_EQ(to - from, 6 * kHourMS);
  EXPECT_NEAR(static_cast<double>(to), static_cast<double>(nowMillis()), 60'000);
  // No silence covers it: the control silences this host and comes back here.
  EXPECT_TRUE(contains(page.body, "Stop paging for <strong>web-01</strong>."));
  EXPECT_TRUE(contains(page.body, R"(<input type="hidden" name="kind" value="host">)"));
  EXPECT_TRUE(contains(page.body, R"(<input type="hidden" name="back" value="/hosts/1">)"));
  // The six charts and the scripts.
  for (const char* title :
       {"CPU", "Memory and swap", "Filesystem usage", "Network I/O", "Load average", "Disk I/O"}) {
    EXPECT_TRUE(contains(page.body, fmt::format("<h3>{}</h3>", title))) << title;
  }
  EXPECT_TRUE(RE2::PartialMatch(page.body, R"(<script src="/static/host_detail\.js\?v=[0-9a-f]+")"))
      << page.body;
}

TEST_F(HostPage, AReportingHostWithAHighlightedVolume) {
  start();
  reporting(5'000);
  HTTPResponse plain = get("/hosts/1");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(contains(plain.body, "Agent is stale."));
  EXPECT_TRUE(RE2::PartialMatch(plain.body, "last check-in [5-9]s ago")) << plain.body;
  // Stored "up", derived now: the fullest filesystem above 80% makes it a warning.
  EXPECT_TRUE(contains(plain.body, R"(<span class="chip chip-warning">warning</span>)"));
  EXPECT_TRUE(contains(plain.body, R"(<span class="muted">Address</span> 10.0.0.5)"));
  EXPECT_TRUE(contains(plain.body, R"(<span class="muted">Interval</span> 60s)"));
  EXPECT_TRUE(contains(plain.body, R"(data-tag-remove="prod")"));
  // A load of 0 is a load, not a missing one.
  EXPECT_TRUE(contains(plain.body, R"(<div class="vital-fig">0.00</div>)"));
  EXPECT_TRUE(contains(plain.body, "0.00 per core"));
  EXPECT_TRUE(contains(plain.body, R"(<tr id="vol-/var">)"));
  EXPECT_FALSE(contains(plain.body, "vol-hl"));
  EXPECT_FALSE(contains(plain.body, "range-highlight"));
  // Size, used, free, percentage; unknown device, type and inodes read "—".
  EXPECT_TRUE(
      contains(plain.body, "<td>20.0 GB</td>\n        <td>17.0 GB</td>\n        <td>3.0 GB</td>"))
      << plain.body;
  EXPECT_TRUE(contains(plain.body, "<td>—</td>\n        <td>—</td>"));
  EXPECT_TRUE(contains(plain.body, "<td>90.0%</td>"));

  // Ten minutes without a report at a 60-second interval: stale, the last values kept.
  sql(fmt::format("UPDATE host_current SET last_seen = {} WHERE host_id = 1",
                  nowMillis() - 10 * kMinuteMS));
  HTTPResponse stale = get("/hosts/1");
  EXPECT_TRUE(contains(stale.body,
                       "<strong>Agent is stale.</strong> No report has come in for more than 1.5 "
                       "times the expected interval of 60s; the last one was 10m ago."))
      << stale.body;
  EXPECT_TRUE(contains(stale.body, R"(<span class="chip chip-offline">no_data</span>)"));
  EXPECT_TRUE(contains(stale.body, R"(<span class="ring-fig">12.0%</span>)"));

  // A volume alert's link: the window of the alert, the filesystem picked out.
  const std::string from = std::to_string(nowMillis() - 2 * kHourMS);
  const std::string q = "from=" + from + "&highlight=%2Fvar&tab=volumes&to=now";
  HTTPResponse hl = get("/hosts/1?" + q + "&refresh=60");
  ASSERT_EQ(hl.status, 200);
  EXPECT_TRUE(contains(hl.body, R"(<tr id="vol-/var" class="vol-hl">)"));
  EXPECT_TRUE(contains(hl.body, R"(<tr id="vol-/">)"));
  EXPECT_EQ(attr(hl.body, "data-highlight"), "/var");
  EXPECT_EQ(attr(hl.body, "data-from"), from);
  EXPECT_TRUE(contains(
      hl.body, R"(<a class="chip range-highlight" href="/hosts/1?from=)" + from +
                   R"(&amp;to=now" title="Show every filesystem again">showing /var ✕</a>)"));
  // The mounts link to themselves on this window.
  EXPECT_TRUE(
      contains(hl.body, R"(<a href="/hosts/1?from=)" + from +
                            R"(&amp;highlight=%2F&amp;tab=volumes&amp;to=now#volumes">/</a>)"));
  // The presets keep tab and highlight but not refresh; none is marked.
  EXPECT_TRUE(contains(
      hl.body,
      R"(<a class="range-preset" href="/hosts/1?from=now-24h&amp;highlight=%2Fvar&amp;tab=volumes&amp;to=now">24h</a>)"));
  EXPECT_FALSE(contains(hl.body, "range-preset active"));
  // The silence control comes back to this very address.
  EXPECT_TRUE(contains(hl.body, R"(name="back" value="/hosts/1?from=)" + from +
                                    "&amp;highlight=%2Fvar&amp;tab=volumes&amp;to=now&amp;"
                                    "refresh=60\">"));
}

TEST_F(HostPage, AnActiveSilenceTakesThePlaceOfTheControl) {
  int64_t id = 0;
  start([&](store::Store& s) {
    store::SilenceOptions o;
    o.matcher_kind = "host";
    o.matcher_value = "WEB-01";
    o.duration = std::chrono::hours(2);
    o.by = "vic";
    Result<model::MaintenanceWindow> w = store::MaintenanceWindows(s).Silence(o);
    ASSERT_TRUE(w) << w.error().text();
    id = w->id;
  });
  HTTPResponse page = get("/hosts/1");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(RE2::PartialMatch(
      page.body,
      R"(<span class="chip chip-maint" title="Silenced WEB-01 for 2 hours">silenced until \d\d:\d\d</span>)"))
      << page.body;
  EXPECT_TRUE(contains(page.body,
                       fmt::format(R"(<form method="post" action="/maintenance/{}/delete")", id)));
  EXPECT_TRUE(contains(page.body, ">End now</button>"));
  EXPECT_FALSE(contains(page.body, "Stop paging for"));
  EXPECT_FALSE(contains(page.body, "silence-control"));

  // Once it has ended, the control is back.
  sql(fmt::format("UPDATE maintenance_window SET ends_at = {} WHERE id = {}", nowMillis() - 1, id));
  HTTPResponse after = get("/hosts/1");
  EXPECT_FALSE(contains(after.body, "silenced until"));
  EXPECT_TRUE(contains(after.body, "Stop paging for <strong>web-01</strong>."));
}

TEST_F(HostPage, AlertsOnTheHost) {
  start();
  const int64_t now = nowMillis();
  const int64_t fired = now - 10 * kMinuteMS;
  sql(fmt::format(
      "INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, created_at, "
      "updated_at) VALUES (100, 'Disk almost full', 'fs.used_pct', 80, 90, 1, 1);"
      // Open on /var, acknowledged; its episode started ten minutes ago.
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at, last_value, ack_by, ack_at) VALUES "
      "(1, 100, 'volume', 'v:1:/var', 1, 1, 'critical', {0}, {1}, 95.5, 'otto', {1});"
      "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state) "
      "VALUES (1, 1, 100, 1, {0}, 'critical');"
      "UPDATE alert_instance SET current_episode_id = 1 WHERE id = 1;"
      // Back to ok on /; its episode lasted 20 minutes and ended an hour ago.
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at) VALUES (2, 100, 'volume', 'v:1:/', 1, 1, 'ok', 1, 1);"
      "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, "
      "resolution, worst_state, worst_value) VALUES (2, 2, 100, 1, {2}, {3}, 'recovered', "
      "'warning', 85);"
      // An episode that ended two days ago is not shown.
      "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, "
      "worst_state) VALUES (3, 2, 100, 1, {4}, {5}, 'warning')",
      fired, now - 1000, now - 80 * kMinuteMS, now - kHourMS, now - 50 * kHourMS,
      now - 49 * kHourMS));

  HTTPResponse page = get("/hosts/1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(contains(page.body, "Nothing firing."));
  // The firing row links to the alert's window with its filesystem picked out.
  EXPECT_TRUE(contains(
      page.body,
      fmt::format(
          R"(<a class="host-alert-link" href="/hosts/1?from={}&amp;highlight=%2Fvar&amp;tab=volumes&amp;to=now"><span class="chip chip-critical">critical</span>)",
          fired - kHourMS)))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<span class=\"muted\">on /var</span>"));
  EXPECT_TRUE(contains(page.body, "95.5% vs 90.0%"));
  EXPECT_TRUE(contains(page.body, ">acked otto</span>"));
  EXPECT_TRUE(contains(page.body, "firing 10m"));
  EXPECT_TRUE(contains(page.body, R"(class="btn btn-xs act-open" data-alert="1")"));
  // The drawer once, returning here, with the close reasons.
  EXPECT_EQ(page.body.find("id=\"act-drawer\""), page.body.rfind("id=\"act-drawer\""));
  EXPECT_TRUE(contains(page.body, R"(<input type="hidden" name="back" value="/hosts/1">)"));
  EXPECT_TRUE(RE2::PartialMatch(page.body, R"(<option value="[a-z_]+">)"));
  // Resolved in the last day: only the episode of an hour ago.
  EXPECT_TRUE(contains(page.body, "Resolved in the last 24h"));
  EXPECT_TRUE(contains(page.body, R"(<span class="chip chip-resolved">resolved</span>)"));
  EXPECT_TRUE(contains(page.body, "lasted 20m"));
  EXPECT_EQ(page.body.find("chip-resolved"), page.body.rfind("chip-resolved"));
}

TEST_F(HostPage, RefreshPeriod) {
  start();
  struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"", "30"},
      {"?refresh=5", "10"},
      {"?refresh=7200", "3600"},
      {"?refresh=-1", "30"},
      {"?refresh=abc", "30"},
      {"?refresh=0", "0"},
      {"?refresh=45", "45"},
      {"?refresh=", "30"},
      {"?refresh=60&refresh=0", "60"},
  };
  for (const auto& c : cases) {
    HTTPResponse page = get(std::string("/hosts/1") + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(attr(page.body, "data-refresh"), c.want) << c.query;
  }
  // The refresh choice shows the period in force when it is one of its own.
  EXPECT_TRUE(contains(get("/hosts/1?refresh=0").body, R"(<option value="0" selected>)"));
  EXPECT_TRUE(contains(get("/hosts/1?refresh=300").body, R"(<option value="300" selected>)"));
  EXPECT_TRUE(contains(get("/hosts/1").body, R"(<option value="30" selected>)"));
  // Any other period shows as a choice of its own, selected, and only then.
  EXPECT_TRUE(
      contains(get("/hosts/1?refresh=45").body, R"(<option value="45" selected>45s</option>)"));
  EXPECT_TRUE(
      contains(get("/hosts/1?refresh=5").body, R"(<option value="10" selected>10s</option>)"));
  EXPECT_FALSE(contains(get("/hosts/1?refresh=300").body, R"(selected>300s)"));
}

}  // namespace
}  // namespace quillfern::e2e
