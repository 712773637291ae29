/*
 * Tests the grid layout engine with tables of small layouts, random layouts and a case file shared
 * with the browser's engine. Tables pin exact coordinates, while isPacked checks the rules of a
 * packed layout where no expected result is written down. The shared-file test reads its layouts
 * through layoutOf and needs QF_SOURCE_DIR in the environment. Operations work in place, so the
 * table tests run them on copies of their inputs.
 */
#include "internal/server/model/grid.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>

#include "internal/platform/json/decode.h"

namespace quillfern::model {

// GoogleTest finds this by argument-dependent lookup, which searches Grid's own namespace but not
// the unnamed one below. Moved in there, it would no longer be used and failures would show Grid
// as raw bytes.
void PrintTo(const Grid& g, std::ostream* os) {
  *os << "(" << g.x << ", " << g.y << ", " << g.w << ", " << g.h << ")";
}

namespace {

using Layout = std::vector<Grid>;

// Whether the layout is clamped, free of collisions, and every panel rests.
bool isPacked(const Layout& l) {
  // Compares each panel with all the others, quadratic but independent of the column-by-column
  // pass in Pack that it judges.
  for (size_t i = 0; i < l.size(); ++i) {
    if (clampGrid(l[i]) != l[i]) return false;
    int64_t rest = 0;
    for (size_t j = 0; j < l.size(); ++j) {
      if (i == j) continue;
      if (collides(l[i], l[j])) return false;
      // Collisions with l[j] are ruled out by now, so a panel that shares a column and starts
      // higher lies wholly above. With bottoms 4 and 8 above a full-width panel, rest becomes 8.
      if (overlapsColumns(l[i], l[j]) && l[j].y < l[i].y) rest = std::max(rest, l[j].bottom());
    }
    // With nothing above, rest is still 0, so the panel must lie on row 0.
    if (l[i].y != rest) return false;
  }
  return true;
}

// Width is settled before x: {3, 0, 14, 2} is narrowed to 12 columns, which leaves 0 as the only
// possible x. {10, 5, 6, 3} keeps its width and moves back to 12 - 6 = 6.
TEST(ClampGridTest, HeldInsideTheGrid) {
  struct {
    Grid in, want;
  } cases[] = {
      {{3, 0, 14, 2}, {0, 0, 12, 2}}, {{10, 5, 6, 3}, {6, 5, 6, 3}},
      {{-2, -3, 0, 0}, {0, 0, 1, 1}}, {{11, 0, 1, 1}, {11, 0, 1, 1}},
      {{12, 4, 1, 9}, {11, 4, 1, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(clampGrid(c.in), c.want) << ::testing::PrintToString(c.in);
}

// In the last case the panels drop in the order third, second, first. The third ends at row 5 and
// the second at row 2, so the full-width panel lands on row 5.
TEST(PackTest, Layouts) {
  struct {
    const char* name;
    Layout in, want;
  } cases[] = {
      {"empty", {}, {}},
      {"full width rests on the taller",
       {{0, 0, 6, 4}, {6, 0, 6, 8}, {0, 10, 12, 2}},
       {{0, 0, 6, 4}, {6, 0, 6, 8}, {0, 8, 12, 2}}},
      {"equal places keep list order", {{0, 0, 6, 8}, {0, 0, 6, 8}}, {{0, 0, 6, 8}, {0, 8, 6, 8}}},
      {"a lone panel rises", {{0, 20, 4, 4}}, {{0, 0, 4, 4}}},
      {"clamped before dropping", {{10, 5, 6, 3}, {0, 0, 5, 2}}, {{6, 0, 6, 3}, {0, 0, 5, 2}}},
      // Reading order, not list order, decides who lands first.
      {"list order is not reading order",
       {{0, 9, 12, 2}, {0, 3, 6, 2}, {6, 1, 6, 5}},
       {{0, 5, 12, 2}, {0, 0, 6, 2}, {6, 0, 6, 5}}},
  };
  for (const auto& c : cases) {
    Layout got = c.in;
    Pack(got);
    EXPECT_EQ(got, c.want) << c.name;
    // Pack runs on every save, so a second run that moved anything would shift a dashboard each
    // time it is saved.
    Layout again = got;
    Pack(again);
    EXPECT_EQ(again, got) << c.name << ": packing a packed layout changes nothing";
  }
}

// The fixed seed repeats the same layouts from run to run with the same standard library.
// Coordinates from -3 to 20 and sizes from -1 to 14 reach past the grid on both sides, so clamping
// is exercised too, and round % 9 gives 0 to 8 panels.
TEST(PackTest, RandomLayoutsComeOutPacked) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> coord(-3, 20);
  std::uniform_int_distribution<int64_t> size(-1, 14);
  for (int round = 0; round < 500; ++round) {
    Layout l(static_cast<size_t>(round % 9));
    for (Grid& g : l) g = {coord(rng), coord(rng), size(rng), size(rng)};
    Pack(l);
    ASSERT_TRUE(isPacked(l)) << ::testing::PrintToString(l);
  }
}

// A missing key or a value of another kind throws, which GoogleTest reports as a failure. Numbers
// must be held as signed integers; a double throws as well.
Layout layoutOf(const boost::json::value& v) {
  Layout out;
  for (const boost::json::value& e : v.as_array()) {
    const boost::json::object& o = e.as_object();
    out.push_back(
        {o.at("x").as_int64(), o.at("y").as_int64(), o.at("w").as_int64(), o.at("h").as_int64()});
  }
  return out;
}

// static/testdata/grid_cases.json holds layouts with what clamping, packing and placing make of
// them; the browser's engine (static/gridlayout_test.mjs) is checked against the same file.
TEST(PackTest, AgreesWithTheBrowserPort) {
  const char* src = std::getenv("QF_SOURCE_DIR");
  // Must stop the test on null, since building a std::string from a null pointer is undefined.
  ASSERT_NE(src, nullptr) << "QF_SOURCE_DIR names the source tree";
  std::ifstream in(std::string(src) + "/static/testdata/grid_cases.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  Result<boost::json::value> cases = json::Parse(text.str());
  ASSERT_TRUE(cases) << cases.error().text();
  // Without a lower bound, an emptied case file would pass with nothing compared.
  ASSERT_GE(cases->as_array().size(), 20U);
  for (const boost::json::value& cv : cases->as_array()) {
    const boost::json::object& c = cv.as_object();
    const Layout layout = layoutOf(c.at("layout"));
    Layout clamped;
    for (const Grid& g : layout) clamped.push_back(clampGrid(g));
    EXPECT_EQ(clamped, layoutOf(c.at("clamped")));
    Layout packed = layout;
    Pack(packed);
    // Place below starts from this packed layout, so its result means nothing once packing
    // differs; hence ASSERT.
    ASSERT_EQ(packed, layoutOf(c.at("packed"))) << ::testing::PrintToString(layout);
    const boost::json::object& place = c.at("place").as_object();
    // layoutOf takes a list, so the single expected grid is wrapped in an array of one and taken
    // out again with front().
    const boost::json::value want = boost::json::array{place.at("want")};
    EXPECT_EQ(Place(packed, place.at("w").as_int64(), place.at("h").as_int64()),
              layoutOf(want).front());
  }
}

// The panel at row 0 drops first and its bottom is already kMax. The next lands on kMax, where its
// own bottom is held at kMax instead of wrapping, so the last one gets the same row.
TEST(PackTest, HugeNumbersDoNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Layout l = {{0, kMax, 12, kMax}, {0, kMax - 1, 12, kMax}, {0, 0, 12, kMax}};
  Pack(l);
  EXPECT_EQ(l[2], (Grid{0, 0, 12, kMax}));
  EXPECT_EQ(l[1].y, kMax);
  EXPECT_EQ(l[0].y, kMax);
  // Nudge doubles every row, which would overflow at kMax without the saturating sum.
  Nudge(l, 0, -1);
  Resize(l, 1, 0, 0);
}

// Candidate rows come from tops and bottoms. For the gap under a short panel they are 0, 2 and 8;
// no column is free in row 0, and row 2 fits at x 0 beside the taller panel.
TEST(PlaceTest, FirstGapWins) {
  struct {
    const char* name;
    Layout existing;
    int64_t w, h;
    Grid want;
  } cases[] = {
      {"empty layout, no size", {}, 0, 0, {0, 0, 1, 1}},
      {"beside a half-width panel", {{0, 0, 6, 8}}, 6, 8, {6, 0, 6, 8}},
      {"below a full row", {{0, 0, 6, 8}, {6, 0, 6, 8}}, 6, 8, {0, 8, 6, 8}},
      {"too wide is narrowed", {{0, 0, 3, 2}}, 20, 2, {0, 2, 12, 2}},
      {"a gap in the middle", {{0, 0, 4, 4}, {8, 0, 4, 4}}, 4, 4, {4, 0, 4, 4}},
      {"a gap under a short panel", {{0, 0, 6, 2}, {6, 0, 6, 8}}, 6, 4, {0, 2, 6, 4}},
  };
  for (const auto& c : cases) {
    const Layout before = c.existing;
    EXPECT_EQ(Place(c.existing, c.w, c.h), c.want) << c.name;
    EXPECT_EQ(c.existing, before) << c.name;
  }
}

// A (0, 0, 6, 8), B (6, 0, 6, 8), C (0, 8, 12, 4).
Layout abc() { return {{0, 0, 6, 8}, {6, 0, 6, 8}, {0, 8, 12, 4}}; }

// For "nudge C up", rows 0, 0 and 8 spread to 2, 2 and 18, and C takes 2 - 1 = 1. It therefore
// drops first, to row 0, and A and B rest on its bottom at 4.
TEST(MoveTest, NudgeSlideResize) {
  enum Op { kNudge, kSlide, kResize };
  struct {
    const char* name;
    Layout in;
    Op op;
    ptrdiff_t index;
    int dir;
    // Read by kResize only, where 0 keeps the present size: 12 and 0 widen A and leave its height
    // at 8.
    int64_t w, h;
    Layout want;
  } cases[] = {
      {"nudge C up", abc(), kNudge, 2, -1, 0, 0, {{0, 4, 6, 8}, {6, 4, 6, 8}, {0, 0, 12, 4}}},
      {"nudge A down", abc(), kNudge, 0, 1, 0, 0, {{0, 12, 6, 8}, {6, 0, 6, 8}, {0, 8, 12, 4}}},
      {"nudge A up", abc(), kNudge, 0, -1, 0, 0, abc()},
      {"nudge C down, nothing below", abc(), kNudge, 2, 1, 0, 0, abc()},
      {"slide B left", abc(), kSlide, 1, -1, 0, 0, {{6, 0, 6, 8}, {0, 0, 6, 8}, {0, 8, 12, 4}}},
      {"slide A right", abc(), kSlide, 0, 1, 0, 0, {{6, 0, 6, 8}, {0, 0, 6, 8}, {0, 8, 12, 4}}},
      {"slide left over a gap",
       {{0, 0, 4, 4}, {8, 0, 2, 4}},
       kSlide,
       1,
       -1,
       0,
       0,
       {{2, 0, 4, 4}, {0, 0, 2, 4}}},
      {"slide right over a gap",
       {{0, 0, 2, 4}, {8, 0, 4, 4}},
       kSlide,
       0,
       1,
       0,
       0,
       {{4, 0, 2, 4}, {0, 0, 4, 4}}},
      {"lone panel slid left", {{0, 0, 4, 4}}, kSlide, 0, -1, 0, 0, {{0, 0, 4, 4}}},
      {"lone panel slid right", {{0, 0, 4, 4}}, kSlide, 0, 1, 0, 0, {{1, 0, 4, 4}}},
      {"resize wider pushes down",
       abc(),
       kResize,
       0,
       0,
       12,
       0,
       {{0, 0, 12, 8}, {6, 8, 6, 8}, {0, 16, 12, 4}}},
      {"resize beyond the grid", {{0, 0, 4, 4}}, kResize, 0, 0, 40, 2, {{0, 0, 12, 2}}},
      {"resize 0 x 0 only packs", {{0, 5, 4, 4}}, kResize, 0, 0, 0, 0, {{0, 0, 4, 4}}},
  };
  for (const auto& c : cases) {
    Layout got = c.in;
    switch (c.op) {
      case kNudge:
        Nudge(got, c.index, c.dir);
        break;
      case kSlide:
        Slide(got, c.index, c.dir);
        break;
      case kResize:
        Resize(got, c.index, c.w, c.h);
        break;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The second panel would be clamped to {0, 0, 12, 1}, so a stray Pack shows at once. Index 2 is
// the first one past the end.
TEST(MoveTest, IndexOutsideOrNoDirectionLeavesTheLayoutUnpacked) {
  const Layout unpacked = {{0, 5, 4, 4}, {20, 0, 30, 0}};
  for (ptrdiff_t index : {ptrdiff_t{-1}, ptrdiff_t{2}}) {
    Layout l = unpacked;
    Nudge(l, index, -1);
    Slide(l, index, 1);
    Resize(l, index, 3, 3);
    EXPECT_EQ(l, unpacked) << index;
  }
  Layout l = unpacked;
  Nudge(l, 0, 0);
  Slide(l, 0, 0);
  EXPECT_EQ(l, unpacked);
}

// Both left candidates have right edge 4, and only a strictly larger edge replaces the first, so
// index 1 wins. The panel at row 8 shares no row with the others and has no neighbour.
TEST(NeighbourTest, NearestBesideInRows) {
  // P (4, 0, 4, 4); L1 and L2 both end at column 4 (the first wins); R (9, 2, 2, 4); far (0, 8).
  const Layout l = {{4, 0, 4, 4}, {2, 1, 2, 2}, {0, 0, 4, 1}, {9, 2, 2, 4}, {0, 8, 4, 4}};
  EXPECT_EQ(neighbour(l, 0, -1), 1);
  EXPECT_EQ(neighbour(l, 0, 1), 3);
  EXPECT_EQ(neighbour(l, 4, 1), -1);
  EXPECT_EQ(neighbour(l, 3, 1), -1);
  EXPECT_EQ(neighbour(l, 9, 1), -1);
}

}  // namespace
}  // namespace quillfern::model
