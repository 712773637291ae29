// Paced writeback of a file written front to back. Each piece is handed to the disk as soon as
// it is complete and waited for a few pieces later, so that a copy of gigabytes never lies in
// memory as dirty pages for the kernel to write out in one burst: such a burst holds every
// other sync on the same disk behind it (the live server's checkpoints among them), and past
// the dirty limits the kernel throttles every writer of the machine, the server included.
// Best effort: on a pipe, or where the system refuses the calls, it does nothing.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

namespace quillfern::cmd {

class Writeback {
 public:
  // fd stays the caller's and must outlive this; writing starts at offset from. drop: also
  // evict each piece from the cache once it is on disk, for output that is not read again.
  Writeback(int fd, bool drop, int64_t from = 0);

  // The file holds the bytes below end (an offset from its start): starts the writeback of the
  // whole pieces below it and waits for those more than a window behind. Thread-compatible.
  void Wrote(int64_t end);

  // The bytes of a piece, and how far behind the end a piece is waited for.
  static constexpr int64_t kPiece = int64_t{8} << 20;
  static constexpr int64_t kWindow = int64_t{32} << 20;

 private:
  int fd_;
  bool drop_;
  bool off_ = false;     // the system refused: a pipe, say
  int64_t started_ = 0;  // writeback started below this offset
  int64_t waited_ = 0;   // on disk below this offset
};

// Paces the writeback of the file at path while another thread (SQLite's "VACUUM INTO", which
// offers no hook of its own) writes it, by looking at its size every few milliseconds, until
// destroyed. The file may not exist yet when this starts. Destroy it only once the writer has
// closed the file: closing a descriptor of a file drops the process's POSIX locks on it.
class WritebackWhileWritten {
 public:
  explicit WritebackWhileWritten(std::string path);
  ~WritebackWhileWritten() = default;  // the thread stops and joins
  WritebackWhileWritten(const WritebackWhileWritten&) = delete;
  WritebackWhileWritten& operator=(const WritebackWhileWritten&) = delete;

 private:
  void run(const std::stop_token& stop) const;

  const std::string path_;
  std::jthread thread_;
};

}  // namespace quillfern::cmd
