// Range reads with the bucket ladder and tier choice, the newest raw samples, and the JSON forms
// of Bucket and TierStat.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/platform/json/writer.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

namespace {

constexpr int64_t kMaxBuckets = 20000;
constexpr size_t kChunk = 400;  // series per query (SQLite's bound-parameter limit in mind)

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

// Summarises the chunk's rows of one partition into buckets of width. The rows are scanned in
// primary-key order and adjacent rows of one (series, bucket) folded here: the same answer as
// GROUP BY over the bucket expression, without the temporary B-tree that costs ten times the
// scan. A raw row counts as a bucket of one sample; a stored bucket's mean is weighted by its n.
Status queryChunk(sqlite::Conn& c, const Tier& t, std::span<const int64_t> chunk, int64_t from,
                  int64_t to, int64_t width, std::map<int64_t, std::vector<Bucket>>& out,
                  const std::stop_token& stop) {
  std::string sql = t.isRaw()
                        ? fmt::format(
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

  std::vector<Bucket>* list = nullptr;
  int64_t list_id = 0;
  Bucket cur;
  double weighted = 0;  // sum of av * n
  bool have = false;
  auto emit = [&] {
    if (!have) return;
    cur.av = weighted / static_cast<double>(cur.n);
    list->push_back(cur);
  };
  QF_TRY(eachRow(c, st, stop, [&](const sqlite::Stmt& row) {
    const int64_t id = row.Int(0);
    // Integer division, as SQL's (ts/width)*width: every list stays ascending.
    const int64_t b = row.Int(1) / width * width;
    const double lo = row.Double(2), hi = row.Double(3), av = row.Double(4);
    const int64_t n = row.Int(5);
    if (have && id == list_id && b == cur.ts) {
      cur.lo = std::min(cur.lo, lo);
      cur.hi = std::max(cur.hi, hi);
      weighted += av * static_cast<double>(n);
      cur.n += n;
      return;
    }
    emit();
    if (list == nullptr || id != list_id) {
      list = &out[id];
      list_id = id;
    }
    cur = Bucket{b, lo, hi, 0, n};
    weighted = av * static_cast<double>(n);
    have = true;
  }));
  emit();
  return {};
}

}  // namespace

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
  for (const std::string& key : t.keysBetween(r.from, r.to)) {
    if (stop.stop_requested()) return Fail(kCanceled);
    QF_ASSIGN_OR_RETURN(std::optional<ReadCache::Ref> ref, rcache_.Acquire(t.path(dir_, key)));
    if (!ref) continue;  // never written, or pruned: no data for that period
    ReadHandle::Lease conn = (*ref)->Acquire();
    for (size_t i = 0; i < series.size(); i += kChunk) {
      auto chunk = series.subspan(i, std::min(kChunk, series.size() - i));
      QF_TRY(queryChunk(*conn, t, chunk, r.from, r.to, width, r.series, stop),
             fmt::format("tsdb: read {}/{}", t.name, key));
    }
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
  for (const std::string& key : t.keysBetween(lo, hi)) {
    if (stop.stop_requested()) return Fail(kCanceled);
    QF_ASSIGN_OR_RETURN(std::optional<ReadCache::Ref> ref, rcache_.Acquire(t.path(dir_, key)));
    if (!ref) continue;
    ReadHandle::Lease conn = (*ref)->Acquire();
    for (size_t i = 0; i < series.size(); i += kChunk) {
      auto chunk = series.subspan(i, std::min(kChunk, series.size() - i));
      // The plain column beside the single MAX() comes from the row holding the maximum.
      std::string sql = fmt::format(
          "\nSELECT series_id, MAX(ts) AS ts, value"
          "\nFROM {}"
          "\nWHERE series_id IN ({}) AND ts >= ? AND ts <= ?"
          "\nGROUP BY series_id",
          t.table, sqlite::Placeholders(chunk.size()));
      Status st = [&]() -> Status {
        QF_ASSIGN_OR_RETURN(sqlite::Stmt q, conn->Bound(sql));
        QF_ASSIGN_OR_RETURN(int idx, bindSeries(q, 1, chunk));
        QF_TRY(q.BindInt(idx, lo));
        QF_TRY(q.BindInt(idx + 1, hi));
        return eachRow(*conn, q, stop, [&](const sqlite::Stmt& row) {
          int64_t id = row.Int(0);
          double v = row.Double(2);
          Bucket b{row.Int(1), v, v, v, 1};
          auto it = out.find(id);
          if (it == out.end()) {
            out.emplace(id, b);
          } else if (b.ts >= it->second.ts) {
            it->second = b;
          }
        });
      }();
      if (!st) return Fail(std::move(st).error().Wrap(fmt::format("tsdb: latest raw/{}", key)));
    }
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
