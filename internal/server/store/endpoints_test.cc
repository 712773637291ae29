/*
 * Exercises the endpoint store against a real database through the StoreTest fixture, and the
 * validation and text cutting without one. Most database tests insert rows by plain SQL, call one
 * store operation and then check either its result or the tables through count(). Going round
 * CreateEndpoint lets them set up states it would not make, such as a missing current-state row or
 * an interval far beyond any sensible one. The validation tests change one valid record case by
 * case and compare the exact message.
 */
#include "internal/server/store/endpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/server/model/endpoint.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Endpoint;

// Adds a short way to insert an endpoint with the ids and due times a test needs. The name
// "ep-<id>" and key "k<id>" are derived from the id, so several endpoints can stand side by side
// without clashing.
class EndpointsTest : public testing::StoreTest {
 protected:
  // An endpoint host with its endpoint row; next_due < 0 leaves out the current-state row.
  void endpoint(int64_t id, bool enabled, bool tls, int64_t next_due) {
    exec(
        fmt::format("INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
                    "({0}, 'ep-{0}', 'k{0}', 'endpoint', 1)",
                    id));
    // The columns left out take the defaults of the table, which DueEarliestFirst checks further
    // down.
    exec(
        fmt::format("INSERT INTO endpoint (host_id, url, enabled, check_tls, created_at) VALUES "
                    "({}, 'https://ep{}.test/', {}, {}, 1)",
                    id, id, enabled ? 1 : 0, tls ? 1 : 0));
    // The row says up with a last_checked of 7, so such an endpoint counts as probed. A test that
    // needs a down or unprobed one changes the row or passes -1.
    if (next_due >= 0) {
      exec(
          fmt::format("INSERT INTO endpoint_current (host_id, up, next_due, last_checked) "
                      "VALUES ({}, 1, {}, 7)",
                      id, next_due));
    }
  }
};

// The due times lie around a now of 1000: 900 and 100 are past, 1001 is one millisecond too late.
// The ids are not in due order, so a result in insertion order would fail.
TEST_F(EndpointsTest, DueEarliestFirst) {
  Store& s = open();
  endpoint(1, true, true, 900);
  endpoint(2, true, true, 100);
  endpoint(3, false, true, 0);   // disabled
  endpoint(4, true, false, -1);  // never probed: due at once
  endpoint(5, true, true, 1001);

  Result<std::vector<Endpoint>> due = Endpoints(s).EndpointsDue(1000);
  ASSERT_TRUE(due) << due.error().text();
  std::vector<int64_t> ids;
  for (const Endpoint& e : *due) ids.push_back(e.host_id);
  // Endpoint 4 leads because its missing row reads as due at 0, ahead of 100 and 900.
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 2, 1}));
  // No current-state row: these values come from the COALESCE defaults of the select, including a
  // keyword that counts as ok.
  const Endpoint& fresh = (*due)[0];
  EXPECT_EQ(fresh.hostname, "ep-4");
  EXPECT_EQ(fresh.state.last_checked, 0);
  EXPECT_TRUE(fresh.state.keyword_ok);
  EXPECT_FALSE(fresh.state.up);
  const Endpoint& probed = (*due)[1];
  EXPECT_TRUE(probed.state.up);
  EXPECT_EQ(probed.state.last_checked, 7);
  // The helper did not set these, so they show the table's own defaults, read through the same row
  // reader.
  EXPECT_EQ(probed.method, "GET");
  EXPECT_EQ(probed.interval_seconds, 60);
  EXPECT_EQ(probed.cert_interval_seconds, 3600);
  EXPECT_DOUBLE_EQ(probed.warn_fraction, 0.33);
  EXPECT_FALSE(probed.attached_host_id.has_value());
}

// Covers both sides of the boundary and both forms of never checked: no cert_state row at all, and
// a row whose last_checked is NULL.
TEST_F(EndpointsTest, CertChecksDue) {
  Store& s = open();
  endpoint(1, true, true, 0);   // no cert_state row: due
  endpoint(2, true, true, 0);   // checked exactly one interval ago: due
  endpoint(3, true, true, 0);   // checked a moment less than that: not due
  endpoint(4, false, true, 0);  // disabled
  endpoint(5, true, false, 0);  // no TLS check
  endpoint(6, true, true, 0);   // a row never checked: due
  // With the default certificate interval of 3600 seconds, endpoint 2 was checked 3,600,000 ms ago
  // and is just due, while endpoint 3 is one millisecond short.
  const int64_t now = 10'000'000;
  exec(
      fmt::format("INSERT INTO cert_state (host_id, last_checked) VALUES (2, {}), (3, {}), "
                  "(6, NULL)",
                  now - 3'600'000, now - 3'599'999));
  Result<std::vector<Endpoint>> due = Endpoints(s).CertChecksDue(now);
  ASSERT_TRUE(due) << due.error().text();
  std::vector<int64_t> ids;
  for (const Endpoint& e : *due) ids.push_back(e.host_id);
  // The query promises no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 6}));
}

TEST_F(EndpointsTest, RecordProbe) {
  Store& s = open();
  endpoint(1, true, true, -1);
  exec("UPDATE endpoint SET check_http = 1, interval_seconds = 60 WHERE host_id = 1");
  // The endpoint is read back through the store so that RecordProbe gets the settings just
  // written. Asking at 0 works because the missing row is due at 0.
  Result<std::vector<Endpoint>> due = Endpoints(s).EndpointsDue(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);

  // No answer to the HTTP check, and an expired certificate.
  model::ProbeResult r;
  // The status and the keyword flag keep their defaults, so of the HTTP values just http.up and
  // http.latency_ms are to be written.
  r.latency_ms = 12.5;
  r.error = std::string(400, 'x');
  r.tls_checked = true;
  r.tls_days = -2;
  // The error text keeps the days out of the series, though tls_checked is set; the days still
  // reach the current row.
  r.tls_error = "expired 1 Jan 2024";
  const int64_t at = s.NowMS();  // within every tier's retention
  ASSERT_TRUE(Endpoints(s).RecordProbe({}, (*due)[0], r, at));
  // Two series in total, which rules out http.status, http.keyword_ok and tls.days_remaining. The
  // next line checks that they are the right two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric IN ('http.up', 'http.latency_ms')"), 2);
  // One row has to meet every condition at once: the 400-byte error cut to 300, the negative days
  // kept, the unchecked keyword stored as ok, and the next probe 60 seconds, or 60000 ms, after
  // this one.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM endpoint_current WHERE host_id = 1 AND "
                              "up = 0 AND length(error) = 300 AND tls_days = -2 AND "
                              "keyword_ok = 1 AND last_checked = {} AND next_due = {}",
                              at, at + 60000)),
            1);
  // The two series are the first ones of a fresh database, hence the ids 1 and 2.
  const std::vector<int64_t> ids = {1, 2};
  Result<std::map<int64_t, tsdb::Bucket>> latest = s.Samples().Latest(ids, at, at + 5000);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->size(), 2u);

  // A stopped recording writes nothing and leaves the endpoint due as it was.
  std::stop_source src;
  // The stop is requested before the call, so the recording is cancelled from the start.
  src.request_stop();
  r.status = 200;
  EXPECT_FALSE(Endpoints(s).RecordProbe(src.get_token(), (*due)[0], r, at + 4000));
  // last_checked still shows the first probe and not the one 4000 ms later, so the row was not
  // touched.
  EXPECT_EQ(count("SELECT last_checked FROM endpoint_current WHERE host_id = 1"), at);
}

// The interval is the largest 64-bit value, so turning it into milliseconds overflows. A wrapped
// result could lie in the past and make the endpoint due on every look.
TEST_F(EndpointsTest, RecordProbeWithAnIntervalPastTheEndOfTimeIsNeverDueAgain) {
  Store& s = open();
  endpoint(1, true, false, -1);
  exec(
      "UPDATE endpoint SET check_tcp = 1, interval_seconds = 9223372036854775807 "
      "WHERE host_id = 1");
  Result<std::vector<Endpoint>> due = Endpoints(s).EndpointsDue(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  model::ProbeResult r;
  // tcp_up stays false; a failed probe moves next_due just as a successful one does.
  r.tcp_checked = true;
  const int64_t at = s.NowMS();
  ASSERT_TRUE(Endpoints(s).RecordProbe({}, (*due)[0], r, at));
  // The saturated value is expected exactly, not merely some large number.
  EXPECT_EQ(count("SELECT next_due FROM endpoint_current WHERE host_id = 1"),
            std::numeric_limits<int64_t>::max());
  // A day later, 86,400,000 ms, the endpoint is still not handed out.
  Result<std::vector<Endpoint>> later = Endpoints(s).EndpointsDue(at + 86'400'000);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

// Covers a text below the limit, a cut that would split a character, a text exactly at the limit
// and a plain cut.
TEST(Endpoints, TruncateText) {
  EXPECT_EQ(truncateText("short", 300), "short");
  // "é" is two bytes; a cut at byte 3 of "abé" keeps only "ab".
  EXPECT_EQ(truncateText("ab\xc3\xa9", 3), "ab");
  // Four bytes with a limit of 4: nothing is dropped, so the character at the end stays whole.
  EXPECT_EQ(truncateText("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(truncateText(std::string(400, 'x'), 300).size(), 300u);
}

TEST_F(EndpointsTest, ProbeMetricUnits) {
  const auto& units = probeMetricUnits();
  // The count makes the test fail when a metric is added or removed, a reminder to check its unit
  // here too.
  EXPECT_EQ(units.size(), 7u);
  EXPECT_EQ(units.at("http.latency_ms"), "ms");
  EXPECT_EQ(units.at("tcp.latency_ms"), "ms");
  EXPECT_EQ(units.at("tls.days_remaining"), "days");
  EXPECT_EQ(units.at("http.up"), "");
}

// A record that passes validation: the HTTP and TLS checks on an https URL.
Endpoint validEndpoint() {
  // The check switches, the interval and the timeout are left at the defaults of model::Endpoint.
  // The cases below rely on those being valid, so that the one thing they change decides the
  // result.
  Endpoint e;
  e.url = "https://shop.test/health";
  e.method = "GET";
  return e;
}

TEST(ValidateEndpoint, Refusals) {
  const struct {
    const char* name;
    std::function<void(Endpoint&)> change;
    const char* want;  // "" when valid
  } cases[] = {
      {"blank URL", [](Endpoint& e) { e.url = "  "; }, "a URL or host:port is required"},
      {"no check", [](Endpoint& e) { e.check_http = e.check_tcp = e.check_tls = false; },
       "pick at least one check to run"},
      {"TCP only, host:port",
       [](Endpoint& e) {
         // The same text is refused two cases further down, where the HTTP check is on; here
         // nothing requires a full URL.
         e.url = "db.test:5432";
         e.check_http = e.check_tls = false;
         e.check_tcp = true;
       },
       ""},
      {"host:port with the HTTP check",
       [](Endpoint& e) {
         // The TLS check is switched off and the HTTP check stays on, so the refusal can come from
         // the URL rule alone.
         e.url = "db.test:5432";
         e.check_tls = false;
       },
       "an HTTP check needs a full URL, like https://api.example.com/health"},
      {"other scheme", [](Endpoint& e) { e.url = "FTP://files.test/"; },
       "\"FTP\" is not a scheme this can request; use http or https"},
      {"http in capitals with TLS", [](Endpoint& e) { e.url = "HTTP://shop.test/"; },
       "a certificate check needs https, not http — there is no certificate on a plain HTTP URL"},
      {"TLS only, host:443",
       [](Endpoint& e) {
         e.url = "shop.test:443";
         e.check_http = false;
       },
       ""},
      {"interval 9", [](Endpoint& e) { e.interval_seconds = 9; },
       "the interval has to be at least 10 seconds"},
      {"interval and timeout 10", [](Endpoint& e) { e.interval_seconds = e.timeout_seconds = 10; },
       ""},
      {"timeout above interval",
       [](Endpoint& e) {
         // 11 lies within 1 to 120, so the comparison with the interval is the rule that refuses
         // it.
         e.interval_seconds = 10;
         e.timeout_seconds = 11;
       },
       "the timeout cannot be longer than the interval, or probes pile up"},
      {"timeout 0 before the comparison",
       [](Endpoint& e) {
         // 0 is not longer than 10, so the range rule is the one that has to catch it.
         e.interval_seconds = 10;
         e.timeout_seconds = 0;
       },
       "the timeout has to be between 1 and 120 seconds"},
      {"timeout 121",
       [](Endpoint& e) {
         // The interval is raised to 600 so that 121 stays below it and breaks the upper bound
         // alone.
         e.interval_seconds = 600;
         e.timeout_seconds = 121;
       },
       "the timeout has to be between 1 and 120 seconds"},
      {"status 100", [](Endpoint& e) { e.expect_status = 100; }, ""},
      {"status 599", [](Endpoint& e) { e.expect_status = 599; }, ""},
      {"status 600", [](Endpoint& e) { e.expect_status = 600; }, "that is not an HTTP status code"},
      {"status 99", [](Endpoint& e) { e.expect_status = 99; }, "that is not an HTTP status code"},
      {"status -1", [](Endpoint& e) { e.expect_status = -1; }, "that is not an HTTP status code"},
      {"fraction 1", [](Endpoint& e) { e.warn_fraction = 1; }, ""},
      {"fraction 1.5", [](Endpoint& e) { e.warn_fraction = 1.5; },
       "the lifetime fraction has to be between 0 and 1, got 1.5"},
      {"fraction 1e6", [](Endpoint& e) { e.warn_fraction = 1e6; },
       "the lifetime fraction has to be between 0 and 1, got 1e+06"},
  };
  for (const auto& c : cases) {
    Endpoint e = validEndpoint();
    c.change(e);
    Status st = ValidateEndpoint(e);
    // An empty want marks a case that has to pass; the others have to fail with exactly that
    // message, since it is shown to people.
    if (*c.want == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // An ASSERT, because the next line reads the error, which a successful status does not have.
      // It ends the whole test, so later cases do not run after such a failure.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

// Every field that has a default is emptied or set too low, so one call shows all the values
// filled in.
TEST(ValidateEndpoint, Normalises) {
  Endpoint e = validEndpoint();
  e.url = "  https://shop.test/  ";
  e.method = "";
  // One below the floor of 60: the result is the default of an hour, not the floor.
  e.cert_interval_seconds = 59;
  e.info_days = e.warn_days = e.crit_days = e.emerg_days = 0;
  e.warn_fraction = 0;
  ASSERT_TRUE(ValidateEndpoint(e));
  EXPECT_EQ(e.url, "https://shop.test/");
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.cert_interval_seconds, 3600);
  EXPECT_EQ(std::vector<double>({e.info_days, e.warn_days, e.crit_days, e.emerg_days}),
            std::vector<double>({30, 14, 7, 1}));
  EXPECT_DOUBLE_EQ(e.warn_fraction, 0.33);

  // One non-zero threshold keeps all four; without the TLS check nothing is filled.
  Endpoint one = validEndpoint();
  // The zeros next to a warn_days of 14 have to survive, because a single set threshold means that
  // the caller chose all four.
  one.info_days = one.crit_days = one.emerg_days = 0;
  one.warn_days = 14;
  ASSERT_TRUE(ValidateEndpoint(one));
  EXPECT_EQ(std::vector<double>({one.info_days, one.warn_days, one.crit_days, one.emerg_days}),
            std::vector<double>({0, 14, 0, 0}));
  Endpoint plain = validEndpoint();
  plain.check_tls = false;
  plain.warn_fraction = 0;
  // 5 and a fraction of 0 would both be replaced with the TLS check on.
  plain.cert_interval_seconds = 5;
  ASSERT_TRUE(ValidateEndpoint(plain));
  EXPECT_EQ(plain.warn_fraction, 0);
  EXPECT_EQ(plain.cert_interval_seconds, 5);
}

// Follows one endpoint through its life: created, edited under a blank name, renamed, and then the
// edits that must have no effect. The later steps build on the id and the values of the earlier
// ones.
TEST_F(EndpointsTest, CreateReadUpdate) {
  Store& s = open();
  Endpoint e = validEndpoint();
  e.ca_cert = "PEM";
  e.keyword = "ok";
  Result<Endpoint> made = Endpoints(s).CreateEndpoint("shop", e);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->hostname, "shop");
  EXPECT_EQ(made->url, "https://shop.test/health");
  EXPECT_EQ(made->ca_cert, "PEM");
  // The store's clock gives the same value in both calls, so the times can be compared exactly.
  EXPECT_EQ(made->created_at, s.NowMS());
  EXPECT_EQ(made->state.last_checked, 0);
  // The TLS check is on, but no certificate has been evaluated yet, so there is no state to load.
  EXPECT_FALSE(made->cert.has_value());
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM host WHERE id = {} AND kind = 'endpoint'",
                              made->host_id)),
            1);
  EXPECT_EQ(count("SELECT next_due FROM endpoint_current"), 0);

  // A recorded probe moves next_due on; an update with a blank name keeps the name, clears the
  // CA certificate and makes the endpoint due again.
  exec("UPDATE endpoint_current SET next_due = 99, last_checked = 5");
  // The copy brings the host id along, which is how UpdateEndpoint finds its row.
  Endpoint changed = *made;
  changed.ca_cert = "";
  changed.interval_seconds = 120;
  ASSERT_TRUE(Endpoints(s).UpdateEndpoint(changed, "   "));
  Result<Endpoint> got = Endpoints(s).GetEndpoint(made->host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostname, "shop");
  EXPECT_EQ(got->ca_cert, "");
  EXPECT_EQ(got->interval_seconds, 120);
  // The update does not write the creation time, so it has to equal the one from the start.
  EXPECT_EQ(got->created_at, made->created_at);
  // Back from 99 to 0, so the changed settings are probed without waiting.
  EXPECT_EQ(got->state.next_due, 0);

  // The blanks around the name are trimmed before the rename.
  ASSERT_TRUE(Endpoints(s).UpdateEndpoint(changed, " shop-2 "));
  EXPECT_EQ(Endpoints(s).GetEndpoint(made->host_id)->hostname, "shop-2");

  // An id without an endpoint: nothing changes and no error, also when a machine has the id.
  Endpoint ghost = validEndpoint();
  ghost.host_id = 999;
  EXPECT_TRUE(Endpoints(s).UpdateEndpoint(ghost, ""));
  exec(
      "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES (50, 'web-1', 'k50', "
      "'machine', 1)");
  // Id 50 exists as a host but not as an endpoint, so the rename has to be held back by the kind
  // of the host and not by a missing id.
  ghost.host_id = 50;
  EXPECT_TRUE(Endpoints(s).UpdateEndpoint(ghost, "renamed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE id = 50 AND hostname = 'web-1'"), 1);
  Result<Endpoint> missing = Endpoints(s).GetEndpoint(999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

// Tests two points of failure: the name refused before anything is stored, and the endpoint row
// refused once the host is already there.
TEST_F(EndpointsTest, CreateUnderATakenNameLeavesNothing) {
  Store& s = open();
  exec(
      "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
      "(1, 'web-1', 'k1', 'machine', 1)");
  Endpoint e = validEndpoint();
  Result<Endpoint> made = Endpoints(s).CreateEndpoint("web-1", e);
  ASSERT_FALSE(made);
  // The error comes from making the host, so it carries that step's words and not "create
  // endpoint".
  EXPECT_NE(made.error().text().find("create host"), std::string::npos) << made.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM host"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current"), 0);

  // A failure after the host was made removes the host again: an attached host that does not
  // exist breaks the endpoint row's foreign key.
  e.attached_host_id = 404;
  made = Endpoints(s).CreateEndpoint("shop", e);
  ASSERT_FALSE(made);
  // rfind with position 0 tests whether the text starts with the prefix; the rest is the
  // database's own wording and is left open.
  EXPECT_EQ(made.error().text().rfind("create endpoint: ", 0), 0u) << made.error().text();
  // Just the machine from the start is left, so the host made for "shop" is gone again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host"), 1);
}

// "ep-2" belongs to the second endpoint. The failure shows under the prefix of the rename, which
// runs before the settings are written.
TEST_F(EndpointsTest, RenameToATakenNameFails) {
  Store& s = open();
  endpoint(1, true, true, 0);
  endpoint(2, true, true, 0);
  Endpoint e = *Endpoints(s).GetEndpoint(1);
  Status st = Endpoints(s).UpdateEndpoint(e, "ep-2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("rename endpoint: ", 0), 0u) << st.error().text();
}

// The names are chosen so that each sort key matters. Endpoint 3 comes before 2 although "ep-2"
// sorts first by name, because enabled goes before disabled; 4 comes before 3 by name; and 1 is
// last although "B-up" sorts before all the others, because it is up.
TEST_F(EndpointsTest, ListOrderAndSummary) {
  Store& s = open();
  endpoint(1, true, true, 0);    // up
  endpoint(2, false, true, -1);  // disabled, never probed
  endpoint(3, true, true, -1);   // never probed
  endpoint(4, true, true, 0);    // down
  exec("UPDATE host SET hostname = 'B-up' WHERE id = 1");
  // A machine is no endpoint.
  exec(
      "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES (5, 'm', 'k5', "
      "'machine', 1)");
  exec("UPDATE endpoint_current SET up = 0 WHERE host_id = 4");
  exec("UPDATE host SET hostname = 'c-down' WHERE id = 4");
  Result<std::vector<Endpoint>> all = Endpoints(s).ListEndpoints();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<int64_t> ids;
  for (const Endpoint& e : *all) ids.push_back(e.host_id);
  // Not up first (enabled before disabled, then by name), then up.
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 2, 1}));

  // Each of the four falls into a different bucket: 1 up, 4 down with a probe on record, 3
  // pending, and 2 disabled although it was never probed either.
  model::EndpointSummary sum = SummariseEndpoints(*all);
  EXPECT_EQ(sum.total, 4);
  EXPECT_EQ(sum.up, 1);
  EXPECT_EQ(sum.down, 1);
  EXPECT_EQ(sum.pending, 1);
  EXPECT_EQ(sum.disabled, 1);
}

// Both endpoints have a certificate row, so the missing state of the second can come from its
// switched-off TLS check alone.
TEST_F(EndpointsTest, GetLoadsCertificateStateOnlyWithTheTLSCheck) {
  Store& s = open();
  endpoint(1, true, true, 0);
  endpoint(2, true, false, 0);
  exec("INSERT INTO cert_state (host_id, tier) VALUES (1, 'warning'), (2, 'critical')");
  Result<Endpoint> tls = Endpoints(s).GetEndpoint(1);
  ASSERT_TRUE(tls && tls->cert);
  EXPECT_EQ(tls->cert->tier, "warning");
  Result<Endpoint> plain = Endpoints(s).GetEndpoint(2);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->cert.has_value());
  Result<std::vector<Endpoint>> all = Endpoints(s).ListEndpoints();
  ASSERT_TRUE(all);
  // The list leaves the state out even for endpoint 1, which has one.
  for (const Endpoint& e : *all) EXPECT_FALSE(e.cert.has_value());
}

// One row is placed in each of the four tables, so a table that the deletion of the host does not
// reach shows up by name.
TEST_F(EndpointsTest, DeleteTakesEveryRowAlong) {
  Store& s = open();
  endpoint(1, true, true, 0);
  exec("INSERT INTO cert_state (host_id) VALUES (1)");
  ASSERT_TRUE(Endpoints(s).DeleteEndpoint(1));
  for (const char* table : {"host", "endpoint", "endpoint_current", "cert_state"})
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
}

// First asks before any probe was recorded, then again after three.
TEST_F(EndpointsTest, Uptime) {
  Store& s = open();
  endpoint(1, true, false, 0);
  Result<std::vector<model::UptimeWindow>> none = Endpoints(s).EndpointUptime({}, 1);
  ASSERT_TRUE(none) << none.error().text();
  ASSERT_EQ(none->size(), 3u);
  const char* labels[] = {"24 hours", "7 days", "30 days"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*none)[i].label, labels[i]);
    EXPECT_FALSE((*none)[i].known);
    // Unknown windows are still returned, with their labels and start times, so a page can show
    // all three rows.
    EXPECT_EQ((*none)[i].samples, 0);
  }
  EXPECT_EQ((*none)[0].since, s.NowMS() - int64_t{24} * 3600 * 1000);

  // Three probes of a TCP-only endpoint, one of them down: two thirds up.
  Endpoint e = *Endpoints(s).GetEndpoint(1);
  // Switched off in the copy alone, so that RecordProbe writes no "http.up" sample. EndpointUptime
  // prefers that series and would not get to "tcp.up".
  e.check_http = false;
  model::ProbeResult r;
  r.tcp_checked = true;
  const int64_t now = s.NowMS();
  for (int64_t i = 0; i < 3; ++i) {
    // Up, down, up, at 3, 2 and 1 seconds before now, so all three samples fall inside even the
    // shortest window.
    r.tcp_up = i != 1;
    ASSERT_TRUE(Endpoints(s).RecordProbe({}, e, r, now - 3000 + i * 1000));
  }
  Result<std::vector<model::UptimeWindow>> got = Endpoints(s).EndpointUptime({}, 1);
  ASSERT_TRUE(got) << got.error().text();
  // Every window covers the same three samples, so all of them show the same two thirds.
  for (const model::UptimeWindow& w : *got) {
    EXPECT_TRUE(w.known) << w.label;
    EXPECT_EQ(w.samples, 3) << w.label;
    // 200 / 3 has no exact binary form, hence the small tolerance.
    EXPECT_NEAR(w.pct, 200.0 / 3, 1e-9) << w.label;
  }
}

}  // namespace
}  // namespace quillfern::store
