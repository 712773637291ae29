// Range reads with the bucket ladder and tier choice, the newest raw samples, and the JSON forms
// of Bucket and TierStat.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

namespace {

constexpr int64_t kMaxBuckets = 20000;
constexpr size_t kChunk = 400;  // series per query (SQLite's bound-parameter limit in mind)
// A raw read is cut into at most kReadParts groups of at least kSeriesPerPart series.
constexpr size_t kReadParts = 4;
constexpr size_t kSeriesPerPart = 4;

// Interrupts the connection's running statement once stop is requested.
class Interrupt {
 public:
  Interrupt(sqlite::Conn& c, const std::stop_token& stop)
      : db_(c.raw()), stop_(stop), active_(stop.stop_possible()) {
    if (active_) sqlite3_progress_handler(db_, 1000, &Interrupt::check, &stop_);
  }
  ~Interrupt() {
    if (active_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

 private:
  static int check(void* p) { return static_cast<std::stop_token*>(p)->stop_requested() ? 1 : 0; }
  sqlite3* db_;
  std::stop_token stop_;
  bool active_;
};

// Binds the IN list of series at idx.., returns the next index.
Result<int> bindSeries(sqlite::Stmt& st, int idx, std::span<const int64_t> ids) {
  for (int64_t id : ids) QF_TRY(st.BindInt(idx++, id));
  return idx;
}

// Steps st to its end, calling fn for each row; a stop request ends it with kCanceled.
template <class F>
Status eachRow(sqlite::Conn& c, sqlite::Stmt& st, const std::stop_token& stop, F&& fn) {
  Interrupt guard(c, stop);
  for (;;) {
    Result<bool> row = st.Step();
    if (!row) {
      if (stop.stop_requested()) return Fail(kCanceled);
      return Fail(std::move(row).error());
    }
    if (!*row) return {};
    fn(st);
  }
}

// Folds rows of one partition, in primary-key order, into buckets of one width: adjacent rows
// of one (series, bucket) merge here, the same answer as GROUP BY over the bucket expression
// without the temporary B-tree that costs ten times the scan. A stored bucket's mean is
// weighted by its n.
class Folder {
 public:
  Folder(int64_t width, std::map<int64_t, std::vector<Bucket>>& out) : width_(width), out_(out) {}
  // Room for this many buckets is made in each new list (the buckets a window can hold).
  void reserveLists(size_t buckets) { reserve_ = buckets; }

  void add(int64_t id, int64_t ts, double lo, double hi, double av, int64_t n) {
    // Ascending rows of one series fall in the bucket in hand or the next one, which need no
    // division (from 0 on, where truncation is the floor).
    const bool after = have_ && id == list_id_ && cur_.ts >= 0 && ts >= cur_.ts;
    if (after && ts - cur_.ts < width_) {
      merge(lo, hi, av, n);
      return;
    }
    // Otherwise integer division, as SQL's (ts/width)*width: every list stays ascending.
    const int64_t b = after && ts - cur_.ts < 2 * width_ ? cur_.ts + width_ : ts / width_ * width_;
    if (have_ && id == list_id_ && b == cur_.ts) {
      merge(lo, hi, av, n);
      return;
    }
    emit();
    if (list_ == nullptr || id != list_id_) {
      list_ = &out_[id];
      list_->reserve(reserve_);
      list_id_ = id;
    }
    cur_ = Bucket{b, lo, hi, 0, n};
    weighted_ = av * static_cast<double>(n);
    have_ = true;
  }
  // The series whose raw samples addRaw takes next.
  void setSeries(int64_t id) { raw_id_ = id; }
  // A raw sample of the current series from a query that promises no order: taken while the
  // rows come in key order, else the folding stops and disordered() says so.
  void addRaw(int64_t ts, double v) {
    const int64_t id = raw_id_;
    if (disordered_) return;
    if (seen_ && (id < last_id_ || (id == last_id_ && ts <= last_ts_))) {
      disordered_ = true;
      return;
    }
    seen_ = true;
    last_id_ = id;
    last_ts_ = ts;
    add(id, ts, v, v, v, 1);
  }
  bool disordered() const { return disordered_; }
  // The bucket in hand; call once after the last row.
  void emit() {
    if (!have_) return;
    // Built whole rather than through cur_.av: a copy of cur_ just after that store waits for it.
    list_->push_back(
        Bucket{cur_.ts, cur_.lo, cur_.hi, weighted_ / static_cast<double>(cur_.n), cur_.n});
    have_ = false;
  }

 private:
  void merge(double lo, double hi, double av, int64_t n) {
    cur_.lo = std::min(cur_.lo, lo);
    cur_.hi = std::max(cur_.hi, hi);
    weighted_ += av * static_cast<double>(n);
    cur_.n += n;
  }

  const int64_t width_;
  std::map<int64_t, std::vector<Bucket>>& out_;
  size_t reserve_ = 0;
  std::vector<Bucket>* list_ = nullptr;
  int64_t list_id_ = 0;
  Bucket cur_;
  double weighted_ = 0;  // sum of av * n
  bool have_ = false;
  bool seen_ = false;
  bool disordered_ = false;
  int64_t raw_id_ = 0;
  int64_t last_id_ = 0;
  int64_t last_ts_ = 0;
};

// The Folder of the qf_fold query that this thread steps: the function runs inside the step,
// on the stepping thread, and SQL text has no way to name a folder of its own.
thread_local Folder* tFolder = nullptr;

// Hands the rows of the queries stepped in its lifetime on this thread to f.
class FoldScope {
 public:
  explicit FoldScope(Folder& f) : prev_(std::exchange(tFolder, &f)) {}
  ~FoldScope() { tFolder = prev_; }
  FoldScope(const FoldScope&) = delete;
  FoldScope& operator=(const FoldScope&) = delete;

 private:
  Folder* prev_;
};

// qf_fold(ts, value): an aggregate that hands every row to the thread's Folder, so that a raw
// scan folds its rows inside the query instead of returning each one (half the cost of
// stepping through them). Two plain column arguments keep the per-row work of the query small.
void foldStep(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  Folder* f = tFolder;
  if (f == nullptr) {
    sqlite3_result_error(ctx, "qf_fold: no folder in hand", -1);
    return;
  }
  f->addRaw(sqlite3_value_int64(argv[0]), sqlite3_value_double(argv[1]));
}

void foldFinal(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

// Appends the lists of part to those of out, series by series.
void appendLists(std::map<int64_t, std::vector<Bucket>>& out,
                 std::map<int64_t, std::vector<Bucket>>& part) {
  for (auto& [id, list] : part) {
    std::vector<Bucket>& to = out[id];
    if (to.empty()) {
      to = std::move(list);
    } else {
      to.insert(to.end(), list.begin(), list.end());
    }
  }
}

// Summarises the rows of the chunk's series in one partition into buckets of width, from one
// query ordered by key.
Status queryChunk(sqlite::Conn& c, const Tier& t, std::span<const int64_t> chunk, int64_t from,
                  int64_t to, int64_t width, std::map<int64_t, std::vector<Bucket>>& out,
                  const std::stop_token& stop) {
  const std::string sql =
      t.isRaw() ? fmt::format(
                      "SELECT series_id, ts, value, value, value, 1 FROM {}\n"
                      "WHERE series_id IN ({}) AND ts >= ? AND ts <= ?\n"
                      "ORDER BY series_id, ts",
                      t.table, sqlite::Placeholders(chunk.size()))
                : fmt::format(
                      "SELECT series_id, bucket_ts, lo, hi, av, n FROM {}\n"
                      "WHERE series_id IN ({}) AND bucket_ts >= ? AND bucket_ts <= ?\n"
                      "ORDER BY series_id, bucket_ts",
                      t.table, sqlite::Placeholders(chunk.size()));
  QF_ASSIGN_OR_RETURN(sqlite::Stmt st, c.Bound(sql));
  QF_ASSIGN_OR_RETURN(int idx, bindSeries(st, 1, chunk));
  QF_TRY(st.BindInt(idx, from));
  QF_TRY(st.BindInt(idx + 1, to));
  Folder fold(width, out);
  QF_TRY(eachRow(c, st, stop, [&](const sqlite::Stmt& row) {
    fold.add(row.Int(0), row.Int(1), row.Double(2), row.Double(3), row.Double(4), row.Int(5));
  }));
  fold.emit();
  return {};
}

// Summarises the series' rows of one partition, chunk by chunk.
Status queryChunks(sqlite::Conn& c, const Tier& t, std::span<const int64_t> series, int64_t from,
                   int64_t to, int64_t width, std::map<int64_t, std::vector<Bucket>>& out,
                   const std::stop_token& stop) {
  for (size_t i = 0; i < series.size(); i += kChunk) {
    QF_TRY(queryChunk(c, t, series.subspan(i, std::min(kChunk, series.size() - i)), from, to, width,
                      out, stop));
  }
  return {};
}

// Summarises the raw samples of the series (ascending, each once) in one partition: each
// series' samples are folded inside a query of their own, which reads no series column (the
// cheapest way through the rows); should they ever come out of time order, the series are read
// again with queryChunks.
Status foldRaw(sqlite::Conn& c, const Tier& t, std::span<const int64_t> series, int64_t from,
               int64_t to, int64_t width, std::map<int64_t, std::vector<Bucket>>& out,
               const std::stop_token& stop) {
  const std::string sql = fmt::format(
      "SELECT qf_fold(ts, value) FROM {} WHERE series_id = ?1 AND ts >= ?2 AND ts <= ?3", t.table);
  // One read transaction for all the series: a query outside one starts its own, with a check
  // of the file's size and the log's locks each time.
  QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(c, false));
  QF_ASSIGN_OR_RETURN(sqlite::Stmt st, c.Bound(sql));
  std::map<int64_t, std::vector<Bucket>> part;
  Folder fold(width, part);
  // A window's buckets, beyond which a list is left to grow by itself.
  constexpr int64_t kMaxReserve = 1024;
  fold.reserveLists(static_cast<size_t>(std::min((to - from) / width + 2, kMaxReserve)));
  const FoldScope scope(fold);
  // A reset keeps the bindings: only the series changes from one query to the next.
  QF_TRY(st.BindInt(2, from));
  QF_TRY(st.BindInt(3, to));
  for (int64_t id : series) {
    st.Reset();
    fold.setSeries(id);
    QF_TRY(st.BindInt(1, id));
    QF_TRY(eachRow(c, st, stop, [](const sqlite::Stmt&) {}));
  }
  fold.emit();
  st.Reset();
  if (fold.disordered()) QF_TRY(queryChunks(c, t, series, from, to, width, out, stop));
  QF_TRY(tx.Commit());
  if (!fold.disordered()) appendLists(out, part);
  return {};
}

}  // namespace

Status installReadFunctions(sqlite::Conn& c) {
  const int rc = sqlite3_create_function_v2(c.raw(), "qf_fold", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            nullptr, nullptr, &foldStep, &foldFinal, nullptr);
  if (rc != SQLITE_OK) return Fail(sqlite::DBError(c.raw(), rc).Wrap("install qf_fold"));
  return {};
}

int64_t SnapBucket(int64_t width_ms) {
  if (width_ms <= 0) return kLadder.front();
  for (int64_t step : kLadder) {
    if (step >= width_ms) return step;
  }
  return kLadder.back();
}

int64_t BucketFor(int64_t from, int64_t to, int64_t points) {
  // Either order, within the times a key can name (as Range reads them): the span fits.
  const int64_t lo = std::clamp(std::min(from, to), kMinTS, kMaxTS);
  const int64_t hi = std::clamp(std::max(from, to), kMinTS, kMaxTS);
  if (hi - lo < 1) return kLadder.front();
  if (points < 1) points = 300;
  return SnapBucket((hi - lo) / points);
}

int DB::pickTier(int64_t from, int64_t width) const {
  const int64_t now_ms = now();
  auto covers = [&](int t) {
    int64_t days = retention_[t].load();
    return days > 0 && from >= retentionCutoff(now_ms, days);
  };
  if (width < 60000) {
    if (covers(kRaw)) return kRaw;
  } else {
    for (int t = kTierCount - 1; t >= 0; --t) {
      if (kTiers[t].step_ms > width) continue;
      if (covers(t)) return t;
    }
  }
  for (int t = 0; t < kTierCount; ++t) {
    if (covers(t)) return t;
  }
  for (int t = kTierCount - 1; t >= 0; --t) {
    if (enabled(t)) return t;
  }
  return kRaw;
}

Result<RangeResult> DB::Range(std::span<const int64_t> series, int64_t from, int64_t to,
                              int64_t width_hint, std::stop_token stop) {
  RangeResult r;
  // No sample can lie outside the times a key can name; clamping keeps the arithmetic sound.
  r.from = std::clamp(std::min(from, to), kMinTS, kMaxTS);
  r.to = std::clamp(std::max(from, to), kMinTS, kMaxTS);
  int64_t width = SnapBucket(width_hint);
  if (series.empty()) {
    r.bucket = width;
    r.tier = kTiers[kRaw].name;
    return r;
  }
  if ((r.to - r.from) / width > kMaxBuckets) width = SnapBucket((r.to - r.from) / kMaxBuckets);
  const int ti = pickTier(r.from, width);
  const Tier& t = kTiers[ti];
  if (!t.isRaw()) {
    if (width < t.step_ms) {
      width = t.step_ms;
    } else if (width % t.step_ms != 0) {
      width = (width / t.step_ms + 1) * t.step_ms;
    }
  }
  r.bucket = width;
  r.tier = t.name;
  std::vector<int64_t> ids(series.begin(), series.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The partitions' handles, then one part per partition and group of series: raw reads of
  // many series are cut into groups that the read pool scans at once, each part on a
  // connection of its own and into a map of its own; the maps are joined in partition order.
  const std::vector<std::string> keys = t.keysBetween(r.from, r.to);
  std::vector<std::optional<ReadCache::Ref>> refs;
  refs.reserve(keys.size());
  for (const std::string& key : keys) {
    if (stop.stop_requested()) return Fail(kCanceled);
    QF_ASSIGN_OR_RETURN(std::optional<ReadCache::Ref> ref, rcache_.Acquire(t.path(dir_, key)));
    refs.push_back(std::move(ref));  // none: never written, or pruned: no data for that period
  }
  const size_t groups =
      t.isRaw() ? std::clamp<size_t>(ids.size() / kSeriesPerPart, 1, kReadParts) : 1;
  struct Part {
    size_t key;
    std::span<const int64_t> ids;
    std::map<int64_t, std::vector<Bucket>> out;
    Status status;
  };
  std::vector<Part> parts;
  parts.reserve(keys.size() * groups);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!refs[k]) continue;
    for (size_t g = 0; g < groups; ++g) {
      const size_t begin = ids.size() * g / groups;
      const size_t end = ids.size() * (g + 1) / groups;
      parts.push_back({k, std::span<const int64_t>(ids).subspan(begin, end - begin), {}, {}});
    }
  }
  std::vector<std::function<void()>> work;
  work.reserve(parts.size());
  for (Part& p : parts) {
    work.emplace_back([&, &p = p] {
      ReadHandle::Lease conn = (*refs[p.key])->Acquire();
      p.status = t.isRaw() ? foldRaw(*conn, t, p.ids, r.from, r.to, width, p.out, stop)
                           : queryChunks(*conn, t, p.ids, r.from, r.to, width, p.out, stop);
    });
  }
  rpool_.Run(work);
  for (Part& p : parts) {
    if (!p.status) {
      return Fail(
          std::move(p.status).error().Wrap(fmt::format("tsdb: read {}/{}", t.name, keys[p.key])));
    }
    appendLists(r.series, p.out);
  }
  return r;
}

Result<std::map<int64_t, Bucket>> DB::Latest(std::span<const int64_t> series, int64_t from,
                                             int64_t to, std::stop_token stop) {
  std::map<int64_t, Bucket> out;
  if (series.empty()) return out;
  const int64_t lo = std::clamp(std::min(from, to), kMinTS, kMaxTS);
  const int64_t hi = std::clamp(std::max(from, to), kMinTS, kMaxTS);
  const Tier& t = kTiers[kRaw];
  std::vector<int64_t> ids(series.begin(), series.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The newest row of a series is one seek down its key, where an IN list grouped by series
  // walks every row of the span.
  const std::string sql = fmt::format(
      "SELECT ts, value FROM {} WHERE series_id = ?1 AND ts >= ?2 AND ts <= ?3 "
      "ORDER BY ts DESC LIMIT 1",
      t.table);
  for (const std::string& key : t.keysBetween(lo, hi)) {
    if (stop.stop_requested()) return Fail(kCanceled);
    QF_ASSIGN_OR_RETURN(std::optional<ReadCache::Ref> ref, rcache_.Acquire(t.path(dir_, key)));
    if (!ref) continue;
    ReadHandle::Lease conn = (*ref)->Acquire();
    Status st = [&]() -> Status {
      // One read transaction for all the series: a query outside one starts its own.
      QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(*conn, false));
      QF_ASSIGN_OR_RETURN(sqlite::Stmt q, conn->Bound(sql));
      QF_TRY(q.BindInt(2, lo));
      QF_TRY(q.BindInt(3, hi));
      for (int64_t id : ids) {
        q.Reset();
        QF_TRY(q.BindInt(1, id));
        QF_TRY(eachRow(*conn, q, stop, [&](const sqlite::Stmt& row) {
          const double v = row.Double(1);
          const Bucket b{row.Int(0), v, v, v, 1};
          const auto [it, fresh] = out.try_emplace(id, b);
          if (!fresh && b.ts >= it->second.ts) it->second = b;
        }));
      }
      q.Reset();
      return tx.Commit();
    }();
    if (!st) return Fail(std::move(st).error().Wrap(fmt::format("tsdb: latest raw/{}", key)));
  }
  return out;
}

void AppendJSON(std::string& out, const Bucket& b) {
  fmt::format_to(std::back_inserter(out), "{{\"ts\":{},\"lo\":", b.ts);
  json::AppendDouble6(out, b.lo);
  out += ",\"hi\":";
  json::AppendDouble6(out, b.hi);
  out += ",\"av\":";
  json::AppendDouble6(out, b.av);
  fmt::format_to(std::back_inserter(out), ",\"n\":{}}}", b.n);
}

void AppendJSON(std::string& out, const TierStat& s) {
  out += "{\"tier\":";
  json::AppendString(out, s.tier);
  fmt::format_to(std::back_inserter(out), ",\"files\":{},\"bytes\":{},\"retention_days\":{}",
                 s.files, s.bytes, s.retention_days);
  if (!s.oldest.empty()) {
    out += ",\"oldest\":";
    json::AppendString(out, s.oldest);
  }
  if (!s.newest.empty()) {
    out += ",\"newest\":";
    json::AppendString(out, s.newest);
  }
  out += "}";
}

}  // namespace quillfern::tsdb
