// The fill: staged partition files built in key order beside the real ones, the rows already
// stored carried over into them, then swapped in; an optional template cache; and the check of
// rollups against raw samples.
#include "bench/common/fill.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/partition.h"

namespace quillfern::bench {

namespace {

namespace fs = std::filesystem;
using tsdb::kTiers;
using tsdb::Tier;
using Steady = std::chrono::steady_clock;

// Raised whenever the rows a fill writes change, so that older templates are not taken.
constexpr int kTemplateFormat = 1;
constexpr std::string_view kTemplateHead = "quillfern bench fill template";
constexpr int64_t kCommitRows = int64_t{1} << 21;
constexpr int64_t kSamplesPerHour = 3'600'000 / kFillStepMS;

// A server's partition is built by inserts at the tail of every series, so the page at each
// series' tail has room left, from none to nearly a page. Packed key-order inserts leave none,
// and every first write after the fill would split a page of every series at once. The fill
// therefore writes, after the rows of each series that owns at least a page, placeholder rows
// that take a random share of a page, and deletes them at the end. They are keyed after every
// real time, so they sit exactly where the next samples of the series go.
constexpr int64_t kRoomTS = tsdb::kMaxTS + 1;
// About how many rows an 8 KiB page holds: a raw row takes ~24 bytes, a rollup row ~45.
constexpr int64_t kRawRowsPerPage = 340;
constexpr int64_t kRollupRowsPerPage = 180;

constexpr std::string_view kDeleteRawRoom =
    "DELETE FROM metric_sample WHERE series_id = ? AND ts >= ?";

std::string deleteRollupRoomSQL(const Tier& t) {
  return fmt::format("DELETE FROM {} WHERE series_id = ? AND bucket_ts >= ?", t.table);
}

uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double secondsSince(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

int64_t bucketOf(int64_t ts, int64_t step) { return ts - tsdb::mod(ts, step); }

// The range and series of one fill, shared read-only by the tier threads.
struct Plan {
  std::string data_dir;
  std::string staging;  // beside the tiers, under the data directory
  std::vector<int64_t> series;
  int64_t first = 0;  // the first sample time
  int64_t last = 0;   // the last one
  int64_t end = 0;
  int64_t samples = 0;  // per series
  Logger log;
};

void say(const Plan& p, const std::string& line) {
  if (p.log) p.log(line);
}

// One staged partition being filled: one connection, a prepared statement that inserts
// kRowsPerInsert rows at a time (and one for a last few), transactions of about kCommitRows rows.
// The file is private until it is swapped in, so it is written without a journal and switched
// back to the write-ahead log the store expects when it is finished.
class StagedWriter {
 public:
  static Result<std::unique_ptr<StagedWriter>> Create(const Tier& t, const std::string& dir,
                                                      const std::string& key, const Logger& log) {
    std::unique_ptr<StagedWriter> w(new StagedWriter(t));
    w->path_ = t.path(dir, key);
    QF_ASSIGN_OR_RETURN(w->conn_, tsdb::createPartition(t, dir, key, log));
    QF_TRY(w->conn_.ExecScript("PRAGMA journal_mode = OFF; PRAGMA synchronous = 0;"
                               "PRAGMA cache_size = -65536;"),
           "prepare " + w->path_);
    QF_ASSIGN_OR_RETURN(w->many_, w->conn_.Prepare(insertSQL(t, kRowsPerInsert)),
                        "prepare " + w->path_);
    QF_ASSIGN_OR_RETURN(w->one_, w->conn_.Prepare(insertSQL(t, 1)), "prepare " + w->path_);
    QF_TRY(w->begin(), "begin " + w->path_);
    return w;
  }

  Status Raw(int64_t sid, int64_t ts, double v) { return add({sid, ts, v, 0, 0, 0}); }
  Status Rollup(int64_t sid, int64_t bucket, double lo, double hi, double av, int64_t n) {
    return add({sid, bucket, lo, hi, av, n});
  }
  // Placeholder rows at the tail of series sid, deleted by Finish.
  Status Room(int64_t sid, int64_t rows) {
    if (rows <= 0) return {};
    for (int64_t j = 0; j < rows; ++j) QF_TRY(add({sid, kRoomTS + j, 0, 0, 0, 1}));
    roomy_.push_back(sid);
    room_rows_ += rows;
    return {};
  }

  // Deletes the placeholders, commits and closes; returns the rows of the fill.
  Result<int64_t> Finish() {
    Status st = [&]() -> Status {
      for (const Row& r : buf_) QF_TRY(run(one_, std::span<const Row>(&r, 1)));
      buf_.clear();
      {
        QF_ASSIGN_OR_RETURN(sqlite::Stmt del,
                            conn_.Prepare(tier_.isRaw() ? std::string(kDeleteRawRoom)
                                                        : deleteRollupRoomSQL(tier_)));
        for (int64_t sid : roomy_) {
          QF_TRY(del.Bind(sid, kRoomTS));
          QF_TRY(del.Run());
        }
      }
      many_ = sqlite::Stmt();
      one_ = sqlite::Stmt();
      QF_TRY(tx_->Commit());
      tx_.reset();
      QF_TRY(conn_.ExecScript("PRAGMA journal_mode = WAL;"));
      return conn_.Close();
    }();
    if (!st) return Fail(std::move(st).error().Wrap("finish " + path_));
    return rows_ - room_rows_;
  }

 private:
  static constexpr size_t kRowsPerInsert = 64;
  // A raw row uses the first three fields.
  struct Row {
    int64_t sid;
    int64_t ts;
    double a, b, c;
    int64_t n;
  };

  explicit StagedWriter(const Tier& t) : tier_(t) { buf_.reserve(kRowsPerInsert); }

  static std::string insertSQL(const Tier& t, size_t rows) {
    std::string values;
    for (size_t i = 0; i < rows; ++i) {
      values += i == 0 ? "" : ", ";
      values += t.isRaw() ? "(?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
    }
    return t.isRaw()
               ? fmt::format("INSERT INTO {} (series_id, ts, value) VALUES {}", t.table, values)
               : fmt::format("INSERT INTO {} (series_id, bucket_ts, lo, hi, av, n) VALUES {}",
                             t.table, values);
  }

  Status begin() {
    QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(conn_));
    tx_.emplace(std::move(tx));
    return {};
  }

  Status add(const Row& r) {
    buf_.push_back(r);
    if (buf_.size() < kRowsPerInsert) return {};
    QF_TRY(run(many_, buf_));
    buf_.clear();
    if (pending_ >= kCommitRows) {
      pending_ = 0;
      QF_TRY(tx_->Commit(), "commit " + path_);
      tx_.reset();
      QF_TRY(begin(), "begin " + path_);
    }
    return {};
  }

  // Binds the rows to the statement's parameters in order and runs it once.
  Status run(sqlite::Stmt& st, std::span<const Row> rows) {
    sqlite3_stmt* s = st.raw();
    sqlite3_reset(s);
    int i = 1;
    for (const Row& r : rows) {
      sqlite3_bind_int64(s, i++, r.sid);
      sqlite3_bind_int64(s, i++, r.ts);
      sqlite3_bind_double(s, i++, r.a);
      if (!tier_.isRaw()) {
        sqlite3_bind_double(s, i++, r.b);
        sqlite3_bind_double(s, i++, r.c);
        sqlite3_bind_int64(s, i++, r.n);
      }
    }
    if (Result<int64_t> n = st.Run(); !n) {
      return Fail(std::move(n).error().Wrap(
          fmt::format("insert into {} (series {} at {})", path_, rows[0].sid, rows[0].ts)));
    }
    rows_ += static_cast<int64_t>(rows.size());
    pending_ += static_cast<int64_t>(rows.size());
    return {};
  }

  const Tier& tier_;
  std::string path_;
  sqlite::Conn conn_;  // declared before the statements and the transaction that use it
  std::optional<sqlite::Tx> tx_;
  sqlite::Stmt many_;
  sqlite::Stmt one_;
  std::vector<Row> buf_;        // rows not inserted yet, in key order
  std::vector<int64_t> roomy_;  // series with placeholders
  int64_t room_rows_ = 0;
  int64_t pending_ = 0;  // rows since the last commit
  int64_t rows_ = 0;     // rows inserted, placeholders included
};

// The keys of the tier's partitions that the fill writes, with their periods.
struct Staged {
  std::string key;
  int64_t start = 0;
  int64_t end = 0;
  std::unique_ptr<StagedWriter> w;
};

std::vector<Staged> stagedFiles(const Tier& t, const Plan& p) {
  const int64_t step = t.isRaw() ? kFillStepMS : t.step_ms;
  std::vector<Staged> files;
  for (const std::string& key : t.keysBetween(bucketOf(p.first, step), bucketOf(p.last, step))) {
    Staged file;
    file.key = key;
    Result<std::pair<int64_t, int64_t>> span = t.span(key);
    file.start = span->first;
    file.end = span->second;
    files.push_back(std::move(file));
  }
  return files;
}

// Index of the staged file whose period holds ts, searching on from i (times only grow per series).
size_t fileAt(const std::vector<Staged>& files, size_t i, int64_t ts) {
  while (i + 1 < files.size() && ts >= files[i].end) ++i;
  return i;
}

// Writes the tier's rows of the fill into staged partitions; returns their rows.
Result<int64_t> writeStaged(const Plan& p, int ti) {
  const Tier& t = kTiers[static_cast<size_t>(ti)];
  const int64_t step = t.isRaw() ? kFillStepMS : t.step_ms;
  std::vector<Staged> files = stagedFiles(t, p);
  for (Staged& file : files) {
    QF_ASSIGN_OR_RETURN(file.w, StagedWriter::Create(t, p.staging, file.key, p.log));
  }
  // Later writes land in the partition of end; only there does a tail need room.
  const std::string next_key = t.key(bucketOf(p.end, step));
  const int64_t per_page = t.isRaw() ? kRawRowsPerPage : kRollupRowsPerPage;
  std::optional<size_t> room_file;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].key == next_key) room_file = i;
  }

  Steady::time_point t0 = Steady::now();
  Steady::time_point said = t0;
  for (size_t si = 0; si < p.series.size(); ++si) {
    const int64_t sid = p.series[si];
    size_t pi = 0;
    int64_t in_room_file = 0;
    if (t.isRaw()) {
      for (int64_t k = 0; k < p.samples; ++k) {
        const int64_t ts = p.first + k * kFillStepMS;
        pi = fileAt(files, pi, ts);
        QF_TRY(files[pi].w->Raw(sid, ts, FillValue(sid, ts)));
        if (room_file && pi == *room_file) ++in_room_file;
      }
    } else {
      int64_t bucket = bucketOf(p.first, step);
      double lo = 0, hi = 0, sum = 0;
      int64_t n = 0;
      auto emit = [&]() -> Status {
        if (n == 0) return {};
        pi = fileAt(files, pi, bucket);
        if (room_file && pi == *room_file) ++in_room_file;
        return files[pi].w->Rollup(sid, bucket, lo, hi, sum / static_cast<double>(n), n);
      };
      for (int64_t k = 0; k < p.samples; ++k) {
        const int64_t ts = p.first + k * kFillStepMS;
        const double v = FillValue(sid, ts);
        if (const int64_t b = bucketOf(ts, step); b != bucket) {
          QF_TRY(emit());
          bucket = b;
          n = 0;
        }
        if (n == 0) {
          lo = hi = sum = v;
        } else {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          sum += v;
        }
        ++n;
      }
      QF_TRY(emit());
    }
    if (room_file && in_room_file >= per_page) {
      const auto room =
          static_cast<int64_t>(mix64(static_cast<uint64_t>(sid) * 31 + static_cast<uint64_t>(ti)) %
                               static_cast<uint64_t>(per_page));
      QF_TRY(files[*room_file].w->Room(sid, room));
    }
    if (t.isRaw() && (si & 255) == 255 && secondsSince(said) >= 30) {
      said = Steady::now();
      say(p, fmt::format("fill: raw {:.0f}% after {:.0f} s",
                         100.0 * static_cast<double>(si + 1) / static_cast<double>(p.series.size()),
                         secondsSince(t0)));
    }
  }
  int64_t rows = 0;
  for (Staged& file : files) {
    QF_ASSIGN_OR_RETURN(int64_t n, file.w->Finish());
    rows += n;
  }
  return rows;
}

// Carries the rows of the real partition, when there is one, into the staged file: raw rows as
// they are (one at a time of the fill is an error), rollup rows merged like the writer's.
Result<int64_t> carryOver(const Tier& t, const std::string& real, const std::string& staged) {
  std::error_code ec;
  if (!fs::exists(real, ec)) return 0;
  QF_ASSIGN_OR_RETURN(sqlite::Conn src, tsdb::openPartition(real, false));
  QF_ASSIGN_OR_RETURN(sqlite::Conn dst, tsdb::openPartition(staged, true));
  QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(dst), "begin " + staged);
  int64_t kept = 0;
  if (t.isRaw()) {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt ins, dst.Prepare(kInsertRawSQL));
    QF_TRY(src.Query(
               "SELECT series_id, ts, value FROM metric_sample ORDER BY series_id, ts",
               [&](const sqlite::Stmt& r) -> Status {
                 QF_TRY(ins.Bind(r.Int(0), r.Int(1), r.Double(2)));
                 if (Result<int64_t> n = ins.Run(); !n) {
                   return Fail(std::move(n).error().Wrap(fmt::format(
                       "series {} at {} is stored already inside the fill", r.Int(0), r.Int(1))));
                 }
                 ++kept;
                 return {};
               }),
           "carry over " + real);
  } else {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt up, dst.Prepare(RollupUpsertSQL(t)));
    QF_TRY(src.Query(fmt::format("SELECT series_id, bucket_ts, lo, hi, av, n FROM {} "
                                 "ORDER BY series_id, bucket_ts",
                                 t.table),
                     [&](const sqlite::Stmt& r) -> Status {
                       QF_TRY(up.Bind(r.Int(0), r.Int(1), r.Double(2), r.Double(3), r.Double(4),
                                      r.Int(5)));
                       QF_TRY(up.Run());
                       ++kept;
                       return {};
                     }),
           "carry over " + real);
  }
  QF_TRY(tx.Commit(), "commit " + staged);
  QF_TRY(src.Close());
  QF_TRY(dst.Close());
  return kept;
}

// Replaces the real partition (and its companions) by the staged one.
Status swapIn(const std::string& staged, const std::string& real) {
  for (const char* suffix : {"", "-wal", "-shm"}) QF_TRY(tsdb::removeFile(real + suffix));
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = staged + suffix;
    std::error_code ec;
    if (fs::exists(from, ec) && std::rename(from.c_str(), (real + suffix).c_str()) != 0) {
      return Fail(SysError(errno).Wrap("rename " + from));
    }
  }
  if (std::rename(staged.c_str(), real.c_str()) != 0) {
    return Fail(SysError(errno).Wrap("rename " + staged));
  }
  return {};
}

Status copyFile(const std::string& from, const std::string& to) {
  QF_TRY(tsdb::makeDirs(fs::path(to).parent_path().string()));
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fmt::format("copy {} to {}: {}", from, to, ec.message()));
  return {};
}

// The template's name: the label, the hours, the end and a digest of the series and the range.
std::string templateName(const FillOptions& o, const std::vector<int64_t>& series) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  };
  add(kTemplateFormat);
  add(static_cast<uint64_t>(o.end_ms));
  add(static_cast<uint64_t>(o.hours));
  add(static_cast<uint64_t>(kFillStepMS));
  for (int64_t s : series) add(static_cast<uint64_t>(s));
  std::string label = o.cache_label.empty() ? "fill" : o.cache_label;
  std::string end = FormatUTC(o.end_ms);
  std::erase_if(end, [](char c) { return c == ':' || c == '-'; });
  return fmt::format("{}-{}series-{}h-{}-{:016x}", label, series.size(), o.hours, end, h);
}

// The rows per tier of a complete template, from its manifest; nullopt when there is none.
std::optional<std::array<int64_t, tsdb::kTierCount>> readManifest(const std::string& dir) {
  std::ifstream in(dir + "/manifest");
  std::string head;
  if (!std::getline(in, head) || head != fmt::format("{} {}", kTemplateHead, kTemplateFormat)) {
    return std::nullopt;
  }
  std::array<int64_t, tsdb::kTierCount> rows{};
  int seen = 0;
  for (std::string name; in >> name;) {
    int64_t n = 0;
    if (!(in >> n)) return std::nullopt;
    for (size_t i = 0; i < kTiers.size(); ++i) {
      if (kTiers[i].name == name) {
        rows[i] = n;
        ++seen;
      }
    }
  }
  if (seen != tsdb::kTierCount) return std::nullopt;
  return rows;
}

}  // namespace

std::string RollupUpsertSQL(const Tier& t) {
  return fmt::format(
      "\nINSERT INTO {} (series_id, bucket_ts, lo, hi, av, n) VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT (series_id, bucket_ts) DO UPDATE SET\n"
      "  lo = MIN(lo, excluded.lo),\n"
      "  hi = MAX(hi, excluded.hi),\n"
      "  av = (av * n + excluded.av * excluded.n) / (n + excluded.n),\n"
      "  n  = n + excluded.n",
      t.table);
}

double FillValue(int64_t series_id, int64_t ts) {
  const uint64_t s = static_cast<uint64_t>(series_id);
  const int64_t level = static_cast<int64_t>(mix64(s) % 800);  // 0 to 99.875
  const int64_t wobble =
      static_cast<int64_t>(mix64(s * 0x100000001b3ULL ^ static_cast<uint64_t>(ts)) % 97) - 48;
  return static_cast<double>(std::max<int64_t>(0, level + wobble)) / 8;
}

int64_t FillBytesEstimate(int64_t series, int hours) {
  const int64_t samples = int64_t{hours} * kSamplesPerHour;
  // Rows of ~24 and ~45 bytes, and on average half a page of room at the tail of each series
  // in raw and 1m.
  const int64_t per_series =
      samples * 24 + (samples / 6 + samples / 30 + samples / 360 + 3) * 45 + 8192;
  return series * per_series * 11 / 10;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t TierBytes::total() const {
  int64_t n = 0;
  for (int64_t b : bytes) n += b;
  return n;
}

TierBytes PartitionBytes(const std::string& data_dir) {
  TierBytes out;
  for (size_t i = 0; i < kTiers.size(); ++i) {
    Result<std::vector<std::string>> names = kTiers[i].dbFiles(data_dir);
    if (!names) continue;
    for (const std::string& n : *names) {
      const std::string p = kTiers[i].path(data_dir, n);
      out.bytes[i] += tsdb::fileSize(p) + tsdb::fileSize(p + "-wal") + tsdb::fileSize(p + "-shm");
      out.files[i]++;
    }
  }
  return out;
}

Result<FillReport> Fill(const FillOptions& opts) {
  if (opts.data_dir.empty()) return Fail("fill: no data directory");
  if (opts.series.empty()) return Fail("fill: no series");
  if (opts.hours < 1) return Fail("fill: hours must be at least 1");
  const Steady::time_point t0 = Steady::now();
  Plan p;
  p.data_dir = opts.data_dir;
  p.staging = opts.data_dir + "/.fill-staging";
  p.series = opts.series;
  std::sort(p.series.begin(), p.series.end());
  p.series.erase(std::unique(p.series.begin(), p.series.end()), p.series.end());
  p.samples = int64_t{opts.hours} * kSamplesPerHour;
  p.end = opts.end_ms;
  p.first = opts.end_ms - p.samples * kFillStepMS;
  p.last = opts.end_ms - kFillStepMS;
  p.log = opts.log;
  if (p.first < 0 || p.end > tsdb::kMaxTS) return Fail("fill: the range lies outside 1970..9999");

  std::error_code ec;
  fs::remove_all(p.staging, ec);
  QF_TRY(tsdb::makeDirs(p.staging), "fill");

  FillReport report;
  std::string tmpl;
  std::optional<std::array<int64_t, tsdb::kTierCount>> cached;
  if (!opts.cache_dir.empty()) {
    tmpl = opts.cache_dir + "/" + templateName(opts, p.series);
    cached = readManifest(tmpl);
    report.cache_path = tmpl;
    report.from_cache = cached.has_value();
  }
  const std::string tmpl_new = tmpl + fmt::format(".new-{}", getpid());
  if (!tmpl.empty() && !cached) fs::remove_all(tmpl_new, ec);

  // One thread per tier: stage (or copy the template), keep a template, carry over.
  std::array<Status, tsdb::kTierCount> results;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kTiers.size());
    for (size_t i = 0; i < kTiers.size(); ++i) {
      threads.emplace_back([&, i] {
        const Tier& t = kTiers[i];
        TierFill& tf = report.tiers[i];
        tf.tier = std::string(t.name);
        Steady::time_point ts = Steady::now();
        std::vector<Staged> files = stagedFiles(t, p);
        for (const Staged& file : files) tf.keys.push_back(file.key);
        results[i] = [&]() -> Status {
          if (cached) {
            for (const std::string& key : tf.keys) {
              QF_TRY(copyFile(t.path(tmpl, key), t.path(p.staging, key)), "fill");
            }
            tf.rows = (*cached)[i];
          } else {
            QF_ASSIGN_OR_RETURN(tf.rows, writeStaged(p, static_cast<int>(i)),
                                fmt::format("fill {}", t.name));
            if (!tmpl.empty()) {
              for (const std::string& key : tf.keys) {
                QF_TRY(copyFile(t.path(p.staging, key), t.path(tmpl_new, key)), "fill cache");
              }
            }
          }
          for (const std::string& key : tf.keys) {
            QF_ASSIGN_OR_RETURN(int64_t kept,
                                carryOver(t, t.path(p.data_dir, key), t.path(p.staging, key)),
                                fmt::format("fill {}", t.name));
            tf.kept += kept;
          }
          return {};
        }();
        tf.seconds = secondsSince(ts);
        if (results[i]) {
          say(p, fmt::format("fill: {} done in {:.1f} s, {} rows{}", t.name, tf.seconds, tf.rows,
                             cached ? " (from the cache)" : ""));
        }
      });
    }
  }
  for (Status& st : results) {
    if (!st) {
      fs::remove_all(p.staging, ec);
      if (!tmpl.empty() && !cached) fs::remove_all(tmpl_new, ec);
      return Fail(std::move(st).error());
    }
  }

  if (!tmpl.empty() && !cached) {
    std::ofstream m(tmpl_new + "/manifest");
    m << kTemplateHead << " " << kTemplateFormat << "\n";
    for (const TierFill& tf : report.tiers) m << tf.tier << " " << tf.rows << "\n";
    m.close();
    fs::remove_all(tmpl, ec);
    fs::rename(tmpl_new, tmpl, ec);
    if (ec) return Fail(fmt::format("fill cache: rename {}: {}", tmpl_new, ec.message()));
  }

  // Everything is staged: swap the partitions in, tier by tier.
  for (size_t i = 0; i < kTiers.size(); ++i) {
    const Tier& t = kTiers[i];
    QF_TRY(tsdb::makeDirs(p.data_dir + "/" + std::string(t.dir)), "fill");
    for (const std::string& key : report.tiers[i].keys) {
      QF_TRY(swapIn(t.path(p.staging, key), t.path(p.data_dir, key)), "fill");
      tsdb::RestrictMode(t.path(p.data_dir, key), p.log);
    }
  }
  fs::remove_all(p.staging, ec);

  TierBytes bytes = PartitionBytes(p.data_dir);
  for (size_t i = 0; i < kTiers.size(); ++i) {
    report.tiers[i].bytes = bytes.bytes[i];
    report.rows += report.tiers[i].rows;
  }
  report.bytes = bytes.total();
  report.seconds = secondsSince(t0);
  return report;
}

Result<RollupCheck> CheckRollups(const std::string& data_dir, std::span<const int64_t> series,
                                 int64_t from_ms, int64_t to_ms) {
  RollupCheck out;
  if (to_ms <= from_ms) return out;
  // Read connections per partition file, opened on first use; missing files hold nothing.
  std::map<std::string, std::optional<sqlite::Conn>> conns;
  auto conn = [&](const std::string& path) -> Result<sqlite::Conn*> {
    auto it = conns.find(path);
    if (it == conns.end()) {
      std::error_code ec;
      std::optional<sqlite::Conn> c;
      if (fs::exists(path, ec)) {
        QF_ASSIGN_OR_RETURN(sqlite::Conn opened, tsdb::openPartition(path, false));
        c.emplace(std::move(opened));
      }
      it = conns.emplace(path, std::move(c)).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  auto mismatch = [&](std::string what) {
    ++out.mismatches;
    if (out.examples.size() < 5) out.examples.push_back(std::move(what));
  };
  struct Agg {
    double lo = 0, hi = 0, sum = 0, av = 0;
    int64_t n = 0;
  };
  const Tier& raw = kTiers[tsdb::kRaw];
  for (int64_t sid : series) {
    ++out.series;
    std::vector<std::pair<int64_t, double>> samples;
    for (const std::string& key : raw.keysBetween(from_ms, to_ms - 1)) {
      QF_ASSIGN_OR_RETURN(sqlite::Conn * c, conn(raw.path(data_dir, key)));
      if (c == nullptr) continue;
      QF_TRY(c->Query(
          "SELECT ts, value FROM metric_sample WHERE series_id = ? AND ts >= ? AND ts < ? "
          "ORDER BY ts",
          [&](const sqlite::Stmt& r) { samples.emplace_back(r.Int(0), r.Double(1)); }, sid, from_ms,
          to_ms));
    }
    for (size_t ti = 1; ti < kTiers.size(); ++ti) {
      const Tier& t = kTiers[ti];
      // Buckets wholly inside the range.
      const int64_t b_from = bucketOf(from_ms + t.step_ms - 1, t.step_ms);
      const int64_t b_to = bucketOf(to_ms, t.step_ms);  // exclusive
      if (b_to <= b_from) continue;
      std::map<int64_t, Agg> want;
      for (auto [ts, v] : samples) {
        const int64_t b = bucketOf(ts, t.step_ms);
        if (b < b_from || b >= b_to) continue;
        Agg& a = want[b];
        if (a.n == 0) {
          a.lo = a.hi = v;
        } else {
          a.lo = std::min(a.lo, v);
          a.hi = std::max(a.hi, v);
        }
        a.sum += v;
        a.n++;
      }
      std::map<int64_t, Agg> got;
      for (const std::string& key : t.keysBetween(b_from, b_to - 1)) {
        QF_ASSIGN_OR_RETURN(sqlite::Conn * c, conn(t.path(data_dir, key)));
        if (c == nullptr) continue;
        QF_TRY(c->Query(
            fmt::format("SELECT bucket_ts, lo, hi, av, n FROM {} WHERE series_id = ? "
                        "AND bucket_ts >= ? AND bucket_ts < ?",
                        t.table),
            [&](const sqlite::Stmt& r) {
              got[r.Int(0)] = Agg{r.Double(1), r.Double(2), 0, r.Double(3), r.Int(4)};
            },
            sid, b_from, b_to));
      }
      for (const auto& [b, w] : want) {
        ++out.buckets;
        auto it = got.find(b);
        if (it == got.end()) {
          mismatch(fmt::format("{} series {} bucket {}: no row for {} samples", t.name, sid,
                               FormatUTC(b), w.n));
          continue;
        }
        const Agg& g = it->second;
        const double av = w.sum / static_cast<double>(w.n);
        if (g.n != w.n || g.lo != w.lo || g.hi != w.hi ||
            std::fabs(g.av - av) > 1e-9 * std::max(1.0, std::fabs(av))) {
          mismatch(fmt::format(
              "{} series {} bucket {}: stored n {} lo {} hi {} av {}, raw n {} lo {} hi {} av {}",
              t.name, sid, FormatUTC(b), g.n, g.lo, g.hi, g.av, w.n, w.lo, w.hi, av));
        }
        got.erase(it);
      }
      for (const auto& [b, g] : got) {
        mismatch(fmt::format("{} series {} bucket {}: a row of n {} without raw samples", t.name,
                             sid, FormatUTC(b), g.n));
      }
    }
  }
  return out;
}

std::string FormatUTC(int64_t ms) {
  const int64_t tod = tsdb::mod(ms, tsdb::kDayMS) / 1000;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", tsdb::dateKey(ms), tod / 3600, tod / 60 % 60,
                     tod % 60);
}

std::string FormatBytes(int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return fmt::format("{:.2f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.1f} kB", b / 1e3);
}

}  // namespace quillfern::bench
