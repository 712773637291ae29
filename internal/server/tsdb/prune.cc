// Retention: whole partition files are deleted once their period lies at least the tier's
// retention behind now. Also the hourly background work and the per-tier statistics.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

// On the writer thread, between batches.
Result<int> DB::pruneNow() {
  const int64_t now_ms = now();
  int count = 0;
  for (int ti = 0; ti < kTierCount; ++ti) {
    const Tier& t = kTiers[ti];
    const int64_t days = retention_[ti].load();
    const int64_t kept = t.keptFrom(retentionCutoff(now_ms, days));
    Result<std::vector<std::string>> keys = t.existingKeys(dir_);
    if (!keys) {
      return Fail(std::move(keys).error().Wrap(fmt::format("tsdb: list {} partitions", t.name)));
    }
    for (const std::string& key : *keys) {
      Result<std::pair<int64_t, int64_t>> span = t.span(key);
      if (!span || span->first >= kept) continue;
      const std::string path = t.path(dir_, key);
      // The write handle closes before its file goes, so nothing is written into a deleted
      // file; a later write for this period starts a new one.
      checkpointer_->Forget(path);
      if (auto it = wcache_.find(path); it != wcache_.end()) {
        Status st = it->second.Close();
        if (!st) log_(fmt::format("tsdb: close {}: {}", path, st.error().text()));
        wcache_.erase(it);
      }
      rcache_.Forget(path);
      for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
        QF_TRY(removeFile(p), "tsdb: remove " + p);
      }
      log_(fmt::format("tsdb: dropped {} partition {} (retention {}d)", t.name, key, days));
      ++count;
    }
  }
  return count;
}

void DB::RunBackground(std::stop_token stop) {
  auto pruneStep = [&] {
    Result<int> n = Prune(stop);
    if (!n) {
      if (!stop.stop_requested()) log_(fmt::format("tsdb: prune failed: {}", n.error().text()));
    } else if (*n > 0) {
      log_(fmt::format("tsdb: pruned {} expired partitions", *n));
    }
  };
  pruneStep();
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::hours(1);
  std::mutex mu;
  std::condition_variable_any cv;
  Clock::time_point next = Clock::now() + kPeriod;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, next - Clock::now(), [] { return false; });
    }
    if (stop.stop_requested()) return;
    pruneStep();
    Status st = Checkpoint(stop);
    if (!st && !stop.stop_requested()) {
      log_(fmt::format("tsdb: checkpoint failed: {}", st.error().text()));
    }
    // Like a ticker: periods missed while a pass ran are dropped.
    for (auto now = Clock::now(); next <= now;) next += kPeriod;
  }
}

Result<std::vector<TierStat>> DB::Stats() const {
  std::vector<TierStat> out;
  out.reserve(kTierCount);
  for (int ti = 0; ti < kTierCount; ++ti) {
    const Tier& t = kTiers[ti];
    TierStat s;
    s.tier = t.name;
    s.retention_days = retention_[ti].load();
    QF_ASSIGN_OR_RETURN(std::vector<std::string> keys, t.existingKeys(dir_));
    for (const std::string& key : keys) {
      std::string path = t.path(dir_, key);
      s.bytes += fileSize(path) + fileSize(path + "-wal") + fileSize(path + "-shm");
    }
    s.files = static_cast<int>(keys.size());
    if (!keys.empty()) {
      s.oldest = keys.front();
      s.newest = keys.back();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillfern::tsdb
