// Test fixture of the time-series store: a temporary data directory, a fake clock and a log
// that records its lines.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {

// "2024-03-07T23:30:00Z" or "2024-03-07T23:59:59.999Z" in Unix ms.
inline int64_t T(std::string_view s) {
  Result<int64_t> day = parseDateKey(s.substr(0, 10));
  EXPECT_TRUE(day) << s;
  auto num = [&](size_t at, size_t n) { return std::stoll(std::string(s.substr(at, n))); };
  int64_t ms = num(11, 2) * 3600000 + num(14, 2) * 60000 + num(17, 2) * 1000;
  if (s.size() > 20 && s[19] == '.') ms += num(20, 3);
  return (day ? *day : 0) + ms;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline void touch(const std::string& path) { std::ofstream(path) << "x"; }

class TsdbTest : public ::testing::Test {
 protected:
  TsdbTest() {
    char tmpl[] = "/tmp/qf-tsdb-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TsdbTest() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Options options() {
    Options o;
    o.dir = dir_;
    o.clock = &clock_;
    o.log = log();
    return o;
  }
  // A log function that records its lines here.
  Logger log() {
    return [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
      log_cv_.notify_all();
    };
  }
  DB& open(Options o) {
    db_.reset();
    Result<std::unique_ptr<DB>> db = DB::Open(std::move(o));
    EXPECT_TRUE(db) << (db ? "" : db.error().text());
    db_ = std::move(*db);
    return *db_;
  }
  DB& open() { return open(options()); }

  std::vector<std::string> lines() {
    std::lock_guard lock(log_mu_);
    return lines_;
  }
  // Waits for a log line containing text (event-driven; the bound only guards a hang).
  bool waitForLine(std::string_view text) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::string path(int tier, std::string_view key) const { return kTiers[tier].path(dir_, key); }

  // Runs sql (one parameter: the series) on a partition file, straight from the file.
  template <class F>
  void queryFile(int tier, std::string_view key, const std::string& sql, int64_t series, F&& fn) {
    sqlite::OpenOptions o;
    o.create = false;
    Result<sqlite::Conn> c = sqlite::Conn::Open(path(tier, key), o);
    ASSERT_TRUE(c) << c.error().text();
    Status st = c->Query(sql, fn, series);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
  }
  // The stored rows of one series in one partition.
  std::vector<Bucket> rollupRows(int tier, std::string_view key, int64_t series) {
    std::vector<Bucket> out;
    queryFile(tier, key,
              "SELECT bucket_ts, lo, hi, av, n FROM " + std::string(kTiers[tier].table) +
                  " WHERE series_id = ? ORDER BY bucket_ts",
              series, [&](const sqlite::Stmt& r) {
                out.push_back(Bucket{r.Int(0), r.Double(1), r.Double(2), r.Double(3), r.Int(4)});
              });
    return out;
  }
  std::vector<std::pair<int64_t, double>> rawRows(std::string_view key, int64_t series) {
    std::vector<std::pair<int64_t, double>> out;
    queryFile(kRaw, key, "SELECT ts, value FROM metric_sample WHERE series_id = ? ORDER BY ts",
              series, [&](const sqlite::Stmt& r) { out.emplace_back(r.Int(0), r.Double(1)); });
    return out;
  }

  std::string dir_;
  FakeClock clock_{FakeClock::FromMS(T("2024-03-07T12:00:00Z"))};  // moved by the tests
  std::unique_ptr<DB> db_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> lines_;  // guarded by log_mu_
};

}  // namespace quillfern::tsdb
