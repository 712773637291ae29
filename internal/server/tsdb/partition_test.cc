/*
 * Checks partition files and the read handles on top of them against real SQLite files under the
 * fixture's directory. The helpers create files through createPartition and give back their paths,
 * so tests open them again by path, directly or through ReadCache and ReadHandle. The cache tests
 * turn on who still holds a Ref: an idle handle may be closed to keep the limit, a held one may
 * not. The last test follows connections within a single handle, up to its maximum and one caller
 * beyond.
 */
#include "internal/server/tsdb/partition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "internal/server/tsdb/fixture_test.h"

namespace quillfern::tsdb {
namespace {

class PartitionTest : public TsdbTest {
 protected:
  // A raw partition file with its table, closed again.
  std::string makePartition(std::string_view key) {
    Result<sqlite::Conn> c = createPartition(kTiers[kRaw], dir_, key, options().log);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return path(kRaw, key);
  }
  // Paths come back in date order, one per consecutive day: 33 of them run from 2024-01-01 to
  // 2024-02-02. The eviction tests rely on this order when they index into the list.
  std::vector<std::string> makePartitions(int n) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(n));
    for (int d = 0; d < n; ++d)
      paths.push_back(makePartition(dateKey(T("2024-01-01T00:00:00Z") + d * kDayMS)));
    return paths;
  }
  // A failed query is recorded and gives -1, which none of the expected settings equals, so the
  // caller's comparison fails as well.
  static int64_t pragma(sqlite::Conn& c, const std::string& name) {
    Result<int64_t> v = c.QueryValue<int64_t>("PRAGMA " + name);
    EXPECT_TRUE(v) << name;
    return v ? *v : -1;
  }
};

TEST_F(PartitionTest, ConnectionSettings) {
  std::string p = makePartition("2024-03-07");
  for (bool writable : {true, false}) {
    Result<sqlite::Conn> c = openPartition(p, writable);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(pragma(*c, "page_size"), 8192);
    EXPECT_EQ(pragma(*c, "auto_vacuum"), 0);
    EXPECT_EQ(c->QueryValue<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(pragma(*c, "synchronous"), 1);
    EXPECT_EQ(pragma(*c, "busy_timeout"), 5000);
    EXPECT_EQ(pragma(*c, "journal_size_limit"), 67108864);
    // Counted in pages: 4000 pages of 8192 bytes start a checkpoint at about 32.8 million bytes of
    // log, below the journal_size_limit above.
    EXPECT_EQ(pragma(*c, "wal_autocheckpoint"), 4000);
    EXPECT_EQ(pragma(*c, "mmap_size"), 268435456);
    // A negative cache_size is an amount in KiB rather than a number of pages, so this is 16000
    // KiB whatever the page size.
    EXPECT_EQ(pragma(*c, "cache_size"), -16000);
    EXPECT_EQ(pragma(*c, "query_only"), writable ? 0 : 1);
    Result<int64_t> w = c->Exec("INSERT INTO metric_sample VALUES (1, 2, 3.0)");
    EXPECT_EQ(w.has_value(), writable);
  }
}

TEST_F(PartitionTest, CreatePartitionMakesTheTableAndNarrowsModes) {
  std::string p = makePartition("2024-03-07");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // No write for the group and nothing for others: 0640 passes, while 0644 would leave 04.
  EXPECT_EQ(st.st_mode & 027, 0u);
  ASSERT_EQ(stat((dir_ + "/metrics").c_str(), &st), 0);
  // The 07777 mask drops the file type bits, then any permission outside 0750 counts as a failure:
  // 0755 would leave 05.
  EXPECT_EQ(st.st_mode & 07777 & ~0750, 0u);
  Result<sqlite::Conn> c = openPartition(p, false);
  ASSERT_TRUE(c);
  // One table, no rowid, keyed by (series_id, ts).
  EXPECT_EQ(c->QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_schema").value(), 1);
  EXPECT_EQ(c->QueryValue<int64_t>(
                 "SELECT COUNT(*) FROM pragma_index_list('metric_sample') WHERE origin = 'pk'")
                .value(),
            1);
  // A WITHOUT ROWID table has no rowid column, so this statement cannot even be prepared.
  EXPECT_FALSE(c->Exec("SELECT rowid FROM metric_sample"));
}

TEST_F(PartitionTest, RollupTable) {
  Result<sqlite::Conn> c = createPartition(kTiers[2], dir_, "2024-03-01", options().log);
  ASSERT_TRUE(c);
  EXPECT_TRUE(
      c->Exec("INSERT INTO metric_5m (series_id, bucket_ts, lo, hi, av, n) "
              "VALUES (1, 300000, 1, 2, 1.5, 2)"));
  // The same series and bucket a second time must be refused, not stored as a duplicate row.
  EXPECT_TRUE(c->Exec("INSERT INTO metric_5m VALUES (1, 300000, 1, 2, 1.5, 2)")
                  .error()
                  .Is(sqlite::kConstraint));
}

TEST_F(PartitionTest, CreatePartitionReportsAnUnusableFile) {
  ASSERT_TRUE(makeDirs(path(kRaw, "2024-03-07")));  // a directory where the file should be
  Result<sqlite::Conn> c = createPartition(kTiers[kRaw], dir_, "2024-03-07", options().log);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("open partition " + path(kRaw, "2024-03-07")))
      << c.error().text();
}

TEST_F(PartitionTest, ReadsNeverCreateFiles) {
  ReadCache cache(32);
  std::string p = path(kRaw, "2024-03-07");
  // For the cache a missing file is an ordinary answer: the Result succeeds but holds no Ref.
  // DB::Range and DB::Latest depend on this to skip periods without data.
  Result<std::optional<ReadCache::Ref>> r = cache.Acquire(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(exists(p));
  EXPECT_FALSE(openPartition(p, false));
  EXPECT_FALSE(exists(p));
}

TEST_F(PartitionTest, CacheKeepsTheLimitOfIdleHandles) {
  ReadCache cache(32);
  std::vector<std::string> paths = makePartitions(33);
  for (const std::string& p : paths) {
    Result<std::optional<ReadCache::Ref>> r = cache.Acquire(p);
    ASSERT_TRUE(r && r->has_value());
  }  // each released at once
  EXPECT_EQ(cache.Size(), 32u);
  EXPECT_FALSE(cache.Has(paths.front()));  // the least recently acquired went first
  EXPECT_TRUE(cache.Has(paths[1]));

  // Acquiring an old one again makes it the most recent.
  { auto r = cache.Acquire(paths[1]); }
  { auto r = cache.Acquire(paths[0]); }
  // After the loop the cache held paths[1] to paths[32]. Taking paths[1] again made paths[2] the
  // oldest, so opening paths[0] pushed out paths[2].
  EXPECT_TRUE(cache.Has(paths[1]));
  EXPECT_FALSE(cache.Has(paths[2]));
}

TEST_F(PartitionTest, HeldHandlesAreNeverEvicted) {
  ReadCache cache(32);
  std::vector<std::string> paths = makePartitions(33);
  std::deque<ReadCache::Ref> held;
  for (const std::string& p : paths) {
    Result<std::optional<ReadCache::Ref>> r = cache.Acquire(p);
    ASSERT_TRUE(r && r->has_value());
    // Moving the Ref out of r keeps the handle held after this iteration ends.
    held.push_back(std::move(**r));
  }
  // With every handle in use there is nothing to evict, so the cache goes one over its limit
  // instead of failing.
  EXPECT_EQ(cache.Size(), 33u);
  held.pop_front();  // the first release closes the handle just released
  EXPECT_EQ(cache.Size(), 32u);
  EXPECT_FALSE(cache.Has(paths.front()));
}

TEST_F(PartitionTest, ForgetClosesOnlyUnheldHandles) {
  ReadCache cache(32);
  std::string a = makePartition("2024-03-07");
  std::string b = makePartition("2024-03-08");
  { auto r = cache.Acquire(a); }
  cache.Forget(a);
  EXPECT_FALSE(cache.Has(a));

  Result<std::optional<ReadCache::Ref>> held = cache.Acquire(b);
  ASSERT_TRUE(held && held->has_value());
  cache.Forget(b);
  // The holder keeps reading through its handle, but nobody else gets it again.
  ReadHandle::Lease conn = (**held)->Acquire();
  EXPECT_TRUE(conn->QueryValue<int64_t>("SELECT COUNT(*) FROM metric_sample"));
  EXPECT_FALSE(cache.Has(b));
  Result<std::optional<ReadCache::Ref>> again = cache.Acquire(b);
  ASSERT_TRUE(again && again->has_value());
  // Compares the addresses of the two ReadHandles. Both are still held, so a reused address cannot
  // make them look alike.
  EXPECT_NE(&***again, &***held);
}

TEST_F(PartitionTest, ReadHandleOpensUpToEightConnections) {
  std::string p = makePartition("2024-03-07");
  Result<std::shared_ptr<ReadHandle>> h = ReadHandle::Open(p);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->connections(), 1);
  constexpr int kMax = ReadHandle::kMaxConns;
  static_assert(kMax == 8);
  std::vector<ReadHandle::Lease> leases;
  leases.reserve(kMax);
  for (int i = 0; i < kMax; ++i) leases.push_back((*h)->Acquire());
  EXPECT_EQ((*h)->connections(), kMax);
  std::atomic<bool> got{false};
  // All eight connections are leased, so this Acquire has to wait for one unless the pop_back
  // below comes first. The test holds in either order.
  std::thread next([&] {
    ReadHandle::Lease l = (*h)->Acquire();
    got = true;
  });
  leases.pop_back();  // the caller beyond the last takes the freed connection
  next.join();
  EXPECT_TRUE(got);
  // Still eight: the extra caller was given a returned connection, not a ninth.
  EXPECT_EQ((*h)->connections(), kMax);
}

}  // namespace
}  // namespace quillfern::tsdb
