/*
 * Checks the span functions on in-memory samples, then the journal file in a temporary directory
 * made for each test. The file tests write through a Journal or as plain text, then read back by
 * opening the path again. The steps of the append and reset test build on one another, so their
 * order matters.
 */
#include "internal/server/tsdb/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {
namespace {

TEST(SpansTest, OneSpanPerRunOfNearbySeriesAndTimes) {
  constexpr int64_t kMin = 60000;
  struct Case {
    const char* name;
    std::vector<Sample> sorted;
    std::vector<Span> want;
  };
  // Joining needs an id gap of at most 16 and a joint time range at most 10 minutes longer than
  // the wider run. Ids 11 and 20 are 9 apart and join; the backfilled hour already covers minute
  // 5, so series 11 widens nothing.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one host's series at one time",
       {{10, 5000, 1}, {11, 5000, 1}, {12, 5000, 1}},
       {{10, 12, 5000, 5000}}},
      {"two hosts a moment apart join",
       {{10, 5000, 1}, {11, 5000, 1}, {20, 6000, 1}, {21, 6000, 1}},
       {{10, 21, 5000, 6000}}},
      {"ids far apart stay apart",
       {{10, 5000, 1}, {500, 5000, 1}},
       {{10, 10, 5000, 5000}, {500, 500, 5000, 5000}}},
      {"times far apart stay apart",
       {{10, 0, 1}, {11, 120 * kMin, 1}},
       {{10, 10, 0, 0}, {11, 11, 120 * kMin, 120 * kMin}}},
      {"a backfilled series spans its times",
       {{10, 0, 1}, {10, 60 * kMin, 1}, {11, 5 * kMin, 1}},
       {{10, 11, 0, 60 * kMin}}},
  };
  for (const Case& c : cases) EXPECT_EQ(SpansOf(c.sorted), c.want) << c.name;
}

TEST(SpansTest, CoalesceMergesEachHour) {
  constexpr int64_t kHour = 3600000;
  std::vector<Span> spans = {{1, 1, 10, 20}, {50, 60, kHour + 5, kHour + 9}, {100, 100, 30, 40}};
  Coalesce(spans, 3);
  EXPECT_EQ(spans.size(), 3u);  // within the bound: untouched
  // Starts 10 and 30 fall in hour 0, so those spans merge across the unused ids between them; the
  // result comes out in hour order.
  Coalesce(spans, 2);
  EXPECT_EQ(spans, (std::vector<Span>{{1, 100, 10, 40}, {50, 60, kHour + 5, kHour + 9}}));
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    char tmpl[] = "/tmp/qf-journal-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/journal";
  }
  ~JournalTest() override { std::filesystem::remove_all(dir_); }
  std::string content() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(JournalTest, AppendResetRemoveAndReadBack) {
  std::vector<Span> held;
  Result<Journal> j = Journal::Open(path_, held);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(held.empty());
  // Opens a second descriptor while j stays open, so it sees only what has reached the file.
  auto reopened = [&] {
    std::vector<Span> spans;
    EXPECT_TRUE(Journal::Open(path_, spans));
    return spans;
  };
  ASSERT_TRUE(j->Append(std::vector<Span>{{1, 3, -5, 7}}));
  ASSERT_TRUE(j->Append(std::vector<Span>{{9, 9, 100, 200}}));
  // The second append starts at byte 9, over the first end mark, so one mark remains.
  EXPECT_EQ(content(), "1 3 -5 7\n9 9 100 200\n-\n");
  EXPECT_EQ(reopened(), (std::vector<Span>{{1, 3, -5, 7}, {9, 9, 100, 200}}));

  ASSERT_TRUE(j->Reset({}));  // an end mark at the start; the old lines stay behind it
  EXPECT_EQ(reopened(), std::vector<Span>{});
  ASSERT_TRUE(j->Append(std::vector<Span>{{5, 5, 2, 2}}));
  EXPECT_EQ(reopened(), (std::vector<Span>{{5, 5, 2, 2}}));

  ASSERT_TRUE(j->Reset(std::vector<Span>{{4, 4, 1, 1}}));  // a new file, whole
  EXPECT_EQ(content(), "4 4 1 1\n-\n");
  // Shows that j now writes to the renamed file, not to the one it replaced.
  ASSERT_TRUE(j->Append(std::vector<Span>{{6, 6, 3, 3}}));
  EXPECT_EQ(reopened(), (std::vector<Span>{{4, 4, 1, 1}, {6, 6, 3, 3}}));

  // A journal opened with spans in it goes on after them.
  Result<Journal> again = Journal::Open(path_, held);
  ASSERT_TRUE(again);
  // From here j's own end offset is stale; writing through it would overwrite this span.
  ASSERT_TRUE(again->Append(std::vector<Span>{{7, 7, 4, 4}}));
  EXPECT_EQ(reopened(), (std::vector<Span>{{4, 4, 1, 1}, {6, 6, 3, 3}, {7, 7, 4, 4}}));
  ASSERT_TRUE(again->Remove());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(JournalTest, TornAndMalformedLinesAreSkipped) {
  // Rejected in turn: no numbers, reversed series, reversed times, a fifth number, and a last line
  // without its newline.
  std::ofstream(path_) << "1 2 3 4\nnot a span\n5 4 0 0\n6 6 9 1\n7 7 1 2 3\n8 8 1 2\n9 9 1";
  std::vector<Span> torn;
  ASSERT_TRUE(Journal::Open(path_, torn));
  EXPECT_EQ(torn, (std::vector<Span>{{1, 2, 3, 4}, {8, 8, 1, 2}}));
  // After the end mark: what an earlier content left, not counted.
  std::ofstream(path_) << "1 2 3 4\n-\n8 8 1 2\n";
  std::vector<Span> held;
  ASSERT_TRUE(Journal::Open(path_, held));
  EXPECT_EQ(held, (std::vector<Span>{{1, 2, 3, 4}}));
}

}  // namespace
}  // namespace quillfern::tsdb
