/*
 * Turns a growing file size into sync_file_range calls. Wrote keeps two offsets that advance by
 * whole pieces: the first loop starts writeback and moves started_, the second waits for older
 * pieces and moves waited_, which never passes started_. WritebackWhileWritten feeds the same
 * Wrote from its own thread, with polled file sizes in place of a writer's calls.
 */
#include "cmd/server/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillfern::cmd {

Writeback::Writeback(int fd, bool drop, int64_t from)
    : fd_(fd), drop_(drop), started_(from), waited_(from) {}

void Writeback::Wrote(int64_t end) {
  if (off_) return;
  // A failure here is no failure of the output: a write error shows again at its final sync.
  for (; end - started_ >= kPiece; started_ += kPiece) {
    if (::sync_file_range(fd_, started_, kPiece, SYNC_FILE_RANGE_WRITE) != 0) {
      off_ = true;
      return;
    }
  }
  constexpr unsigned kWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  // With 8 MiB pieces and a 32 MiB window, the first piece is waited for once end reaches 40 MiB:
  // 40 - (0 + 8) = 32.
  for (; waited_ < started_ && end - (waited_ + kPiece) >= kWindow; waited_ += kPiece) {
    if (::sync_file_range(fd_, waited_, kPiece, kWait) != 0) {
      off_ = true;
      return;
    }
    // Evicting comes after the wait because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
    if (drop_) (void)::posix_fadvise(fd_, waited_, kPiece, POSIX_FADV_DONTNEED);
  }
}

// path_ is declared before thread_, so it exists before the thread reads it and outlives the join.
WritebackWhileWritten::WritebackWhileWritten(std::string path)
    : path_(std::move(path)), thread_([this](const std::stop_token& stop) { run(stop); }) {}

void WritebackWhileWritten::run(const std::stop_token& stop) const {
  constexpr auto kLook = std::chrono::milliseconds(20);
  std::mutex mu;
  std::condition_variable_any cv;
  int fd = -1;
  std::optional<Writeback> wb;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so only the time-out or a stop request ends this wait.
      cv.wait_for(lock, stop, kLook, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (fd < 0) {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // not made yet
      wb.emplace(fd, false);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) wb->Wrote(st.st_size);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace quillfern::cmd
