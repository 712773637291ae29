/*
 * Checks that a metric push survives decoding and encoding and that a body which does not fit is
 * refused as a whole. Bodies go in through ParseSnapshot; the good ones are compared field by
 * field or written back with AppendJSON and parsed again, the bad ones must give an error marked
 * json::kInvalid. Time text is also tested on its own through ParseRFC3339 and FormatRFC3339. The
 * tests share one body that fills every record and a helper that turns a parse failure into a test
 * failure; they keep no state between them.
 */
#include "pkg/metrics/snapshot.h"

#include <gtest/gtest.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/mutation/mutation.h"

namespace quillfern::metrics {
namespace {

// Every known field holds a value other than 0 or empty, so a field that the decoder or the writer
// drops shows up as a difference in the round trip. The last key is unknown on purpose and must be
// ignored, whatever is nested in it.
constexpr const char* kFull = R"({
  "hostname": "web-1",
  "timestamp": "2024-05-01T12:00:00.123456789Z",
  "meta": {"os": "Debian 12", "kernel": "6.1.0", "ip_address": "10.0.0.5",
           "agent_version": "1.4.0", "interval_sec": 10},
  "cpu": {"usage_pct": 12.5, "cores_pct": [10, 15.5]},
  "memory": {"total_bytes": 8000, "used_bytes": 3000, "free_bytes": 1000, "buffers_bytes": 500,
             "cached_bytes": 2000, "available_bytes": 4500, "swap_total_bytes": 2048,
             "swap_used_bytes": 512},
  "disks": [{"mount": "/", "device": "sda1", "fstype": "ext4", "total_bytes": 100,
             "used_bytes": 40, "free_bytes": 60, "usage_pct": 40, "inodes_total": 1000,
             "inodes_free": 900, "inodes_free_pct": 90, "read_bytes_per_sec": 1.5,
             "write_bytes_per_sec": 2.5, "read_iops": 3, "write_iops": 4}],
  "network": [{"interface": "eth0", "rx_bytes_per_sec": 100, "tx_bytes_per_sec": 200,
               "rx_packets_per_sec": 10, "tx_packets_per_sec": 20}],
  "load": {"one": 0.5, "five": 0.25, "fifteen": 0.125},
  "uptime_sec": 3600.9,
  "processes": [{"pid": 42, "name": "nginx", "state": "S", "cpu_pct": 1.5, "mem_bytes": 1024}],
  "unknown_key": {"anything": [1, "x"]}
})";

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller goes on
// with an empty Snapshot, so tests must still check an optional or a list size before reaching
// into it.
Snapshot mustParse(std::string_view body) {
  Result<Snapshot> s = ParseSnapshot(body);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Snapshot{};
}

TEST(SnapshotTest, DecodesEveryField) {
  Snapshot s = mustParse(kFull);
  EXPECT_EQ(s.hostname, "web-1");
  ASSERT_TRUE(s.timestamp);
  // The nanoseconds are cut, not rounded: 123,456,789 / 1,000,000 gives 123 ms.
  EXPECT_EQ(s.timestamp->UnixMilli(), 1714564800123);
  EXPECT_EQ(s.timestamp->nsec, 123456789);
  EXPECT_EQ(s.meta, (Meta{"Debian 12", "6.1.0", "10.0.0.5", "1.4.0", 10}));
  // The first core is written as the integer 10, so a percentage field has to take integers as
  // well as fractions.
  EXPECT_EQ(s.cpu.cores_pct, (std::vector<double>{10, 15.5}));
  EXPECT_EQ(s.memory.available_bytes, 4500u);
  EXPECT_EQ(s.memory.swap_used_bytes, 512u);
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].inodes_free, 900u);
  EXPECT_EQ(s.disks[0].write_iops, 4);
  ASSERT_EQ(s.network.size(), 1u);
  EXPECT_EQ(s.network[0].tx_packets_per_sec, 20);
  ASSERT_TRUE(s.load);
  EXPECT_EQ(s.load->fifteen, 0.125);
  EXPECT_EQ(s.uptime_sec, 3600.9);
  ASSERT_EQ(s.processes.size(), 1u);
  EXPECT_EQ(s.processes[0], (Process{42, "nginx", "S", 1.5, 1024}));
}

TEST(SnapshotTest, KeysMatchWithoutRegardToCase) {
  Snapshot s = mustParse(R"({"HostName": "a", "CPU": {"Usage_Pct": 7}, "Load": {"ONE": 2}})");
  EXPECT_EQ(s.hostname, "a");
  EXPECT_EQ(s.cpu.usage_pct, 7);
  ASSERT_TRUE(s.load);
  EXPECT_EQ(s.load->one, 2);
}

TEST(SnapshotTest, AbsentNullAndZeroTimeMeanNoTimestamp) {
  // The last body is the zero time only once its offset is taken off: 01:30 at +01:30 is 00:00 UTC
  // on the first day of year 1. The comparison must therefore be made on the instant, not on the
  // text.
  for (const char* body :
       {R"({})", R"({"timestamp": null})", R"({"timestamp": "0001-01-01T00:00:00Z"})",
        R"({"timestamp": "0001-01-01T01:30:00+01:30"})"}) {
    Snapshot s = mustParse(body);
    EXPECT_FALSE(s.timestamp) << body;
    EXPECT_FALSE(s.load) << body;
  }
}

// Each body breaks one rule. An integer field refuses 1e3 although its value is whole, and a
// number in quotes is not converted. The range of a timestamp is judged in UTC:
// 9999-12-31T23:30:00-01:00 is 00:30 in year 10000, which the four-digit year of RFC 3339 cannot
// hold.
TEST(SnapshotTest, RejectsValuesThatDoNotFitTheirField) {
  const char* bodies[] = {
      R"({"memory": {"total_bytes": -1}})",
      R"({"memory": {"used_bytes": 1.5}})",
      R"({"memory": {"used_bytes": 1e3}})",
      R"({"memory": {"free_bytes": "100"}})",
      R"({"disks": [{"total_bytes": -5}]})",
      R"({"disks": [{"mount": 7}]})",
      R"({"disks": {"mount": "/"}})",
      R"({"cpu": {"usage_pct": "high"}})",
      R"({"cpu": {"cores_pct": [1, "2"]}})",
      R"({"processes": [{"pid": 1.5}]})",
      R"({"processes": [{"mem_bytes": -1}]})",
      R"({"meta": {"interval_sec": 2.5}})",
      R"({"meta": {"interval_sec": -1}})",
      R"({"meta": {"interval_sec": 86401}})",  // above a day
      R"({"meta": {"interval_sec": 9223372036854775807}})",
      R"({"uptime_sec": "10"})",
      R"({"uptime_sec": -1})",
      R"({"uptime_sec": 1e300})",  // above a century
      R"({"timestamp": "0000-06-01T00:00:00Z"})",
      R"({"timestamp": "0001-01-01T00:30:00+01:00"})",  // before the year 1 in UTC
      R"({"timestamp": "9999-12-31T23:30:00-01:00"})",  // after 9999 in UTC
      R"({"load": [1, 2, 3]})",
      R"({"timestamp": "yesterday"})",
      R"({"timestamp": ""})",
      R"({"timestamp": 1714564800})",
      R"({"timestamp": "2024-05-01 12:00:00Z"})",
      R"({"timestamp": "2024-02-30T12:00:00Z"})",
      R"({"timestamp": "2024-05-01T12:00:60Z"})",
      R"({"timestamp": "2024-05-01T12:00:00"})",
      R"({"timestamp": "2024-05-01T12:00:00+0200"})",
      R"("a snapshot")",
      R"([])",
      R"({"hostname": )",
      "",
  };
  for (const char* body : bodies) {
    Result<Snapshot> s = ParseSnapshot(body);
    ASSERT_FALSE(s) << body;
    EXPECT_TRUE(s.error().Is(json::kInvalid)) << body << ": " << s.error().text();
  }
  // The error must also name the field, so that whoever reads it can find the bad value. The loop
  // above has already shown that this body fails, so error() may be read here.
  Result<Snapshot> s = ParseSnapshot(R"({"memory": {"total_bytes": -1}})");
  EXPECT_NE(s.error().text().find("total_bytes"), std::string::npos) << s.error().text();

  // The bounds themselves are taken.
  Result<Snapshot> edge = ParseSnapshot(
      R"({"meta": {"interval_sec": 86400}, "uptime_sec": 3155760000,
          "timestamp": "9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(edge->meta.interval_sec, kMaxIntervalSec);
  // 100 * 365.25 * 86,400 is exactly 3,155,760,000, a whole number that a double holds without
  // rounding, so plain equality works.
  EXPECT_EQ(edge->uptime_sec, kMaxUptimeSec);
}

// Three cases reach the same second through different offsets: 14:00 less +02:00 and 07:30 less
// -04:30 are both 12:00 UTC. Before 1970 the seconds round down and the fraction still counts
// forward, so half a second before the epoch is -1 s plus 500,000,000 ns.
TEST(SnapshotTest, RFC3339) {
  struct {
    const char* in;
    int64_t unix_sec;
    int32_t nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-01T12:00:00Z", 1714564800, 0},
      {"2024-05-01T14:00:00+02:00", 1714564800, 0},
      {"2024-05-01T07:30:00-04:30", 1714564800, 0},
      {"2024-05-01T12:00:00.5Z", 1714564800, 500000000},
      {"2024-05-01T12:00:00.1234567891Z", 1714564800, 123456789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
  };
  for (const auto& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unix_sec, c.unix_sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
  }
  // -1 * 1000 + 500 = -500, so the split into seconds and nanoseconds holds for negative times
  // too.
  EXPECT_EQ((Time{-1, 500000000}).UnixMilli(), -500);
  EXPECT_EQ(FormatRFC3339(Time{1714564800, 500000000}), "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(Time{-62135596800, 0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{-1, 0}), "1969-12-31T23:59:59Z");
  // In order: 29 February outside a leap year, month 13, hour 24, a dot without digits, an offset
  // of 24 hours and a lower-case zone letter.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(SnapshotTest, JSONFormRoundTripsAndLeavesOutEmptyKeys) {
  Snapshot s = mustParse(kFull);
  std::string out;
  AppendJSON(out, s);
  EXPECT_EQ(mustParse(out), s) << out;

  Snapshot bare;
  bare.disks.emplace_back();
  bare.disks[0].mount = "/";
  // AppendJSON adds to what the string holds, so the first snapshot has to be cleared away.
  out.clear();
  AppendJSON(out, bare);
  EXPECT_EQ(out.find("interval_sec"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"os\""), std::string::npos) << out;
  EXPECT_EQ(out.find("inodes"), std::string::npos) << out;
  // Searching for the bare word works because no other key contains it.
  EXPECT_EQ(out.find("load"), std::string::npos) << out;
  // Keys left out decode to the same defaults they stood for, so leaving them out loses nothing.
  EXPECT_EQ(mustParse(out), bare) << out;
}

// A malformed push is an error marked kInvalid or a snapshot that writes back as a valid one.
TEST(SnapshotTest, MalformedBodyIsAnErrorOrASnapshot) {
  mutation::ForEach({kFull, R"({"HostName": "a", "CPU": {"Usage_Pct": 7}, "Load": {"ONE": 2}})"},
                    {"\"timestamp\": \"", "T", "Z", "+14:00", ".", "\"disks\": [", "null", "-1"},
                    [](const std::string& in) {
                      Result<Snapshot> s = ParseSnapshot(in);
                      if (!s) {
                        EXPECT_TRUE(s.error().Is(json::kInvalid)) << s.error().text();
                        // Leaves the callback for this input only; a refused input has nothing to
                        // write back.
                        return;
                      }
                      std::string out;
                      AppendJSON(out, *s);
                      Result<Snapshot> again = ParseSnapshot(out);
                      // Asks only that the written text parses. A value that the decoder takes but
                      // the writer cannot express, such as a time outside the years 1 to 9999,
                      // would fail here.
                      ASSERT_TRUE(again) << mutation::Escape(in) << " wrote " << out << ": "
                                         << again.error().text();
                    });
}

}  // namespace
}  // namespace quillfern::metrics
