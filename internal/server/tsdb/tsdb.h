// The time-series store: metric samples in SQLite partition files of four tiers (raw, and 1m,
// 5m and 1h rollups), one writer thread that owns every write handle, range reads that pick
// a tier and a bucket width, and a retention prune that deletes whole expired partitions.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/checkpointer.h"
#include "internal/server/tsdb/journal.h"
#include "internal/server/tsdb/partition.h"
#include "internal/server/tsdb/read_pool.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::tsdb {

// Write, Checkpoint and Prune on a store that is closed or closing.
inline constexpr Sentinel kClosed{"tsdb: the time-series store is closed"};
// The caller's stop token was triggered while it waited or while its query ran.
inline constexpr Sentinel kCanceled{"context canceled"};

// One metric value of one series at one time (Unix ms).
struct Sample {
  int64_t series_id = 0;
  int64_t ts = 0;
  double value = 0;
};

// The summary of one bucket of one series; JSON {"ts","lo","hi","av","n"} (see AppendJSON).
struct Bucket {
  int64_t ts = 0;  // bucket start, a multiple of the bucket width
  double lo = 0;
  double hi = 0;
  double av = 0;
  int64_t n = 0;  // raw samples summarised
  bool operator==(const Bucket&) const = default;
};

// The answer of Range. Callers put `bucket` and `tier` into their answers as "bucket_ms" and
// "resolution".
struct RangeResult {
  int64_t from = 0;  // the range read: the arguments in order
  int64_t to = 0;
  int64_t bucket = 0;  // bucket width in ms
  std::string tier;    // "raw", "1m", "5m" or "1h"
  // Series without a bucket in the range have no entry; lists are oldest first.
  std::map<int64_t, std::vector<Bucket>> series;
};

// Statistics of one tier; JSON keys "tier", "files", "bytes", "retention_days", "oldest" and
// "newest" (the last two left out when empty).
struct TierStat {
  std::string tier;
  int files = 0;
  int64_t bytes = 0;  // partition files with their "-wal" and "-shm" companions
  int64_t retention_days = 0;
  std::string oldest;  // smallest partition key present
  std::string newest;  // largest partition key present
};

struct Options {
  std::string dir;  // the data directory; required
  // Initial retention of the tiers; 0 or less takes the default (7, 30, 90, 730 days).
  int64_t retention_raw_days = 0;
  int64_t retention_1m_days = 0;
  int64_t retention_5m_days = 0;
  int64_t retention_1h_days = 0;
  int read_cache_capacity = 0;   // idle read handles kept open; 0 or less: 32
  const Clock* clock = nullptr;  // null: the system clock; must outlive the store
  Logger log;                    // empty: standard error
};

// The first ladder step not below width (24 h above the ladder, 10 s for 0 or less).
int64_t SnapBucket(int64_t width_ms);
// The bucket width for drawing [from, to] with about `points` points (300 when below 1).
int64_t BucketFor(int64_t from, int64_t to, int64_t points);
// The 15 bucket widths, 10 s to 24 h.
inline constexpr std::array<int64_t, 15> kLadder = {
    10000,   15000,   30000,   60000,    120000,   300000,   600000,  900000,
    1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000};

// Appends {"ts":...,"lo":...,"hi":...,"av":...,"n":...} with no white space; lo, hi and av with
// six significant digits (printf's %g), a value that is not finite as null.
void AppendJSON(std::string& out, const Bucket& b);
// Appends the TierStat object.
void AppendJSON(std::string& out, const TierStat& s);

// The store handle, one per data directory. Every method is safe from any thread.
//
// Writes: one writer thread takes requests from a queue of 256, gathers waiting requests into
// batches of about 20,000 samples and writes each batch to the raw tier and, alongside, to every
// enabled rollup tier, one transaction per partition; callers are answered when all are done.
// A sample is counted in a rollup bucket exactly once while its raw partition exists: writing a
// (series, time) that is already stored with the same value changes nothing, and with another
// value replaces it in raw and summarises the affected rollup buckets again from raw. Within one
// batch the last sample of a (series, time) wins. Samples whose value is not finite (NaN cannot
// be stored; an infinity poisons every mean it enters) are dropped.
// The rollup journal ("rollups/journal") names every batch until all its tiers have committed:
// after a crash, and after rollup writes that failed, the buckets it names are rebuilt from raw
// (at open before any new write, else after the next batch that succeeds, at each checkpoint and
// at Close). A clean Close with nothing owed removes the journal.
class DB {
 public:
  // Creates the tier directories (0750), narrows the modes of existing partition files and
  // starts the writer. Errors: "tsdb: Dir is required", "tsdb: create <dir>: ...".
  static Result<std::unique_ptr<DB>> Open(Options opts);
  ~DB();  // Close, ignoring its result
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Queues the samples and waits until the batch that carried them is committed. An empty
  // list returns at once. A triggered stop token returns kCanceled: before queuing, nothing is
  // written; after, the write still happens. kClosed once Close has begun. A time outside the
  // years 1 to 9999 fails the call before anything is queued.
  Status Write(std::vector<Sample> samples, std::stop_token stop = {});
  // A write-ahead-log checkpoint (TRUNCATE) of every open write partition, through the queue.
  Status Checkpoint(std::stop_token stop = {});

  // Replaces the retention days, each tier on its own atomically: raw 0 or less becomes 1,
  // a rollup tier below 0 becomes 0 (disabled). Takes effect with the next batch.
  void SetRetention(int64_t raw, int64_t m1, int64_t m5, int64_t h1);
  // raw, 1m, 5m, 1h.
  std::array<int64_t, kTierCount> Retention() const;

  // Bucketed summaries of the series over [from, to] (either order) with one width for all:
  // the ladder step of width_hint, raised so that a series has at most about 20,000 buckets.
  // The tier: for a width of a minute or more, the coarsest rollup whose step fits the width
  // and whose retention reaches back to from; below a minute, raw when it reaches back; else
  // the finest tier that reaches back, else the coarsest enabled one. A rollup tier raises the
  // width to a multiple of its step. A missing partition is no error; any error ends the read
  // with no partial answer (kCanceled when stop is requested).
  Result<RangeResult> Range(std::span<const int64_t> series, int64_t from, int64_t to,
                            int64_t width_hint, std::stop_token stop = {});
  // The newest raw sample of each series in [from, to] as a Bucket (lo = hi = av = value,
  // n = 1); series without one have no entry.
  Result<std::map<int64_t, Bucket>> Latest(std::span<const int64_t> series, int64_t from,
                                           int64_t to, std::stop_token stop = {});

  // Deletes every partition whose whole period lies at least its tier's retention before now,
  // with its companions; returns how many. Runs on the writer thread (queued like a write), so
  // a partition is never written while it is removed, its write handle is closed first, and a
  // later write for that period starts a new file. Errors: "tsdb: list <tier> partitions: ...",
  // "tsdb: remove <path>: ..." (partitions deleted before stay deleted).
  Result<int> Prune(std::stop_token stop = {});
  // Prunes at once, then every hour prunes and checkpoints, until stop is requested.
  void RunBackground(std::stop_token stop);
  // Files, bytes, retention and oldest/newest key per tier, from directory listings only.
  Result<std::vector<TierStat>> Stats() const;

  // Stops the writer after every queued request, writes rollups still owed, closes the write
  // handles and then the read handles. Reports the first failure to write or close a partition.
  // Later calls return the first result.
  Status Close();

  const std::string& dir() const { return dir_; }

 private:
  // One queued request; the writer answers through it, and the caller may stop waiting.
  struct Request {
    enum class Kind { kSamples, kCheckpoint, kPrune } kind = Kind::kSamples;
    std::vector<Sample> samples;
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // guarded by mu, with status and pruned
    Status status;
    int pruned = 0;
    void answer(Status st, int n = 0);
  };
  // One rollup bucket of a batch, or (dirty) one to rebuild from raw because a stored sample
  // of it was replaced.
  struct Entry {
    int64_t series_id = 0;
    int64_t bucket_ts = 0;
    double lo = 0;
    double hi = 0;
    double sum = 0;
    int64_t n = 0;
    bool dirty = false;
  };
  // How far the raw write of a batch has come, for the rollup tasks that follow it.
  struct Progress {
    static constexpr int kRawWriting = 0;
    static constexpr int kRawCommitted = 1;
    static constexpr int kRawFailed = 2;
    std::atomic<size_t> settled{0};  // samples [0, settled) have their final kind
    std::atomic<int> raw{kRawWriting};
    void publish(size_t n);
    void finish(bool ok);
    // Waits until sample i is settled; returns how many are.
    size_t waitSettled(size_t i) const;
    // Waits until raw has committed or failed.
    int waitRaw() const;
  };
  // A thread that writes one rollup tier of a batch for the writer, which waits for it.
  class Helper {
   public:
    Helper();
    ~Helper();  // finishes the job in hand and joins
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    void Start(std::function<Status()> job);
    Status Wait();  // the result of the job given to Start

   private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<Status()> job_;  // guarded by mu_ with the fields below
    bool done_ = false;
    bool quit_ = false;
    Status result_;
    std::thread thread_;
  };
  explicit DB(Options opts);

  int64_t now() const { return clock_->NowMS(); }
  bool enabled(int tier) const { return retention_[tier].load() > 0; }
  // Per tier at now_ms, the first instant its retention keeps (Tier::keptFrom).
  std::array<int64_t, kTierCount> keptFrom(int64_t now_ms) const;
  Status submit(std::shared_ptr<Request> req, std::stop_token stop);

  // Reads.
  int pickTier(int64_t from, int64_t width) const;

  // Writer thread.
  void writeLoop();
  Status flush(std::vector<Sample>& batch);
  Status writeRaw(int64_t start, std::span<const uint32_t> idx, std::span<const Sample> s,
                  std::vector<uint8_t>& kind, Progress* progress);
  Status writeRollups(int tier, int64_t kept_from, std::span<const Sample> s,
                      std::span<const uint8_t> kind, const Progress& progress);
  // Summarises the rollup buckets of the spans again from raw and stores them in place of
  // what the rollup partitions hold.
  Status rebuild(std::span<const Span> spans);
  Status rebuildDay(sqlite::Conn& raw, int64_t day, const std::array<int64_t, kTierCount>& kept,
                    std::vector<Span>& pieces);
  Status writeRebuilt(int tier, int64_t start, std::span<const Entry> rows);
  // Rebuilds the spans owed; on success the journal is emptied.
  Status settleOwed();
  // Logs the first failure of the journal after a success.
  void noteJournal(const Status& st);
  Result<sqlite::Conn*> writeHandle(int tier, int64_t start);
  // Holds off the checkpointer on the partition of tier holding start while a write
  // transaction of it is under way (Checkpointer::Exclude).
  std::unique_lock<std::mutex> excludeCheckpoints(int tier, int64_t start);
  // The write handle of a partition file that exists; nullptr when there is none.
  Result<sqlite::Conn*> existingWriteHandle(int tier, int64_t start);
  void trimWriteHandles();
  Status checkpointAll();
  Result<int> pruneNow();
  Status closeWriteHandles();

  const std::string dir_;
  const Clock* const clock_;
  const Logger log_;
  std::array<std::atomic<int64_t>, kTierCount> retention_;
  ReadCache rcache_;
  ReadPool rpool_;  // takes parts of the range reads beside their callers

  std::mutex qmu_;
  std::condition_variable_any qready_;          // a request was queued, or closing began
  std::condition_variable_any qroom_;           // room was freed, or closing began
  std::deque<std::shared_ptr<Request>> queue_;  // guarded by qmu_
  bool closing_ = false;                        // guarded by qmu_

  // Owned by the writer thread, which lends them to the rollup tier tasks of a batch: each
  // task uses only its own tier's write handles, and the handles are closed or removed only
  // between batches.
  std::mutex wmu_;                              // guards wcache_ lookups and inserts in tasks
  std::map<std::string, sqlite::Conn> wcache_;  // partition path -> write handle
  std::unique_ptr<Checkpointer> checkpointer_;  // for the partitions in wcache_
  Journal journal_;
  bool journal_failed_ = false;
  std::vector<Span> owed_;  // spans whose rollups are to be rebuilt from raw
  Status writer_result_;    // failures of the final flush and closes
  // One task per rollup tier; the writer thread writes raw.
  std::array<std::unique_ptr<Helper>, kTierCount - 1> helpers_;

  std::once_flag close_once_;
  Status close_result_;
  std::jthread writer_;
};

}  // namespace quillfern::tsdb
