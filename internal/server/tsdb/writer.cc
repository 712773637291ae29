// One batch on the writer thread. The raw samples go to their day partitions on this thread
// while one task per enabled rollup tier folds the same samples into its buckets alongside,
// following the raw write sample by sample: a sample counts in the rollups only once the raw
// write has found it new. The rollup tasks commit only after raw has committed, and the
// journal names the batch until all are done, so a crash in between is repaired from raw.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

namespace {

// What the raw write did with a sample of the batch.
enum : uint8_t {
  kUnchanged = 0,  // not written, or already stored with this value: no rollup change
  kAdded = 1,      // a new (series, time): merged into its rollup buckets
  kReplaced = 2,   // stored before with another value: its buckets are rebuilt from raw
};

// Raw publishes its progress to the rollup tasks every this many samples.
constexpr size_t kPublishEvery = 256;
// Spans owed beyond this are merged per hour (rebuilding more, remembering less).
constexpr size_t kMaxOwedSpans = 4096;
// Rebuilt buckets are written in transactions of at most this many rows.
constexpr size_t kRebuildChunk = 50000;
constexpr int64_t kHourMS = 3600000;

constexpr std::string_view kInsertRaw =
    "INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)\n"
    "ON CONFLICT (series_id, ts) DO NOTHING";
constexpr std::string_view kSelectRaw =
    "SELECT value FROM metric_sample WHERE series_id = ? AND ts = ?";
constexpr std::string_view kUpdateRaw =
    "UPDATE metric_sample SET value = ? WHERE series_id = ? AND ts = ?";
constexpr std::string_view kRawRange =
    "SELECT ts, value FROM metric_sample WHERE series_id = ? AND ts >= ? AND ts < ?";

// One statement per rollup tier, the table name in place of "{}".
std::array<std::string, kTierCount> perRollupTier(std::string_view pattern) {
  std::array<std::string, kTierCount> s;
  for (int i = 1; i < kTierCount; ++i) s[i] = fmt::format(fmt::runtime(pattern), kTiers[i].table);
  return s;
}

const std::string& upsertSQL(int tier) {
  static const std::array<std::string, kTierCount> sql = perRollupTier(
      "\nINSERT INTO {} (series_id, bucket_ts, lo, hi, av, n) VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT (series_id, bucket_ts) DO UPDATE SET\n"
      "  lo = MIN(lo, excluded.lo),\n"
      "  hi = MAX(hi, excluded.hi),\n"
      "  av = (av * n + excluded.av * excluded.n) / (n + excluded.n),\n"
      "  n  = n + excluded.n");
  return sql[tier];
}

const std::string& replaceSQL(int tier) {
  static const std::array<std::string, kTierCount> sql = perRollupTier(
      "INSERT OR REPLACE INTO {} (series_id, bucket_ts, lo, hi, av, n) VALUES (?, ?, ?, ?, ?, ?)");
  return sql[tier];
}

const std::string& deleteSQL(int tier) {
  static const std::array<std::string, kTierCount> sql =
      perRollupTier("DELETE FROM {} WHERE series_id = ? AND bucket_ts = ?");
  return sql[tier];
}

int64_t bucketOf(int64_t ts, int64_t step) { return ts - mod(ts, step); }

}  // namespace

// ---- one batch --------------------------------------------------------------------------------

void DB::Progress::publish(size_t n) {
  settled.store(n, std::memory_order_release);
  settled.notify_all();
}

void DB::Progress::finish(bool ok) {
  raw.store(ok ? kRawCommitted : kRawFailed, std::memory_order_release);
  raw.notify_all();
}

size_t DB::Progress::waitSettled(size_t i) const {
  size_t n = settled.load(std::memory_order_acquire);
  while (n <= i) {
    settled.wait(n, std::memory_order_acquire);
    n = settled.load(std::memory_order_acquire);
  }
  return n;
}

int DB::Progress::waitRaw() const {
  int r = raw.load(std::memory_order_acquire);
  while (r == kRawWriting) {
    raw.wait(r, std::memory_order_acquire);
    r = raw.load(std::memory_order_acquire);
  }
  return r;
}

std::array<int64_t, kTierCount> DB::keptFrom(int64_t now_ms) const {
  std::array<int64_t, kTierCount> out{};
  for (int t = 0; t < kTierCount; ++t) {
    out[t] = kTiers[t].keptFrom(retentionCutoff(now_ms, retention_[t].load()));
  }
  return out;
}

Status DB::flush(std::vector<Sample>& s) {
  // Key order makes the inserts sequential in each B-tree; for a (series, time) given more than
  // once, the last in request order wins (the sort is stable).
  std::stable_sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) {
    return a.series_id != b.series_id ? a.series_id < b.series_id : a.ts < b.ts;
  });
  size_t w = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && s[i + 1].series_id == s[i].series_id && s[i + 1].ts == s[i].ts) {
      continue;
    }
    s[w++] = s[i];
  }
  s.resize(w);

  const std::vector<Span> spans = SpansOf(s);
  noteJournal(journal_.Append(spans));

  std::map<int64_t, std::vector<uint32_t>> days;  // day start -> samples, each in key order
  std::vector<uint32_t>* cur = nullptr;
  int64_t cur_day = std::numeric_limits<int64_t>::min();
  for (uint32_t i = 0; i < s.size(); ++i) {
    int64_t day = floorDiv(s[i].ts, kDayMS);
    if (cur == nullptr || day != cur_day) {
      cur = &days[day * kDayMS];
      cur_day = day;
    }
    cur->push_back(i);
  }

  std::vector<int> tiers;
  for (int t = 1; t < kTierCount; ++t) {
    if (enabled(t)) tiers.push_back(t);
  }
  // A sample in a period that retention has dropped already is not written to that tier (the
  // prune would delete the partition it made): the rollups that keep its period count it all
  // the same.
  const std::array<int64_t, kTierCount> kept = keptFrom(now());
  std::vector<uint8_t> kind(s.size(), kUnchanged);
  Progress progress;
  std::span<const Sample> samples = s;
  std::span<const uint8_t> kinds = kind;
  auto startRollups = [&] {
    for (size_t i = 0; i < tiers.size(); ++i) {
      helpers_[i]->Start([this, t = tiers[i], k = kept[tiers[i]], samples, kinds, &progress] {
        return writeRollups(t, k, samples, kinds, progress);
      });
    }
  };

  // One day (the usual batch): the rollup tasks follow the raw write as it goes. Several days:
  // raw first, since a day that fails must count in no rollup.
  const bool follow = days.size() == 1;
  if (follow) startRollups();
  Status first;
  for (const auto& [start, idx] : days) {
    if (start < kept[kRaw]) {
      for (uint32_t i : idx) kind[i] = kAdded;
      continue;
    }
    Status st = writeRaw(start, idx, s, kind, follow ? &progress : nullptr);
    if (!st) {
      if (first) first = std::move(st);
      if (!follow) {
        for (uint32_t i : idx) kind[i] = kUnchanged;
      }
    }
  }
  const bool raw_ok = follow ? first.has_value() : true;
  progress.publish(s.size());
  progress.finish(raw_ok);
  if (!follow) startRollups();

  bool rollups_failed = false;
  for (size_t i = 0; i < tiers.size(); ++i) {
    Status st = helpers_[i]->Wait();
    if (!st) {
      rollups_failed = true;
      if (first) first = std::move(st);
    }
  }
  if (rollups_failed) {
    // Which buckets of the failed partitions were written is not known: rebuild them all.
    owed_.insert(owed_.end(), spans.begin(), spans.end());
  } else if (raw_ok) {
    // Replaced values: min and max cannot be unmerged, so their buckets are summarised again
    // from raw, now that it holds every sample of them.
    std::vector<Sample> replaced;
    for (size_t i = 0; i < s.size(); ++i) {
      if (kind[i] == kReplaced) replaced.push_back(s[i]);
    }
    if (!replaced.empty()) {
      const std::vector<Span> again = SpansOf(replaced);
      if (Status st = rebuild(again); !st) {
        owed_.insert(owed_.end(), again.begin(), again.end());
        if (first) first = std::move(st);
      }
    }
  }
  // Rollups owed from earlier failures are tried again once a batch went through whole.
  if (first && !owed_.empty()) {
    if (Status st = settleOwed(); !st)
      log_(fmt::format("{} (kept for the next try)", st.error().text()));
  }
  if (owed_.empty()) {
    noteJournal(journal_.Reset({}));
  } else if (owed_.size() > kMaxOwedSpans) {
    Coalesce(owed_, kMaxOwedSpans);
    noteJournal(journal_.Reset(owed_));
  }
  return first;
}

Status DB::writeRaw(int64_t start, std::span<const uint32_t> idx, std::span<const Sample> s,
                    std::vector<uint8_t>& kind, Progress* progress) {
  const std::string key = dateKey(start);
  QF_ASSIGN_OR_RETURN(sqlite::Conn * conn, writeHandle(kRaw, start));
  const std::unique_lock<std::mutex> excl = excludeCheckpoints(kRaw, start);
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
  if (!tx) return Fail(std::move(tx).error().Wrap(fmt::format("tsdb: begin raw/{}", key)));
  Status st = [&]() -> Status {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt ins, conn->Bound(kInsertRaw));
    for (size_t k = 0; k < idx.size(); ++k) {
      const uint32_t i = idx[k];
      const Sample& x = s[i];
      if (progress != nullptr && k % kPublishEvery == 0) progress->publish(k);
      QF_TRY(ins.Bind(x.series_id, x.ts, x.value), fmt::format("series {}", x.series_id));
      QF_ASSIGN_OR_RETURN(int64_t added, ins.Run(), fmt::format("series {}", x.series_id));
      if (added > 0) {
        kind[i] = kAdded;
        continue;
      }
      // Stored before (a retried batch, or a rewrite): only a changed value counts.
      QF_ASSIGN_OR_RETURN(double old, conn->QueryValue<double>(kSelectRaw, x.series_id, x.ts),
                          fmt::format("series {}", x.series_id));
      if (old == x.value) continue;
      QF_TRY(conn->Exec(kUpdateRaw, x.value, x.series_id, x.ts),
             fmt::format("series {}", x.series_id));
      kind[i] = kReplaced;
    }
    // The kinds are final: the rollup tasks may finish while raw commits.
    if (progress != nullptr) progress->publish(idx.size());
    return {};
  }();
  if (!st) return Fail(std::move(st).error().Wrap(fmt::format("tsdb: write raw/{}", key)));
  if (Status c = tx->Commit(); !c) {
    return Fail(std::move(c).error().Wrap(fmt::format("tsdb: commit raw/{}", key)));
  }
  // Copied beside the rollups still committing and the next batch gathering.
  checkpointer_->Poke({kTiers[kRaw].path(dir_, key)});
  return {};
}

Status DB::writeRollups(int tier, int64_t kept_from, std::span<const Sample> s,
                        std::span<const uint8_t> kind, const Progress& progress) {
  const Tier& t = kTiers[tier];
  // The partitions this batch touches, each in its own transaction (nearly always one).
  struct Part {
    int64_t start = 0;
    std::string key;
    std::unique_lock<std::mutex> excl;  // outlives tx
    std::optional<sqlite::Tx> tx;
    sqlite::Stmt up;
    Status st;
  };
  std::vector<Part> parts;
  auto partFor = [&](int64_t start) -> Part& {
    for (Part& p : parts) {
      if (p.start == start) return p;
    }
    Part& p = parts.emplace_back();
    p.start = start;
    p.key = dateKey(start);
    p.st = [&]() -> Status {
      QF_ASSIGN_OR_RETURN(sqlite::Conn * conn, writeHandle(tier, start));
      p.excl = excludeCheckpoints(tier, start);
      Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
      if (!tx) {
        return Fail(std::move(tx).error().Wrap(fmt::format("tsdb: begin {}/{}", t.name, p.key)));
      }
      p.tx.emplace(std::move(*tx));
      QF_ASSIGN_OR_RETURN(p.up, conn->Bound(upsertSQL(tier)),
                          fmt::format("tsdb: write {}/{}", t.name, p.key));
      return {};
    }();
    return p;
  };
  auto emit = [&](const Entry& e) {
    if (e.dirty) return;  // rebuilt from raw once the batch is in
    Part& p = partFor(periodStart(t.gran, e.bucket_ts));
    if (!p.st) return;
    p.st = [&]() -> Status {
      QF_TRY(
          p.up.Bind(e.series_id, e.bucket_ts, e.lo, e.hi, e.sum / static_cast<double>(e.n), e.n));
      QF_TRY(p.up.Run());
      return {};
    }();
    if (!p.st) {
      p.st = Fail(std::move(p.st)
                      .error()
                      .Wrap(fmt::format("series {} bucket {}", e.series_id, e.bucket_ts))
                      .Wrap(fmt::format("tsdb: write {}/{}", t.name, p.key)));
    }
  };

  // Samples are in key order, so the samples of one bucket are adjacent and every partition
  // gets its buckets sorted by (series, bucket).
  Entry e;
  bool have = false;
  size_t ready = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i >= ready) ready = progress.waitSettled(i);
    if (kind[i] == kUnchanged) continue;
    const Sample& x = s[i];
    if (x.ts < kept_from) continue;
    const int64_t b = bucketOf(x.ts, t.step_ms);
    if (have && e.series_id == x.series_id && e.bucket_ts == b) {
      e.lo = std::min(e.lo, x.value);
      e.hi = std::max(e.hi, x.value);
      e.sum += x.value;
      e.n++;
    } else {
      if (have) emit(e);
      e = Entry{x.series_id, b, x.value, x.value, x.value, 1, false};
      have = true;
    }
    if (kind[i] == kReplaced) e.dirty = true;
  }
  if (have) emit(e);

  // Nothing is committed before raw is: a batch that raw refused counts nowhere.
  if (progress.waitRaw() != Progress::kRawCommitted) return {};
  Status first;
  for (Part& p : parts) {
    if (p.st) {
      p.up = sqlite::Stmt();
      p.st = p.tx->Commit();
      if (p.st) {
        checkpointer_->Poke({t.path(dir_, p.key)});
      } else {
        p.st = Fail(std::move(p.st).error().Wrap(fmt::format("tsdb: commit {}/{}", t.name, p.key)));
      }
    }
    if (!p.st && first) first = std::move(p.st);
  }
  return first;
}

// ---- rebuilding rollups from raw --------------------------------------------------------------

Status DB::settleOwed() {
  if (owed_.empty()) return {};
  std::vector<Span> owed;
  owed.swap(owed_);
  Status st = rebuild(owed);
  if (!st) {
    owed_.insert(owed_.end(), owed.begin(), owed.end());
    return st;
  }
  noteJournal(journal_.Reset({}));
  return {};
}

Status DB::rebuild(std::span<const Span> spans) {
  // Each span is cut at midnights: an hour, and so every rollup bucket, lies in one raw day.
  std::map<int64_t, std::vector<Span>> days;
  for (const Span& sp : spans) {
    const int64_t lo = floorDiv(sp.from, kDayMS) * kDayMS;
    for (int64_t d = lo; d <= sp.to; d += kDayMS) {
      days[d].push_back(
          {sp.series_lo, sp.series_hi, std::max(sp.from, d), std::min(sp.to, d + kDayMS - 1)});
    }
  }
  // A day that the prune would delete holds in raw only what came after its samples were
  // pruned: its rollups are the better record and stay as they are.
  const std::array<int64_t, kTierCount> kept = keptFrom(now());
  Status first;
  for (auto& [day, pieces] : days) {
    if (day < kept[kRaw]) continue;
    Result<sqlite::Conn*> raw = existingWriteHandle(kRaw, day);
    Status st;
    if (!raw) {
      st = Fail(std::move(raw).error());
    } else if (*raw != nullptr) {
      st = rebuildDay(**raw, day, kept, pieces);
    }
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status DB::rebuildDay(sqlite::Conn& raw, int64_t day, const std::array<int64_t, kTierCount>& kept,
                      std::vector<Span>& pieces) {
  std::sort(pieces.begin(), pieces.end(), [](const Span& a, const Span& b) {
    return std::tie(a.series_lo, a.from) < std::tie(b.series_lo, b.from);
  });
  // Per tier: every bucket of the pieces with what raw holds of it (n = 0: raw holds nothing,
  // so the stored bucket goes).
  std::array<std::vector<Entry>, kTierCount> rows;
  Status first;
  auto write = [&](int tier) {
    if (rows[tier].empty()) return;
    Status st = writeRebuilt(tier, periodStart(kTiers[tier].gran, day), rows[tier]);
    if (!st && first) first = std::move(st);
    rows[tier].clear();
  };
  std::vector<std::pair<int64_t, double>> got;
  for (const Span& p : pieces) {
    const int64_t lo = bucketOf(p.from, kHourMS);
    const int64_t hi = bucketOf(p.to, kHourMS) + kHourMS;
    for (int64_t id = p.series_lo; id <= p.series_hi; ++id) {
      got.clear();
      Status st = raw.Query(
          kRawRange, [&](const sqlite::Stmt& r) { got.emplace_back(r.Int(0), r.Double(1)); }, id,
          lo, hi);
      if (!st) {
        return Fail(std::move(st).error().Wrap(
            fmt::format("tsdb: rebuild rollups of series {} from raw/{}", id, dateKey(day))));
      }
      for (int tier = 1; tier < kTierCount; ++tier) {
        if (!enabled(tier) || day < kept[tier]) continue;
        const int64_t step = kTiers[tier].step_ms;
        size_t j = 0;
        for (int64_t b = bucketOf(p.from, step); b <= p.to; b += step) {
          Entry e{id, b, 0, 0, 0, 0, false};
          while (j < got.size() && got[j].first < b) ++j;
          for (; j < got.size() && got[j].first < b + step; ++j) {
            const double v = got[j].second;
            e.lo = e.n == 0 ? v : std::min(e.lo, v);
            e.hi = e.n == 0 ? v : std::max(e.hi, v);
            e.sum += v;
            e.n++;
          }
          rows[tier].push_back(e);
        }
        if (rows[tier].size() >= kRebuildChunk) write(tier);
      }
    }
  }
  for (int tier = 1; tier < kTierCount; ++tier) write(tier);
  return first;
}

Status DB::writeRebuilt(int tier, int64_t start, std::span<const Entry> rows) {
  const Tier& t = kTiers[tier];
  const std::string key = dateKey(start);
  const bool any = std::any_of(rows.begin(), rows.end(), [](const Entry& e) { return e.n > 0; });
  Result<sqlite::Conn*> handle = any ? writeHandle(tier, start) : existingWriteHandle(tier, start);
  QF_ASSIGN_OR_RETURN(sqlite::Conn * conn, std::move(handle));
  if (conn == nullptr) return {};  // nothing to put and no partition to take it from
  const std::unique_lock<std::mutex> excl = excludeCheckpoints(tier, start);
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
  if (!tx) return Fail(std::move(tx).error().Wrap(fmt::format("tsdb: begin {}/{}", t.name, key)));
  Status st = [&]() -> Status {
    for (const Entry& e : rows) {
      auto where = [&] { return fmt::format("series {} bucket {}", e.series_id, e.bucket_ts); };
      if (e.n == 0) {
        QF_TRY(conn->Exec(deleteSQL(tier), e.series_id, e.bucket_ts), where());
      } else {
        QF_TRY(conn->Exec(replaceSQL(tier), e.series_id, e.bucket_ts, e.lo, e.hi,
                          e.sum / static_cast<double>(e.n), e.n),
               where());
      }
    }
    return {};
  }();
  if (!st) return Fail(std::move(st).error().Wrap(fmt::format("tsdb: write {}/{}", t.name, key)));
  if (Status c = tx->Commit(); !c) {
    return Fail(std::move(c).error().Wrap(fmt::format("tsdb: commit {}/{}", t.name, key)));
  }
  checkpointer_->Poke({t.path(dir_, key)});
  return {};
}

void DB::noteJournal(const Status& st) {
  if (st) {
    journal_failed_ = false;
    return;
  }
  if (!journal_failed_) {
    log_(fmt::format("{}; rollups may fall short of raw after a crash", st.error().text()));
  }
  journal_failed_ = true;
}

}  // namespace quillfern::tsdb
