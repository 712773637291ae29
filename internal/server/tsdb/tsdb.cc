// The DB handle: open and close, retention, the bounded request queue and the writer thread's
// loop with its write handles. Batches are written in writer.cc, reads are in read.cc, the
// prune and statistics in prune.cc.
#include "internal/server/tsdb/tsdb.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace quillfern::tsdb {

namespace {

constexpr size_t kQueueCap = 256;
constexpr size_t kBatchSamples = 20000;
constexpr size_t kMaxWriteHandles = 8;

void logToStderr(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// The read pool's threads: a fourth of the processors, at most three (with the reader, a read
// of many series then scans on up to four connections at once).
int readThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::min(3U, n / 4));
}

}  // namespace

DB::DB(Options opts)
    : dir_(std::move(opts.dir)),
      clock_(opts.clock != nullptr ? opts.clock : &SystemClock()),
      log_(opts.log ? std::move(opts.log) : Logger(logToStderr)),
      rcache_(opts.read_cache_capacity),
      rpool_(readThreads()) {}

Result<std::unique_ptr<DB>> DB::Open(Options opts) {
  if (opts.dir.empty()) return Fail("tsdb: Dir is required");
  int64_t raw = opts.retention_raw_days > 0 ? opts.retention_raw_days : 7;
  int64_t m1 = opts.retention_1m_days > 0 ? opts.retention_1m_days : 30;
  int64_t m5 = opts.retention_5m_days > 0 ? opts.retention_5m_days : 90;
  int64_t h1 = opts.retention_1h_days > 0 ? opts.retention_1h_days : 730;
  std::unique_ptr<DB> db(new DB(std::move(opts)));
  db->SetRetention(raw, m1, m5, h1);
  for (const Tier& t : kTiers) {
    QF_TRY(makeDirs(db->dir_ + "/" + std::string(t.dir)), fmt::format("tsdb: create {}", t.dir));
  }
  // Database files already there (and through RestrictMode their companions) lose rights for
  // others; a tier whose directory cannot be listed is skipped.
  for (const Tier& t : kTiers) {
    Result<std::vector<std::string>> names = t.dbFiles(db->dir_);
    if (!names) continue;
    for (const std::string& n : *names) RestrictMode(t.path(db->dir_, n), db->log_);
  }
  // Spans left by a run that did not close cleanly are rebuilt by the writer before it takes
  // any request.
  Result<Journal> journal = Journal::Open(db->dir_ + "/rollups/journal", db->owed_);
  if (!journal) return Fail(std::move(journal).error());
  db->journal_ = std::move(*journal);
  db->checkpointer_ = std::make_unique<Checkpointer>(db->log_);
  for (auto& h : db->helpers_) h = std::make_unique<Helper>();
  db->writer_ = std::jthread([d = db.get()] { d->writeLoop(); });
  return db;
}

DB::~DB() { (void)Close(); }

void DB::SetRetention(int64_t raw, int64_t m1, int64_t m5, int64_t h1) {
  retention_[0].store(raw > 0 ? raw : 1);
  retention_[1].store(m1 > 0 ? m1 : 0);
  retention_[2].store(m5 > 0 ? m5 : 0);
  retention_[3].store(h1 > 0 ? h1 : 0);
}

std::array<int64_t, kTierCount> DB::Retention() const {
  return {retention_[0].load(), retention_[1].load(), retention_[2].load(), retention_[3].load()};
}

// ---- requests ---------------------------------------------------------------------------------

void DB::Request::answer(Status st, int n) {
  {
    std::lock_guard lock(mu);
    status = std::move(st);
    pruned = n;
    done = true;
  }
  cv.notify_all();
}

Status DB::submit(std::shared_ptr<Request> req, std::stop_token stop) {
  if (stop.stop_requested()) return Fail(kCanceled);
  {
    std::unique_lock lock(qmu_);
    qroom_.wait(lock, stop, [&] { return closing_ || queue_.size() < kQueueCap; });
    if (closing_) return Fail(kClosed);
    if (stop.stop_requested()) return Fail(kCanceled);
    queue_.push_back(req);
  }
  qready_.notify_one();
  std::unique_lock lock(req->mu);
  // The request stays queued when the caller gives up; its answer is then dropped.
  if (!req->cv.wait(lock, stop, [&] { return req->done; })) return Fail(kCanceled);
  return req->status;
}

Status DB::Write(std::vector<Sample> samples, std::stop_token stop) {
  if (samples.empty()) return {};
  for (const Sample& s : samples) {
    if (s.ts < kMinTS || s.ts > kMaxTS) {
      return Fail(fmt::format("tsdb: sample of series {} has time {} outside the years 1 to 9999",
                              s.series_id, s.ts));
    }
  }
  std::erase_if(samples, [](const Sample& s) { return !std::isfinite(s.value); });
  if (samples.empty()) return {};
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::kSamples;
  req->samples = std::move(samples);
  return submit(std::move(req), stop);
}

Status DB::Checkpoint(std::stop_token stop) {
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::kCheckpoint;
  return submit(std::move(req), stop);
}

Result<int> DB::Prune(std::stop_token stop) {
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::kPrune;
  QF_TRY(submit(req, stop));
  std::lock_guard lock(req->mu);
  return req->pruned;
}

Status DB::Close() {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(qmu_);
      closing_ = true;
    }
    qready_.notify_all();
    qroom_.notify_all();
    if (writer_.joinable()) writer_.join();
    for (auto& h : helpers_) h.reset();
    rcache_.CloseAll();
    close_result_ = writer_result_;
  });
  return close_result_;
}

// ---- the writer thread ------------------------------------------------------------------------

DB::Helper::Helper() : thread_([this] { loop(); }) {}

DB::Helper::~Helper() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DB::Helper::Start(std::function<Status()> job) {
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    done_ = false;
  }
  cv_.notify_all();
}

Status DB::Helper::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  done_ = false;
  return std::move(result_);
}

void DB::Helper::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || job_; });
    if (!job_) return;  // quitting with nothing in hand
    std::function<Status()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    Status st = job();
    lock.lock();
    result_ = std::move(st);
    done_ = true;
    cv_.notify_all();
  }
}

void DB::writeLoop() {
  if (!owed_.empty()) {
    log_(fmt::format("tsdb: rebuilding the rollups of {} spans from raw after an unclean stop",
                     owed_.size()));
    if (Status st = settleOwed(); !st) {
      log_(fmt::format("{} (kept for the next try)", st.error().text()));
    }
  }
  for (;;) {
    std::vector<std::shared_ptr<Request>> batch;
    std::shared_ptr<Request> tail;  // a checkpoint or prune that ended the gathering
    size_t count = 0;
    {
      std::unique_lock lock(qmu_);
      qready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;  // closing, and every queued request is answered
      while (!queue_.empty() && (batch.empty() || count < kBatchSamples)) {
        std::shared_ptr<Request> r = std::move(queue_.front());
        queue_.pop_front();
        if (r->kind != Request::Kind::kSamples) {
          tail = std::move(r);
          break;
        }
        count += r->samples.size();
        batch.push_back(std::move(r));
      }
    }
    qroom_.notify_all();

    if (!batch.empty()) {
      std::vector<Sample> all;
      all.reserve(count);
      for (const auto& r : batch) all.insert(all.end(), r->samples.begin(), r->samples.end());
      Status st = flush(all);
      for (const auto& r : batch) r->answer(st);
      trimWriteHandles();
    }
    if (tail && tail->kind == Request::Kind::kCheckpoint) {
      Status owed = settleOwed();
      if (!owed) log_(fmt::format("{} (kept for the next try)", owed.error().text()));
      tail->answer(checkpointAll());
    } else if (tail) {
      Result<int> n = pruneNow();
      if (n) {
        tail->answer({}, *n);
      } else {
        tail->answer(Fail(std::move(n).error()));
      }
    }
  }

  // Closing: rollups still owed get a last try; what remains stays in the journal for the next
  // start, which rebuilds it.
  Status owed = settleOwed();
  if (!owed) {
    writer_result_ = Fail(std::move(owed).error().Wrap(fmt::format(
        "tsdb: {} rollup spans were not written (kept for the next start)", owed_.size())));
    noteJournal(journal_.Reset(owed_));
  }
  Status closed = closeWriteHandles();
  if (!closed && writer_result_) writer_result_ = std::move(closed);
  if (owed_.empty()) {
    if (Status st = journal_.Remove(); !st && writer_result_) writer_result_ = std::move(st);
  }
}

// Map nodes stay put while other tier tasks insert theirs, so a handle found here stays valid
// until the writer closes it between batches.
Result<sqlite::Conn*> DB::writeHandle(int tier, int64_t start) {
  const Tier& t = kTiers[tier];
  std::string key = dateKey(start);
  std::string path = t.path(dir_, key);
  {
    std::lock_guard lock(wmu_);
    if (auto it = wcache_.find(path); it != wcache_.end()) return &it->second;
  }
  QF_ASSIGN_OR_RETURN(sqlite::Conn c, createPartition(t, dir_, key, log_));
  std::lock_guard lock(wmu_);
  auto [it, inserted] = wcache_.emplace(std::move(path), std::move(c));
  return &it->second;
}

std::unique_lock<std::mutex> DB::excludeCheckpoints(int tier, int64_t start) {
  return checkpointer_->Exclude(kTiers[tier].path(dir_, dateKey(start)));
}

Result<sqlite::Conn*> DB::existingWriteHandle(int tier, int64_t start) {
  std::string path = kTiers[tier].path(dir_, dateKey(start));
  bool cached;
  {
    std::lock_guard lock(wmu_);
    cached = wcache_.contains(path);
  }
  if (!cached) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
  }
  return writeHandle(tier, start);
}

void DB::trimWriteHandles() {
  // Paths sort raw ("metrics") first, then the rollups by directory, each oldest first.
  while (wcache_.size() > kMaxWriteHandles) {
    auto it = wcache_.begin();
    checkpointer_->Forget(it->first);
    Status st = it->second.Close();
    if (!st) log_(fmt::format("tsdb: close {}: {}", it->first, st.error().text()));
    wcache_.erase(it);
  }
}

Status DB::checkpointAll() {
  Status first;
  for (auto& [path, conn] : wcache_) {
    // A checkpoint under way elsewhere would make this one give up at once: the checkpointer
    // lets go of the file first (and opens it again when it is next asked to).
    checkpointer_->Forget(path);
    Result<int64_t> r = conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!r && first) first = Fail(std::move(r).error().Wrap("tsdb: checkpoint " + path));
  }
  return first;
}

Status DB::closeWriteHandles() {
  checkpointer_->Stop();
  Status first;
  for (auto& [path, conn] : wcache_) {
    Status st = conn.Close();
    if (!st && first) first = Fail(std::move(st).error().Wrap("tsdb: close " + path));
  }
  wcache_.clear();
  return first;
}

}  // namespace quillfern::tsdb
