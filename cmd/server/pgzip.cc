#include "cmd/server/pgzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/server/writeback.h"

namespace quillfern::cmd {
namespace {

constexpr size_t kWindow = size_t{32} * 1024;  // deflate's window: the dictionary of the next block

// One block: its input, the window before it, and once compressed its output.
struct Job {
  std::string in;
  std::string dict;
  bool last = false;
  std::string out;
  std::string error;
  bool done = false;
};

// Raw deflate of one block at the default level, ended by a sync flush, or for the last block
// by the stream's end.
void compress(Job& j) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    j.error = "deflate: cannot start";
    return;
  }
  if (!j.dict.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(j.dict.data()),
                         static_cast<uInt>(j.dict.size()));
  }
  j.out.resize(deflateBound(&z, static_cast<uLong>(j.in.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(j.in.data());
  z.avail_in = static_cast<uInt>(j.in.size());
  z.next_out = reinterpret_cast<Bytef*>(j.out.data());
  z.avail_out = static_cast<uInt>(j.out.size());
  const int rc = deflate(&z, j.last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((j.last && rc != Z_STREAM_END) || (!j.last && (rc != Z_OK || z.avail_in != 0))) {
    j.error = "deflate: " + std::string(z.msg != nullptr ? z.msg : "incomplete block");
  }
  j.out.resize(j.out.size() - z.avail_out);
  deflateEnd(&z);
}

void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Impl {
  int fd;
  size_t block;
  size_t most_in_flight;
  std::mutex mu;
  std::condition_variable work;               // a job queued, or stopping
  std::condition_variable done;               // a job finished
  std::deque<std::shared_ptr<Job>> queue;     // waiting for a thread
  std::deque<std::shared_ptr<Job>> inflight;  // in output order, queued or compressing
  bool stopping = false;
  std::vector<std::thread> threads;

  std::string pending;  // input of the block being gathered
  std::string window;   // the last kWindow bytes of input before pending
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  Status failed;
  bool header_written = false;
  // The output is written back as it goes and dropped from the cache: an archive is not read
  // again. None on a pipe.
  std::optional<Writeback> writeback;
  int64_t offset = 0;  // of the next byte written

  void run() {
    for (;;) {
      std::shared_ptr<Job> j;
      {
        std::unique_lock l(mu);
        work.wait(l, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        j = std::move(queue.front());
        queue.pop_front();
      }
      compress(*j);
      {
        std::lock_guard l(mu);
        j->done = true;
      }
      done.notify_all();
    }
  }

  Status writeAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError(errno));
      }
      s.remove_prefix(static_cast<size_t>(n));
      offset += n;
      if (writeback) writeback->Wrote(offset);
    }
    return {};
  }

  // Writes the oldest job's output once it is compressed.
  Status drainOne() {
    std::shared_ptr<Job> j;
    {
      std::unique_lock l(mu);
      done.wait(l, [&] { return inflight.front()->done; });
      j = std::move(inflight.front());
      inflight.pop_front();
    }
    if (!j->error.empty()) return Fail(j->error);
    return writeAll(j->out);
  }

  Status submit(bool last) {
    if (!header_written) {
      // No name, no time, the default level's flags, Unix.
      static constexpr std::array<char, 10> kHeader = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
      QF_TRY(writeAll(std::string_view(kHeader.data(), kHeader.size())));
      header_written = true;
    }
    auto j = std::make_shared<Job>();
    j->in = std::move(pending);
    pending.clear();
    pending.reserve(block);
    j->dict = window;
    j->last = last;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(j->in.data()), j->in.size());
    size += j->in.size();
    if (j->in.size() >= kWindow) {
      window.assign(j->in, j->in.size() - kWindow, kWindow);
    } else {
      window += j->in;
      if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
    }
    {
      std::lock_guard l(mu);
      queue.push_back(j);
      inflight.push_back(std::move(j));
    }
    work.notify_one();
    while (inflight.size() > most_in_flight) QF_TRY(drainOne());
    return {};
  }
};

ParallelGzip::ParallelGzip(int fd, int threads, size_t block) : impl_(std::make_unique<Impl>()) {
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
  }
  impl_->fd = fd;
  impl_->block = std::max<size_t>(block, 1);
  impl_->most_in_flight = static_cast<size_t>(threads) * 2;
  impl_->pending.reserve(impl_->block);
  if (const off_t at = ::lseek(fd, 0, SEEK_CUR); at >= 0) {
    impl_->offset = at;
    impl_->writeback.emplace(fd, true, at);
  }
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->run(); });
}

ParallelGzip::~ParallelGzip() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    impl_->queue.clear();
  }
  impl_->work.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

Status ParallelGzip::Write(std::span<const char> data) {
  Impl& m = *impl_;
  if (!m.failed) return m.failed;
  while (!data.empty()) {
    const size_t take = std::min(data.size(), m.block - m.pending.size());
    m.pending.append(data.data(), take);
    data = data.subspan(take);
    if (m.pending.size() == m.block) {
      if (Status s = m.submit(false); !s) {
        m.failed = s;
        return s;
      }
    }
  }
  return {};
}

Status ParallelGzip::Finish() {
  Impl& m = *impl_;
  if (!m.failed) return m.failed;
  Status s = m.submit(true);
  while (s && !m.inflight.empty()) s = m.drainOne();
  if (s) {
    std::string trailer;
    putLE32(trailer, static_cast<uint32_t>(m.crc));
    putLE32(trailer, static_cast<uint32_t>(m.size & 0xffffffffU));
    s = m.writeAll(trailer);
  }
  if (!s) m.failed = s;
  return s;
}

}  // namespace quillfern::cmd
