// One batch on the writer thread: raw samples first, one transaction per day partition, then
// every enabled rollup tier from exactly the samples that the raw write added or changed.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>

#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

namespace {

// What the raw write did with a sample of the batch.
enum : uint8_t {
  kUnchanged = 0,  // not written, or already stored with this value: no rollup change
  kAdded = 1,      // a new (series, time): merged into its rollup buckets
  kReplaced = 2,   // stored before with another value: its buckets are recomputed from raw
};

// Rollup buckets kept in memory after failed writes, beyond which they are dropped (logged).
constexpr size_t kMaxPending = size_t{1} << 20;

constexpr std::string_view kInsertRaw =
    "INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)\n"
    "ON CONFLICT (series_id, ts) DO NOTHING";
constexpr std::string_view kSelectRaw =
    "SELECT value FROM metric_sample WHERE series_id = ? AND ts = ?";
constexpr std::string_view kUpdateRaw =
    "UPDATE metric_sample SET value = ? WHERE series_id = ? AND ts = ?";
constexpr std::string_view kRawBucket =
    "SELECT MIN(value), MAX(value), AVG(value), COUNT(*) FROM metric_sample\n"
    "WHERE series_id = ? AND ts >= ? AND ts < ?";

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

}  // namespace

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

  std::vector<uint8_t> kind(s.size(), kUnchanged);
  Status first;
  for (const auto& [start, idx] : days) {
    Status st = writeRaw(start, idx, s, kind);
    if (!st) {
      first = std::move(st);
      break;
    }
  }
  // Rollups follow even after a raw failure: the raw groups committed before it owe theirs.
  // The enabled tiers are written in parallel, the first on this thread and each other on a
  // helper; the first failure in tier order is reported.
  std::vector<int> tiers;
  for (int t = 1; t < kTierCount; ++t) {
    if (enabled(t)) tiers.push_back(t);
  }
  std::span<const Sample> samples = s;
  std::span<const uint8_t> kinds = kind;
  for (size_t i = 1; i < tiers.size(); ++i) {
    helpers_[i - 1]->Start(
        [this, t = tiers[i], samples, kinds] { return writeRollups(t, samples, kinds); });
  }
  std::vector<Status> results(tiers.size());
  if (!tiers.empty()) results[0] = writeRollups(tiers[0], samples, kinds);
  for (size_t i = 1; i < tiers.size(); ++i) results[i] = helpers_[i - 1]->Wait();
  for (Status& st : results) {
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status DB::writeRaw(int64_t start, std::span<const uint32_t> idx, std::span<const Sample> s,
                    std::vector<uint8_t>& kind) {
  const std::string key = dateKey(start);
  QF_ASSIGN_OR_RETURN(sqlite::Conn * conn, writeHandle(kRaw, start));
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
  if (!tx) return Fail(std::move(tx).error().Wrap(fmt::format("tsdb: begin raw/{}", key)));
  Status st = [&]() -> Status {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt ins, conn->Bound(kInsertRaw));
    for (uint32_t i : idx) {
      const Sample& x = s[i];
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
    return {};
  }();
  if (!st) {
    st = Fail(std::move(st).error().Wrap(fmt::format("tsdb: write raw/{}", key)));
  } else if (Status c = tx->Commit(); !c) {
    st = Fail(std::move(c).error().Wrap(fmt::format("tsdb: commit raw/{}", key)));
  }
  if (!st) {
    for (uint32_t i : idx) kind[i] = kUnchanged;
  }
  return st;
}

Status DB::writeRollups(int tier, std::span<const Sample> s, std::span<const uint8_t> kind) {
  const Tier& t = kTiers[tier];
  std::map<int64_t, Group> groups;  // partition start -> buckets
  // Samples are in key order, so the samples of one bucket are adjacent and every group comes
  // out sorted by (series, bucket).
  Entry e;
  bool have = false;
  auto finish = [&] {
    if (have) groups[periodStart(t.gran, e.bucket_ts)].push_back(e);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (kind[i] == kUnchanged) continue;
    const Sample& x = s[i];
    int64_t b = x.ts - mod(x.ts, t.step_ms);
    if (have && e.series_id == x.series_id && e.bucket_ts == b) {
      e.lo = std::min(e.lo, x.value);
      e.hi = std::max(e.hi, x.value);
      e.sum += x.value;
      e.n++;
    } else {
      finish();
      e = Entry{x.series_id, b, x.value, x.value, x.value, 1, false};
      have = true;
    }
    if (kind[i] == kReplaced) e.dirty = true;
  }
  finish();

  if (std::lock_guard lock(pending_mu_); !pending_.empty()) {
    // Buckets owed to a partition that this batch touches join it, also when none of its
    // samples is new: a retried batch finds its raw rows stored and completes their rollups.
    std::set<int64_t> touched;
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const Sample& x : s) {
      int64_t p = periodStart(t.gran, x.ts);
      if (p != last) touched.insert(p);
      last = p;
    }
    for (int64_t p : touched) {
      auto it = pending_.find({tier, p});
      if (it == pending_.end()) continue;
      pending_count_ -= it->second.size();
      Group& g = groups[p];
      g = mergeGroups(std::move(it->second), g);
      pending_.erase(it);
    }
  }

  Status first;
  for (auto& [start, g] : groups) {
    Status st = writeRollupGroup(tier, start, g);
    if (!st) {
      keepPending(tier, start, std::move(g), st.error());
      if (first) first = std::move(st);
    }
  }
  return first;
}

Status DB::writeRollupGroup(int tier, int64_t start, const Group& g) {
  const Tier& t = kTiers[tier];
  const std::string key = dateKey(start);
  QF_ASSIGN_OR_RETURN(sqlite::Conn * conn, writeHandle(tier, start));
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
  if (!tx) return Fail(std::move(tx).error().Wrap(fmt::format("tsdb: begin {}/{}", t.name, key)));
  Status st = [&]() -> Status {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt up, conn->Bound(upsertSQL(tier)));
    for (const Entry& e : g) {
      auto where = [&] { return fmt::format("series {} bucket {}", e.series_id, e.bucket_ts); };
      if (!e.dirty) {
        QF_TRY(up.Bind(e.series_id, e.bucket_ts, e.lo, e.hi, e.sum / static_cast<double>(e.n), e.n),
               where());
        QF_TRY(up.Run(), where());
        continue;
      }
      // A stored sample changed value: min and max cannot be unmerged, so the bucket is
      // summarised again from its raw day (which holds every sample of the bucket).
      // Other tier tasks may read the same raw handle: one at a time.
      std::unique_lock raw_lock(raw_read_mu_);
      QF_ASSIGN_OR_RETURN(sqlite::Conn * raw,
                          existingWriteHandle(kRaw, floorDiv(e.bucket_ts, kDayMS) * kDayMS),
                          where());
      if (raw == nullptr) continue;  // raw day gone: the stored bucket stays as it is
      QF_ASSIGN_OR_RETURN(auto row,
                          (raw->QueryRow<double, double, double, int64_t>(
                              kRawBucket, e.series_id, e.bucket_ts, e.bucket_ts + t.step_ms)),
                          where());
      raw_lock.unlock();
      auto [lo, hi, av, n] = row;
      if (n == 0) continue;
      QF_TRY(conn->Exec(replaceSQL(tier), e.series_id, e.bucket_ts, lo, hi, av, n), where());
    }
    return {};
  }();
  if (!st) return Fail(std::move(st).error().Wrap(fmt::format("tsdb: write {}/{}", t.name, key)));
  if (Status c = tx->Commit(); !c) {
    return Fail(std::move(c).error().Wrap(fmt::format("tsdb: commit {}/{}", t.name, key)));
  }
  return {};
}

void DB::keepPending(int tier, int64_t start, Group g, const Error& why) {
  std::lock_guard lock(pending_mu_);
  if (pending_count_ + g.size() > kMaxPending) {
    log_(fmt::format("tsdb: dropped {} rollup buckets of {}/{} that could not be written: {}",
                     g.size(), kTiers[tier].name, dateKey(start), why.text()));
    return;
  }
  Group& p = pending_[{tier, start}];
  pending_count_ -= p.size();
  p = p.empty() ? std::move(g) : mergeGroups(std::move(p), g);
  pending_count_ += p.size();
}

Status DB::retryPending() {
  std::map<PartKey, Group> owed;
  {
    std::lock_guard lock(pending_mu_);
    owed.swap(pending_);
    pending_count_ = 0;
  }
  Status first;
  for (auto& [pk, g] : owed) {
    Status st = writeRollupGroup(pk.first, pk.second, g);
    if (!st) {
      keepPending(pk.first, pk.second, std::move(g), st.error());
      if (first) first = std::move(st);
    }
  }
  return first;
}

// Both groups sorted by key; buckets of the same key are combined.
DB::Group DB::mergeGroups(Group a, const Group& b) {
  if (b.empty()) return a;
  auto less = [](const Entry& x, const Entry& y) {
    return std::tie(x.series_id, x.bucket_ts) < std::tie(y.series_id, y.bucket_ts);
  };
  Group out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && less(a[i], b[j]))) {
      out.push_back(a[i++]);
    } else if (i == a.size() || less(b[j], a[i])) {
      out.push_back(b[j++]);
    } else {
      Entry e = a[i++];
      const Entry& o = b[j++];
      e.lo = std::min(e.lo, o.lo);
      e.hi = std::max(e.hi, o.hi);
      e.sum += o.sum;
      e.n += o.n;
      e.dirty = e.dirty || o.dirty;
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace quillfern::tsdb
