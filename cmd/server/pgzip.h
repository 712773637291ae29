// A gzip stream compressed on several threads: the input is cut into blocks, each block is
// deflated at the default level with the 32 KiB before it as its dictionary and ended on a byte
// boundary (a sync flush), so that the pieces joined in order form one ordinary gzip member that
// any reader takes. The output goes to a file descriptor in order, written back to disk and
// dropped from the cache as it goes (cmd/server/writeback.h); at most a few blocks per thread
// are held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/platform/errors/errors.h"

namespace quillfern::cmd {

class ParallelGzip {
 public:
  // threads 0: one per processor, at most 8. The block size is a test's seam.
  explicit ParallelGzip(int fd, int threads = 0, size_t block = size_t{256} * 1024);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Takes data; a failure to write the output is reported here or by a later call.
  Status Write(std::span<const char> data);
  // Compresses what is left, writes the trailer and reports the first failure. Call once.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::cmd
