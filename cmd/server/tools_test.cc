// The tools' shared pieces: the byte and duration texts, result lines, and opening the Store.
#include "cmd/server/tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace quillfern::cmd {
namespace {

namespace fs = std::filesystem;

// The pairs 1023 and 1024, and 1048575 and 1048576, sit on either side of a change of unit.
// 1048575 stays in KiB because the unit is chosen before rounding: 1023.999 is then printed as
// 1024.0.
TEST(HumanBytes, UnitsOf1024) {
  struct {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{5} << 40, "5.0 TiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.in), c.want) << c.in;
}

TEST(RoundedDuration, HalvesAwayFromZero) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The first two rows differ by one nanosecond around the half: a remainder of 499,999 goes down
  // and 500,000 goes up. In the fourth, 12,345,500 ns has a remainder of 500 in a unit of 1000 and
  // becomes 12.346 ms. The last falls below half a unit and gives zero.
  struct {
    nanoseconds in;
    nanoseconds unit;
    const char* want;
  } cases[] = {
      {nanoseconds(850'499'999), milliseconds(1), "850ms"},
      {nanoseconds(850'500'000), milliseconds(1), "851ms"},
      {nanoseconds(62'345'400'000), milliseconds(1), "1m2.345s"},
      {nanoseconds(12'345'500), microseconds(1), "12.346ms"},
      {nanoseconds(999'499), microseconds(1), "999\u00b5s"},
      {nanoseconds(400'000), milliseconds(1), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundedDuration(c.in, c.unit), c.want) << c.want;
}

TEST(ResultLine, LabelsStreamsAndHints) {
  const std::string_view hints[] = {"first hint", "second hint"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  resultLine(Outcome::kOK, "config readable");
  // The same hints go to a warning and to a failure, so the captured texts show that hints follow
  // their line to its stream.
  resultLine(Outcome::kWarn, "key file is group-readable", hints);
  resultLine(Outcome::kNote, "no certificate");
  resultLine(Outcome::kFail, "fleet.db unreadable", hints);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "ok    config readable\n"
            "warn  key file is group-readable\n"
            "      first hint\n"
            "      second hint\n"
            "note  no certificate\n");
  EXPECT_EQ(err,
            "FAIL  fleet.db unreadable\n"
            "      first hint\n"
            "      second hint\n");
}

// Gives each test a new temporary directory and removes it with all its contents afterwards.
class OpenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qf-tools-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenStore, ConfigFileGivesDirRetentionAndKey) {
  const fs::path data = dir_ / "data";
  const std::string conf = (dir_ / "server.conf").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before openStoreForTool reads it.
  std::ofstream(conf) << "data_dir=" << data.string() << "\nretention_raw_days=3\n"
                      << "retention_1h_days=100\n";
  Result<ToolStore> t = openStoreForTool(conf, "");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->store->Dir(), data.string());
  // 3 and 100 come from the file; 30 and 90 are the defaults for the two keys it leaves out.
  EXPECT_EQ(t->store->Samples().Retention(), (std::array<int64_t, 4>{3, 30, 90, 100}));
  ASSERT_NE(t->box, nullptr);
  // Checked after the ToolStore was returned, so the Store's pointer must have survived the move.
  EXPECT_EQ(t->store->SecretBox(), t->box.get());
  EXPECT_TRUE(fs::exists(data / "secret.key"));
}

TEST_F(OpenStore, DataDirTakesDefaultsAndNoKey) {
  // The configuration path does not exist, so success shows that it is not read when a data
  // directory is given.
  Result<ToolStore> t = openStoreForTool("/nonexistent/server.conf", (dir_ / "d").string());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->store->Samples().Retention(), (std::array<int64_t, 4>{7, 30, 90, 730}));
  EXPECT_EQ(t->box, nullptr);
  EXPECT_EQ(t->store->SecretBox(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "d" / "secret.key"));
}

TEST_F(OpenStore, FailuresAreAResultLine) {
  const std::string missing = (dir_ / "missing.conf").string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  OpenedStore o = openStore(missing);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FAIL  open config " + missing + ": no such file or directory\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(o.tool);

  // A key file that cannot be made closes the Store again.
  const std::string conf = (dir_ / "server.conf").string();
  // The key path runs through server.conf, which is a regular file and not a directory, so the key
  // file cannot be created there.
  std::ofstream(conf) << "data_dir=" << (dir_ / "data").string()
                      << "\nsecret_key_file=" << (dir_ / "server.conf" / "key").string() << "\n";
  Result<ToolStore> t = openStoreForTool(conf, "");
  ASSERT_FALSE(t);
  // The prefix shows that the failure came from the key step, which runs after the Store has been
  // opened.
  EXPECT_TRUE(t.error().text().starts_with("secret key: ")) << t.error().text();
}

}  // namespace
}  // namespace quillfern::cmd
