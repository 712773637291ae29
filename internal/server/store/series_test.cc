/*
 * Checks how series ids are registered and cached, how growth trends are estimated and saved, and
 * how the volumes filling soonest are listed. The database tests open a store through the fixture,
 * create the hosts they need, and compare results with raw SQL counts or rows. A second open()
 * puts a store with an empty cache in place, which separates answers held in memory from answers
 * read back from the table. The trend estimates need no database: each updateTrend call takes the
 * state that the previous one returned.
 */
#include "internal/server/store/series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <shared_mutex>
#include <span>
#include <thread>

#include "internal/server/store/hosts.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using testing::StoreTest;

class SeriesTest : public StoreTest {};

TEST_F(SeriesTest, ConcurrentFirstCallsShareOneID) {
  Store& s = open();
  int64_t host = Hosts(s).CreateHost("a")->host.id;
  std::vector<int64_t> ids(8, 0);
  {
    // The jthreads join when this vector goes out of scope, so closing the block is what makes ids
    // complete and readable without a lock.
    std::vector<std::jthread> threads;
    threads.reserve(ids.size());
    // Each thread captures a reference to its own element, so the eight writers never touch the
    // same slot.
    for (int64_t& out : ids) {
      threads.emplace_back([&] {
        Result<int64_t> id = SeriesRegistry(s).SeriesID(host, "fs.used_pct", "/", "percent");
        // A failed call leaves -1. If all eight failed the ids would still be equal, which is why
        // a positive id is checked separately below.
        out = id ? *id : -1;
      });
    }
  }
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_GT(ids[0], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series"), 1);
  EXPECT_EQ(*SeriesRegistry(s).CountSeries(), 1);
}

TEST_F(SeriesTest, FirstUnitStaysAndListIsOrdered) {
  Store& s = open();
  int64_t host = Hosts(s).CreateHost("a")->host.id;
  int64_t used = *SeriesRegistry(s).SeriesID(host, "mem.used_pct", "", "percent");
  // The unit is not part of a series' identity: asking again with another unit returns the same id
  // and leaves the stored unit alone.
  EXPECT_EQ(*SeriesRegistry(s).SeriesID(host, "mem.used_pct", "", "bytes"), used);
  // "/var" is registered before "/", so the list cannot come out in the expected order merely by
  // following insertion.
  ASSERT_TRUE(SeriesRegistry(s).SeriesID(host, "fs.used_pct", "/var", "percent"));
  ASSERT_TRUE(SeriesRegistry(s).SeriesID(host, "fs.used_pct", "/", "percent"));

  // A fresh store has an empty cache: the unit is still the first one.
  open();
  // From here on the calls go through *store_, the store that the second open() put in place, and
  // no longer through s.
  EXPECT_EQ(*SeriesRegistry(*store_).SeriesID(host, "mem.used_pct", "", "ops/s"), used);
  Result<std::vector<Series>> list = SeriesRegistry(*store_).ListSeries(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].subkey, "/");
  EXPECT_EQ((*list)[1].subkey, "/var");
  // The last field matches only because the fixture's clock stands still between the registration
  // and this line.
  EXPECT_EQ((*list)[2], (Series{used, host, "mem.used_pct", "", "percent", clock_.NowMS()}));
}

TEST_F(SeriesTest, DeletedHostsIDsAreNeverIssuedAgain) {
  Store& s = open();
  int64_t old_host = Hosts(s).CreateHost("web")->host.id;
  // This also leaves an entry for the old host id in the cache, which a new host with the same id
  // must not be answered from.
  int64_t old_id = *SeriesRegistry(s).SeriesID(old_host, "cpu.usage_pct", "", "percent");
  ASSERT_TRUE(Hosts(s).DeleteHost(old_host));
  // Deleting the host takes its series rows with it, so the table is empty when the next id is
  // issued.
  EXPECT_EQ(count("SELECT COUNT(*) FROM series"), 0);
  EXPECT_TRUE(Hosts(s).DeleteHost(old_host));  // a missing id is no error

  // The new host may get the old host id back; its series must not get the old series id.
  int64_t new_host = Hosts(s).CreateHost("web")->host.id;
  int64_t new_id = *SeriesRegistry(s).SeriesID(new_host, "cpu.usage_pct", "", "percent");
  // An id chosen as the highest one present plus one would start over at 1 on the empty table;
  // requiring a strictly greater id rules that out.
  EXPECT_GT(new_id, old_id);
  // One row proves that the new series was really inserted and not just answered from memory.
  EXPECT_EQ(count("SELECT COUNT(*) FROM series"), 1);
}

// The refs of n series of one host: metric m<i / 7>, subkey k<i>, unit u<i>.
struct RefSet {
  struct Name {
    std::string metric, subkey, unit;
  };
  explicit RefSet(int n) {
    for (int i = 0; i < n; ++i) {
      // The integer division puts seven subkeys under each metric: i = 6 gives m0/k6, i = 7 gives
      // m1/k7 and i = 19 gives m2/k19.
      names.push_back({fmt::format("m{}", i / 7), fmt::format("k{}", i), fmt::format("u{}", i)});
    }
    // A second loop, because refs are taken only once names has its final size; growing names
    // further could move the strings they were made from.
    for (const Name& x : names) refs.push_back({x.metric, x.subkey, x.unit});
  }
  std::vector<Name> names;
  std::vector<SeriesRef> refs;
};

// The cached ids of the host.
size_t cachedOf(Store& s, int64_t host) {
  SeriesCache& cache = s.seriesCache();
  // Lookups on other threads may use the cache at the same time, so even counting takes the lock,
  // shared because nothing is changed.
  std::shared_lock lock(cache.mu);
  // One map holds the entries of all hosts, so they are filtered by the host id in the key.
  return static_cast<size_t>(std::count_if(cache.ids.begin(), cache.ids.end(),
                                           [&](const auto& e) { return e.first.host_id == host; }));
}

// While it lives, a side connection holds fleet.db's write lock, so any registration fails.
class WriteLock {
 public:
  explicit WriteLock(sqlite::Conn side) : conn_(std::move(side)) {
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // block nobody. The check is an EXPECT because a constructor cannot use the returning ASSERT
    // macros.
    EXPECT_TRUE(conn_.ExecScript("BEGIN IMMEDIATE"));
  }
  // Nothing was written, so the rollback only releases the lock. It runs before conn_ is
  // destroyed, while the connection is still open.
  ~WriteLock() { EXPECT_TRUE(conn_.ExecScript("ROLLBACK")); }

 private:
  sqlite::Conn conn_;
};

TEST_F(SeriesTest, NewSeriesRegisterTogetherAndComeBackWithoutTheWriter) {
  Store& s = open();
  int64_t host = Hosts(s).CreateHost("a")->host.id;
  // One series exists beforehand with its own unit, so the batch below mixes a known series with
  // 19 new ones.
  int64_t known = *SeriesRegistry(s).SeriesID(host, "m0", "k0", "first unit");
  RefSet set(20);
  // The request now has 21 entries for 20 series; entry 20 repeats entry 3 and must get the same
  // id.
  set.refs.push_back(set.refs[3]);  // asked for twice in one call

  Result<std::vector<int64_t>> ids = SeriesRegistry(s).SeriesIDs(host, set.refs);
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), 21u);
  EXPECT_EQ((*ids)[0], known);
  EXPECT_EQ((*ids)[20], (*ids)[3]);
  EXPECT_EQ(std::set<int64_t>(ids->begin(), ids->end()).size(), 20u);
  Result<std::vector<Series>> list = SeriesRegistry(s).ListSeries(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const RefSet::Name& want = set.names[i];
    // Rows are looked up by metric and subkey because the list has its own order, not that of the
    // request.
    auto it = std::find_if(list->begin(), list->end(), [&](const Series& x) {
      return x.metric == want.metric && x.subkey == want.subkey;
    });
    ASSERT_NE(it, list->end()) << want.subkey;
    EXPECT_EQ(it->id, (*ids)[i]);
    // Only k0 keeps the unit from its earlier registration; the other series take theirs from the
    // batch.
    EXPECT_EQ(it->unit, i == 0 ? "first unit" : want.unit);
  }
  EXPECT_EQ(cachedOf(s, host), 20u);

  // From the cache, and after a restart from one read: neither needs the writer.
  for (bool restart : {false, true}) {
    if (restart) open();
    // Taken after open() and released at the end of each pass, so a store is never opened while
    // the lock is held.
    WriteLock lock(side());
    Result<std::vector<int64_t>> again = SeriesRegistry(*store_).SeriesIDs(host, set.refs);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *ids);
    // k19 belongs to m2 since 19 / 7 is 2. The differing unit shows again that it plays no part in
    // the lookup.
    EXPECT_EQ(*SeriesRegistry(*store_).SeriesID(host, "m2", "k19", "other"), (*ids)[19]);
  }
}

TEST_F(SeriesTest, ConcurrentFirstCallsOfManyHostsAndOfOneHost) {
  Store& s = open();
  constexpr size_t kHosts = 12;
  constexpr size_t kPerHost = 3;  // callers racing for the same host's series
  std::vector<int64_t> hosts;
  for (size_t h = 0; h < kHosts; ++h)
    hosts.push_back(Hosts(s).CreateHost(fmt::format("h{}", h))->host.id);
  RefSet set(30);
  std::vector<std::vector<int64_t>> got(kHosts * kPerHost);
  {
    // Sized to all 36 threads, since a larger count would leave them waiting forever. It is
    // declared before the threads so that it outlives them.
    std::barrier start(static_cast<std::ptrdiff_t>(got.size()));
    std::vector<std::jthread> threads;
    threads.reserve(got.size());
    for (size_t t = 0; t < got.size(); ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        Result<std::vector<int64_t>> ids =
            SeriesRegistry(s).SeriesIDs(hosts[t / kPerHost], set.refs);
        EXPECT_TRUE(ids) << ids.error().text();
        // Each thread fills only its own slot of got, so no lock is needed.
        if (ids) got[t] = *ids;
      });
    }
  }
  std::set<int64_t> all;
  for (size_t h = 0; h < kHosts; ++h) {
    // Slots are grouped by host: 0 to 2 belong to host 0, 3 to 5 to host 1. The later callers of a
    // group must match its first.
    for (size_t c = 1; c < kPerHost; ++c) EXPECT_EQ(got[h * kPerHost + c], got[h * kPerHost]) << h;
    const std::vector<Series> list = *SeriesRegistry(s).ListSeries(hosts[h]);
    ASSERT_EQ(list.size(), 30u);
    for (const Series& x : list) {
      // The subkey carries the index, so "k17" gives 17. Position in the list would not do, as
      // text order puts k10 before k7.
      const size_t i = std::stoul(x.subkey.substr(1));
      EXPECT_EQ(got[h * kPerHost][i], x.id) << x.subkey;
      EXPECT_EQ(x.unit, set.names[i].unit);
      all.insert(x.id);
    }
  }
  // 12 hosts times 30 series gives 360 distinct ids, so no id is shared between hosts.
  EXPECT_EQ(all.size(), kHosts * 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series"), static_cast<int64_t>(kHosts * 30));
}

// A failed registration registers none of its series, caches none, and names the series whose
// insert failed, or the first missing one when the transaction could not be had.
TEST_F(SeriesTest, FailedRegistrationRegistersAndCachesNothing) {
  Store& s = open();
  const int64_t host = Hosts(s).CreateHost("a")->host.id;
  // Six refs all fall under m0, with subkeys k0 to k5, which is why each expected error names m0.
  RefSet set(6);
  struct {
    const char* name;
    int64_t host;
    const char* trigger;  // refuses inserts of the series it names
    const char* want;     // the start of the error
  } cases[] = {
      {"unknown host", 12345, nullptr, "register series m0/k0: "},
      {"third insert refused", host, "k2", "register series m0/k2: "},
  };
  for (const auto& c : cases) {
    if (c.trigger) {
      exec(
          fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON series WHEN NEW.subkey = '{}' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                      c.trigger));
    }
    Result<std::vector<int64_t>> ids = SeriesRegistry(s).SeriesIDs(c.host, set.refs);
    ASSERT_FALSE(ids) << c.name;
    EXPECT_TRUE(ids.error().text().starts_with(c.want)) << c.name << ": " << ids.error().text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM series"), 0) << c.name;
    EXPECT_EQ(cachedOf(s, c.host), 0u) << c.name;
    // Dropped again so that the host's series can register further down.
    if (c.trigger) exec("DROP TRIGGER refuse");
  }
  EXPECT_FALSE(SeriesRegistry(s).SeriesID(12345, "m0", "k0", "u0"));  // tried again, not cached

  // The host's series register once the cause is gone; with the writer gone, a call naming a
  // new series fails on it while the cached ones are still answered.
  ASSERT_TRUE(SeriesRegistry(s).SeriesIDs(host, std::span(set.refs).first(3)));
  // At this point k0 to k2 are cached and k3 to k5 are not, so k3 is the first one that needs the
  // closed store.
  ASSERT_TRUE(s.Close());
  Result<std::vector<int64_t>> closed = SeriesRegistry(s).SeriesIDs(host, set.refs);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "register series m0/k3: store is closed");
  // The failed call leaves the three cached entries as they were.
  EXPECT_EQ(cachedOf(s, host), 3u);
  EXPECT_TRUE(SeriesRegistry(s).SeriesID(host, "m0", "k1", "u1"));
}

// Feeds n values growing by rate bytes a second, interval apart, from an empty state.
TrendStep feed(int n, int64_t interval_ms, double rate, double capacity, double start = 0) {
  TrendStep step;
  // An interval of 0 is passed on to updateTrend unchanged, while the timestamps still advance by
  // 30 seconds.
  int64_t step_ms = interval_ms > 0 ? interval_ms : 30'000;
  for (int i = 0; i < n; ++i) {
    // Only the state is carried from step to step; the estimates of the last step are what the
    // caller gets.
    step = updateTrend(step.state, 1'000'000 + i * step_ms, capacity, interval_ms,
                       start + rate * static_cast<double>(i * step_ms) / 1000);
  }
  return step;
}

TEST(TrendTest, EstimatesAfterADaysWorthOfValues) {
  TrendStep first = updateTrend({}, 1000, 100, 30'000, 10);
  // One value has no predecessor to measure growth against, so the rate stays empty and the count
  // is 1.
  EXPECT_EQ(first.state, (TrendState{10.0, 1000, std::nullopt, 1}));
  EXPECT_FALSE(first.growth_bytes_per_day);

  // A day has 86,400 / 30 = 2880 values, so 2879 are one short of an estimate.
  EXPECT_FALSE(feed(2879, 30'000, 2, 1e12).growth_bytes_per_day);
  TrendStep day = feed(2880, 30'000, 2, 1e12);
  ASSERT_TRUE(day.growth_bytes_per_day);
  // Growth is constant, so the averaged rate equals it: 2 bytes a second make 172,800 a day.
  EXPECT_NEAR(*day.growth_bytes_per_day, 2 * 86'400, 1e-6);
  ASSERT_TRUE(day.hours_to_full);
  // The last of 2880 values has index 2879, hence 2 * 2879 * 30 = 172,740 bytes used.
  const double used = 2.0 * 2879 * 30;
  EXPECT_NEAR(*day.hours_to_full, (1e12 - used) / 2 / 3600, 1e-3);

  // No reported interval: 30 seconds are assumed.
  EXPECT_FALSE(feed(2879, 0, 2, 1e12).growth_bytes_per_day);
  EXPECT_TRUE(feed(2880, 0, 2, 1e12).growth_bytes_per_day);

  // Above a day: n is 1, the decay 0.5, and the second value gives an estimate.
  TrendStep weekly = feed(2, 7 * 86'400'000LL, 1, 1e15);
  ASSERT_TRUE(weekly.growth_bytes_per_day);
  TrendStep third = updateTrend(weekly.state, *weekly.state.last_ts + 1000, 1e15, 7 * 86'400'000LL,
                                *weekly.state.last_value + 3000);
  // The third value comes one second later and 3000 bytes higher, a rate of 3000. Averaged half
  // and half with the earlier rate of 1, that gives 1500.5.
  EXPECT_DOUBLE_EQ(*third.state.rate_avg, 0.5 * 1 + 0.5 * 3000);
}

TEST(TrendTest, ShrinkingFullAndOutOfOrder) {
  // The value falls by 89,970 from 1e8 and so stays positive; only the direction matters here.
  TrendStep shrink = feed(3000, 30'000, -1, 1e9, 1e8);
  ASSERT_TRUE(shrink.growth_bytes_per_day);
  EXPECT_LT(*shrink.growth_bytes_per_day, 0);
  EXPECT_FALSE(shrink.hours_to_full);

  TrendStep full = feed(3000, 30'000, 5, 1000, 1e6);
  ASSERT_TRUE(full.hours_to_full);
  // Usage is far above the capacity of 1000, and the answer is exactly 0 hours rather than a
  // negative number.
  EXPECT_EQ(*full.hours_to_full, 0);

  // A value not later than the last one keeps the average and counts.
  TrendStep back = updateTrend(full.state, *full.state.last_ts, 1000, 30'000, 1);
  EXPECT_EQ(back.state.rate_avg, full.state.rate_avg);
  EXPECT_EQ(back.state.sample_count, full.state.sample_count + 1);
  // No estimate comes back although the count is well past a day's worth, because this value adds
  // no rate.
  EXPECT_FALSE(back.growth_bytes_per_day);
}

TEST_F(SeriesTest, TrendStatesRoundTrip) {
  Store& s = open();
  int64_t host = Hosts(s).CreateHost("a")->host.id;
  // The first row is to be overwritten by a save; the second belongs to another metric and must
  // survive.
  exec(
      fmt::format("INSERT INTO metric_ema_state (host_id, subkey, metric, last_value, last_ts, "
                  "rate_avg, sample_count) VALUES ({0}, '/', 'fs.used_bytes', 5.5, 77, NULL, 3),"
                  "({0}, '/x', 'other', 1, 1, 1, 1)",
                  host));
  sqlite::Conn c = side();
  {
    Result<sqlite::Tx> tx = sqlite::Tx::Begin(c);
    ASSERT_TRUE(tx);
    // No row exists for "/data", so this save inserts one; the next one replaces the seeded "/"
    // row.
    ASSERT_TRUE(saveTrendState(*tx, host, "fs.used_bytes", "/data", {std::nullopt, 9, 2.5, 1}));
    ASSERT_TRUE(saveTrendState(*tx, host, "fs.used_bytes", "/", {6.0, 80, 0.1, 4}));
    ASSERT_TRUE(tx->Commit());
  }
  // Two seeded rows plus one insert: the save for "/" added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_ema_state"), 3);
  std::vector<std::string> rows;
  // quote() renders values as SQL literals, so NULL shows up as such and the real 6.0 keeps its
  // decimal point.
  ASSERT_TRUE(
      c.Query("SELECT subkey, quote(last_value), quote(last_ts), quote(rate_avg), sample_count "
              "FROM metric_ema_state WHERE metric = 'fs.used_bytes' ORDER BY subkey",
              [&](const sqlite::Stmt& r) {
                rows.push_back(fmt::format("{} {} {} {} {}", r.Text(0), r.Text(1), r.Text(2),
                                           r.Text(3), r.Int(4)));
              }));
  EXPECT_EQ(rows, (std::vector<std::string>{"/ 6.0 80 0.1 4", "/data NULL 9 2.5 1"}));
}

TEST_F(SeriesTest, FillingSoonest) {
  Store& s = open();
  int64_t a = Hosts(s).CreateHost("a")->host.id;
  int64_t off = Hosts(s).CreateHost("off")->host.id;
  // The volume on this host would fill in one hour, so it would rank second if unmonitored hosts
  // were not left out.
  ASSERT_TRUE(Hosts(s).SetMonitoringEnabled(off, false));
  std::string rows;
  for (int i = 0; i < 12; ++i) {
    // The hours to full run from 0 for /m00 to 110 for /m11 in steps of ten.
    rows += fmt::format("({}, '/m{:02}', 1000, 400, 40, {}, 7),", a, i, 10.0 * i);
  }
  rows += fmt::format("({}, '/far', 1000, 400, 40, 400, 7),", a);
  rows += fmt::format("({}, '/none', 1000, 400, 40, NULL, 7),", a);
  // This tuple has no trailing comma and must stay the last one for the INSERT to parse.
  rows += fmt::format("({}, '/off', 1000, 400, 40, 1, 7)", off);
  exec(
      "INSERT INTO volume_current (host_id, mount, size_bytes, used_bytes, used_pct, "
      "hours_to_full, last_seen) VALUES " +
      rows);

  Result<std::vector<FillingVolume>> top = SeriesRegistry(s).FillingSoonest(0, 0);
  ASSERT_TRUE(top) << top.error().text();
  // Zero for both arguments still yields ten rows, not none.
  ASSERT_EQ(top->size(), 10u);
  EXPECT_EQ((*top)[0].mount, "/m00");
  EXPECT_EQ((*top)[0].hostname, "a");
  // Free space is derived from the row: 1000 - 400 = 600.
  EXPECT_EQ((*top)[0].free_bytes, 600);
  EXPECT_EQ((*top)[9].mount, "/m09");
  for (const FillingVolume& v : *top) EXPECT_NE(v.mount, "/off");

  Result<std::vector<FillingVolume>> wide = SeriesRegistry(s).FillingSoonest(100, 1000);
  ASSERT_TRUE(wide);
  // The twelve /m volumes plus /far; /none has no estimate and stays out even with wide bounds.
  EXPECT_EQ(wide->size(), 13u);
  EXPECT_EQ(wide->back().mount, "/far");

  // The pairs straddle the limits: 24 is still critical and 96 still a warning, while anything
  // just above drops one level. Without an estimate the urgency is empty.
  struct {
    std::optional<double> hours;
    std::string_view want;
  } cases[] = {{std::nullopt, ""}, {0, "critical"}, {24, "critical"},
               {24.01, "warning"}, {96, "warning"}, {96.5, "info"}};
  for (const auto& c : cases) {
    FillingVolume v;
    v.hours_to_full = c.hours;
    EXPECT_EQ(v.Urgency(), c.want) << c.hours.value_or(-1);
  }
}

}  // namespace
}  // namespace quillfern::store
