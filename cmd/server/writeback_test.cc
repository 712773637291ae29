/*
 * Writes a real temporary file through Writeback and asks the kernel which of its pages are still
 * cached. The test runs once with eviction and once without, so that pages missing in the first
 * run can be put down to the drop flag.
 */
#include "cmd/server/writeback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillfern::cmd {
namespace {

// How many of the pages of fd in [from, to) are in the page cache.
size_t residentPages(int fd, int64_t from, int64_t to) {
  const auto page = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
  // mmap demands a page-aligned offset, so from must be a multiple of the page size.
  void* map = ::mmap(nullptr, static_cast<size_t>(to - from), PROT_READ, MAP_SHARED, fd, from);
  EXPECT_NE(map, MAP_FAILED);
  // EXPECT_NE only records the failure; the return keeps mincore away from an invalid address.
  if (map == MAP_FAILED) return 0;
  // One byte per page, rounded up so that a partly covered last page has its entry too.
  std::vector<unsigned char> in((to - from + page - 1) / page);
  EXPECT_EQ(::mincore(map, static_cast<size_t>(to - from), in.data()), 0);
  ::munmap(map, static_cast<size_t>(to - from));
  size_t n = 0;
  // mincore defines only the lowest bit of each byte; the others are masked out.
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(Writeback, DropsWhatIsOnDiskAndKeepsTheWindow) {
  const std::string dir = std::filesystem::temp_directory_path();
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << dir << " is in memory: nothing is written back";

  constexpr int64_t kEnd = Writeback::kWindow * 2;
  const std::string piece(1 << 20, 'q');
  const auto pages = [](int64_t bytes) {
    return static_cast<size_t>(bytes / ::sysconf(_SC_PAGESIZE));
  };
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "drop" : "keep");
    std::string path = dir + "/qf-writeback-XXXXXX";
    // mkstemp replaces the X's in path itself, so the unlink below sees the real name. The
    // unlinked file lives on until fd is closed.
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    Writeback wb(fd, drop);
    for (int64_t at = 0; at < kEnd;) {
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      at += static_cast<int64_t>(piece.size());
      wb.Wrote(at);
    }
    // Everything but the window is on disk; dropped, it has left the cache.
    const int64_t kept_from = kEnd - Writeback::kWindow;
    // After the last call, with end at 64 MiB, waiting has advanced to exactly 32 MiB, since 64 -
    // (24 + 8) = 32 still qualifies and the next piece does not.
    EXPECT_EQ(residentPages(fd, 0, kept_from), drop ? 0 : pages(kept_from));
    EXPECT_EQ(residentPages(fd, kept_from, kEnd), pages(Writeback::kWindow));
    ::close(fd);
  }
}

}  // namespace
}  // namespace quillfern::cmd
