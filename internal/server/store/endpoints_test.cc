#include "internal/server/store/endpoints.h"

#include <gtest/gtest.h>

#include "internal/server/model/endpoint.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Endpoint;

class EndpointsTest : public testing::StoreTest {
 protected:
  // An endpoint host with its endpoint row; next_due < 0 leaves out the current-state row.
  void endpoint(int64_t id, bool enabled, bool tls, int64_t next_due) {
    exec(
        fmt::format("INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
                    "({0}, 'ep-{0}', 'k{0}', 'endpoint', 1)",
                    id));
    exec(
        fmt::format("INSERT INTO endpoint (host_id, url, enabled, check_tls, created_at) VALUES "
                    "({}, 'https://ep{}.test/', {}, {}, 1)",
                    id, id, enabled ? 1 : 0, tls ? 1 : 0));
    if (next_due >= 0) {
      exec(
          fmt::format("INSERT INTO endpoint_current (host_id, up, next_due, last_checked) "
                      "VALUES ({}, 1, {}, 7)",
                      id, next_due));
    }
  }
};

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
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 2, 1}));
  const Endpoint& fresh = (*due)[0];
  EXPECT_EQ(fresh.hostname, "ep-4");
  EXPECT_EQ(fresh.state.last_checked, 0);
  EXPECT_TRUE(fresh.state.keyword_ok);
  EXPECT_FALSE(fresh.state.up);
  const Endpoint& probed = (*due)[1];
  EXPECT_TRUE(probed.state.up);
  EXPECT_EQ(probed.state.last_checked, 7);
  EXPECT_EQ(probed.method, "GET");
  EXPECT_EQ(probed.interval_seconds, 60);
  EXPECT_EQ(probed.cert_interval_seconds, 3600);
  EXPECT_DOUBLE_EQ(probed.warn_fraction, 0.33);
  EXPECT_FALSE(probed.attached_host_id.has_value());
}

TEST_F(EndpointsTest, CertChecksDue) {
  Store& s = open();
  endpoint(1, true, true, 0);   // no cert_state row: due
  endpoint(2, true, true, 0);   // checked exactly one interval ago: due
  endpoint(3, true, true, 0);   // checked a moment less than that: not due
  endpoint(4, false, true, 0);  // disabled
  endpoint(5, true, false, 0);  // no TLS check
  endpoint(6, true, true, 0);   // a row never checked: due
  const int64_t now = 10'000'000;
  exec(
      fmt::format("INSERT INTO cert_state (host_id, last_checked) VALUES (2, {}), (3, {}), "
                  "(6, NULL)",
                  now - 3'600'000, now - 3'599'999));
  Result<std::vector<Endpoint>> due = Endpoints(s).CertChecksDue(now);
  ASSERT_TRUE(due) << due.error().text();
  std::vector<int64_t> ids;
  for (const Endpoint& e : *due) ids.push_back(e.host_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 6}));
}

TEST_F(EndpointsTest, RecordProbe) {
  Store& s = open();
  endpoint(1, true, true, -1);
  exec("UPDATE endpoint SET check_http = 1, interval_seconds = 60 WHERE host_id = 1");
  Result<std::vector<Endpoint>> due = Endpoints(s).EndpointsDue(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);

  // No answer to the HTTP check, and an expired certificate.
  model::ProbeResult r;
  r.latency_ms = 12.5;
  r.error = std::string(400, 'x');
  r.tls_checked = true;
  r.tls_days = -2;
  r.tls_error = "expired 1 Jan 2024";
  const int64_t at = s.NowMS();  // within every tier's retention
  ASSERT_TRUE(Endpoints(s).RecordProbe({}, (*due)[0], r, at));
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric IN ('http.up', 'http.latency_ms')"), 2);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM endpoint_current WHERE host_id = 1 AND "
                              "up = 0 AND length(error) = 300 AND tls_days = -2 AND "
                              "keyword_ok = 1 AND last_checked = {} AND next_due = {}",
                              at, at + 60000)),
            1);
  const std::vector<int64_t> ids = {1, 2};
  Result<std::map<int64_t, tsdb::Bucket>> latest = s.Samples().Latest(ids, at, at + 5000);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->size(), 2u);

  // A stopped recording writes nothing and leaves the endpoint due as it was.
  std::stop_source src;
  src.request_stop();
  r.status = 200;
  EXPECT_FALSE(Endpoints(s).RecordProbe(src.get_token(), (*due)[0], r, at + 4000));
  EXPECT_EQ(count("SELECT last_checked FROM endpoint_current WHERE host_id = 1"), at);
}

TEST(Endpoints, TruncateText) {
  EXPECT_EQ(truncateText("short", 300), "short");
  // "é" is two bytes; a cut at byte 3 of "abé" keeps only "ab".
  EXPECT_EQ(truncateText("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(truncateText("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(truncateText(std::string(400, 'x'), 300).size(), 300u);
}

TEST_F(EndpointsTest, ProbeMetricUnits) {
  const auto& units = probeMetricUnits();
  EXPECT_EQ(units.size(), 7u);
  EXPECT_EQ(units.at("http.latency_ms"), "ms");
  EXPECT_EQ(units.at("tcp.latency_ms"), "ms");
  EXPECT_EQ(units.at("tls.days_remaining"), "days");
  EXPECT_EQ(units.at("http.up"), "");
}

}  // namespace
}  // namespace quillfern::store
