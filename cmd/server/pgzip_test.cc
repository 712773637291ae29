/*
 * Compresses known input through ParallelGzip into an unlinked temporary file, reads the bytes
 * back and inflates them with zlib, which serves as the independent reader. Separate tests compare
 * the size with a single-threaded deflate and check that a failed write surfaces. The descriptor's
 * offset is shared by writer and reader, so it has to be rewound between the two.
 */
#include "cmd/server/pgzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

namespace quillfern::cmd {
namespace {

// The file's whole content.
std::string slurp(int fd) {
  std::string out;
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Inflates one gzip member that must span all of gz exactly.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  // 15 is the largest window and the added 16 accepts only a gzip wrapper, so inflate also checks
  // the CRC and length in the trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[65536];
  // Truncated input ends the loop too: once no progress is possible inflate returns Z_BUF_ERROR,
  // and the check for Z_STREAM_END fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the first member";
  inflateEnd(&z);
  return out;
}

class ParallelGzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal. Once
    // unlinked, the file lasts only until TearDown closes it.
    char path[] = "/tmp/qf-pgzip-XXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
  }
  void TearDown() override { ::close(fd_); }
  int fd_ = -1;
};

TEST_F(ParallelGzipTest, OneMemberThatInflatesToTheInput) {
  std::mt19937 rng(7);
  // Text-like input that compresses, with runs reaching across block boundaries.
  std::string input;
  while (input.size() < 300'000) {
    input += "host-" + std::to_string(rng() % 50) + " cpu " + std::to_string(rng() % 100) + "\n";
    if (rng() % 97 == 0) input.append(5000, 'x');
  }
  // The sizes sit around a block edge. With 1024 bytes in blocks of 1024, Write submits the full
  // block and Finish adds an empty last one. At 4096 there are 73 full blocks against eight
  // allowed in flight, so Write must drain as it goes. Blocks of 40,000 exceed the 32 KiB window
  // and replace it whole.
  struct {
    size_t size;
    size_t block;
    int threads;
    size_t piece;
  } cases[] = {
      {0, 1024, 2, 100},       {1, 1024, 2, 1},
      {1023, 1024, 3, 10},     {1024, 1024, 3, 1024},
      {1025, 1024, 3, 7},      {300'000, 4096, 4, 10240},
      {300'000, 40'000, 1, 9}, {300'000, size_t{256} * 1024, 8, 65536},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // ftruncate leaves the offset where it was; without the rewind the next output would start
    // after a hole of zeros.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    const std::string in = input.substr(0, c.size);
    {
      ParallelGzip gz(fd_, c.threads, c.block);
      for (size_t at = 0; at < in.size(); at += c.piece) {
        ASSERT_TRUE(gz.Write({in.data() + at, std::min(c.piece, in.size() - at)}));
      }
      ASSERT_TRUE(gz.Finish());
    }
    const std::string gz = slurp(fd_);
    // The header takes 10 bytes and the trailer 8, even for empty input.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(gunzip(gz), in) << c.size << " bytes in blocks of " << c.block;
  }
}

TEST_F(ParallelGzipTest, CompressesLikeOneThread) {
  std::string input;
  // The lines repeat after 977, about 16 KB, which fits the 32 KiB window. A block can therefore
  // refer back to the previous one from its first line.
  for (int i = 0; i < 200'000; ++i) input += "series " + std::to_string(i % 977) + " value\n";
  {
    ParallelGzip gz(fd_, 4);
    ASSERT_TRUE(gz.Write(input));
    ASSERT_TRUE(gz.Finish());
  }
  const size_t parallel = slurp(fd_).size();
  // Holds the buffer's capacity going in and the compressed length coming out.
  uLongf serial = compressBound(static_cast<uLong>(input.size()));
  std::string buf(serial, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(buf.data()), &serial,
                      reinterpret_cast<const Bytef*>(input.data()),
                      static_cast<uLong>(input.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  // The window carried from block to block keeps the ratio within 2% even on input that
  // compresses fifty-fold.
  EXPECT_LT(static_cast<double>(parallel), static_cast<double>(serial) * 1.02);
}

TEST_F(ParallelGzipTest, AFailedWriteIsReported) {
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  {
    ParallelGzip gz(ro, 2, 1024);
    std::string data(10'000, 'a');
    Status w = gz.Write(data);
    // Write already fails here, because the first full block writes the gzip header. Finish is
    // asked only if Write succeeded, as the interface allows a later report.
    Status f = w ? gz.Finish() : w;
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "bad file descriptor");
  }
  ::close(ro);
}

}  // namespace
}  // namespace quillfern::cmd
