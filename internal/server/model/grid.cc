// The grid layout engine: clamping, packing, placement and the editor's moves.
#include "internal/server/model/grid.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "internal/platform/num/saturating.h"

namespace quillfern::model {
namespace {

// Sums held at the ends of the range: a layout may carry any numbers a file sent, and its
// bottom edges must not overflow.
using num::AddSat;

int64_t bottomOf(const Grid& g) { return AddSat(g.y, g.h); }

bool validIndex(const std::vector<Grid>& grids, ptrdiff_t index) {
  return index >= 0 && static_cast<size_t>(index) < grids.size();
}

}  // namespace

bool overlapsColumns(const Grid& a, const Grid& b) { return a.x < b.right() && b.x < a.right(); }
bool overlapsRows(const Grid& a, const Grid& b) { return a.y < bottomOf(b) && b.y < bottomOf(a); }
bool collides(const Grid& a, const Grid& b) { return overlapsColumns(a, b) && overlapsRows(a, b); }

Grid clampGrid(Grid g) {
  g.w = std::clamp<int64_t>(g.w, 1, kGridColumns);
  g.h = std::max<int64_t>(g.h, 1);
  g.x = std::max<int64_t>(g.x, 0);
  if (g.x > kGridColumns - g.w) g.x = kGridColumns - g.w;
  g.y = std::max<int64_t>(g.y, 0);
  return g;
}

void Pack(std::vector<Grid>& grids) {
  for (Grid& g : grids) g = clampGrid(g);
  std::vector<size_t> order(grids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Grid& ga = grids[a];
    const Grid& gb = grids[b];
    return ga.y != gb.y ? ga.y < gb.y : ga.x < gb.x;
  });
  // Two clamped panels overlap in columns exactly when they share a column, so the lowest bottom
  // of the panels dropped so far, column by column, gives each panel its row in one pass over
  // its own columns (comparing it with every panel before it took time quadratic in their number).
  std::array<int64_t, kGridColumns> bottoms{};
  for (size_t i : order) {
    Grid& g = grids[i];
    const auto first = bottoms.begin() + g.x;
    const auto last = bottoms.begin() + g.right();
    g.y = *std::max_element(first, last);
    std::fill(first, last, bottomOf(g));
  }
}

Grid Place(const std::vector<Grid>& existing, int64_t w, int64_t h) {
  w = std::clamp<int64_t>(w, 1, kGridColumns);
  h = std::max<int64_t>(h, 1);
  std::vector<int64_t> rows = {0};
  for (const Grid& g : existing) {
    rows.push_back(g.y);
    rows.push_back(bottomOf(g));
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  int64_t last = 0;
  for (int64_t y : rows) {
    // Candidates above the grid's top (an unclamped layout) are no place for a panel.
    if (y < 0) continue;
    last = y;
    for (int64_t x = 0; x + w <= kGridColumns; ++x) {
      const Grid g{x, y, w, h};
      if (std::none_of(existing.begin(), existing.end(),
                       [&](const Grid& e) { return collides(g, e); })) {
        return g;
      }
    }
  }
  // Only a layout reaching the end of the row range gets here.
  return Grid{0, last, w, h};
}

void Nudge(std::vector<Grid>& grids, ptrdiff_t index, int dir) {
  if (!validIndex(grids, index) || dir == 0) return;
  const auto at = static_cast<size_t>(index);
  const int64_t y0 = grids[at].y;
  int64_t t = y0;
  bool found = false;
  for (size_t i = 0; i < grids.size(); ++i) {
    if (i == at) continue;
    const int64_t y = grids[i].y;
    const bool nearer = dir < 0 ? y < y0 && (!found || y > t) : y > y0 && (!found || y < t);
    if (nearer) {
      t = y;
      found = true;
    }
  }
  // Doubling leaves a free row between any two former rows for the moved panel.
  const auto spread = [](int64_t y) { return AddSat(AddSat(y, y), 2); };
  for (Grid& g : grids) g.y = spread(g.y);
  grids[at].y = AddSat(spread(t), dir);
  Pack(grids);
}

ptrdiff_t neighbour(const std::vector<Grid>& grids, ptrdiff_t index, int dir) {
  if (!validIndex(grids, index) || dir == 0) return -1;
  const Grid& g = grids[static_cast<size_t>(index)];
  ptrdiff_t best = -1;
  for (size_t i = 0; i < grids.size(); ++i) {
    if (static_cast<ptrdiff_t>(i) == index) continue;
    const Grid& o = grids[i];
    if (!overlapsRows(g, o)) continue;
    const Grid* b = best < 0 ? nullptr : &grids[static_cast<size_t>(best)];
    const bool nearer = dir < 0 ? o.right() <= g.x && (b == nullptr || o.right() > b->right())
                                : o.x >= g.right() && (b == nullptr || o.x < b->x);
    if (nearer) best = static_cast<ptrdiff_t>(i);
  }
  return best;
}

void Slide(std::vector<Grid>& grids, ptrdiff_t index, int dir) {
  if (!validIndex(grids, index) || dir == 0) return;
  Grid& g = grids[static_cast<size_t>(index)];
  const ptrdiff_t n = neighbour(grids, index, dir);
  if (n < 0) {
    g.x = AddSat(g.x, dir);
  } else if (dir < 0) {
    Grid& left = grids[static_cast<size_t>(n)];
    g.x = left.x;
    left.x = g.x + g.w;
  } else {
    Grid& right = grids[static_cast<size_t>(n)];
    const int64_t former = g.x;
    right.x = former;
    g.x = former + right.w;
  }
  Pack(grids);
}

void Resize(std::vector<Grid>& grids, ptrdiff_t index, int64_t w, int64_t h) {
  if (!validIndex(grids, index)) return;
  Grid& g = grids[static_cast<size_t>(index)];
  if (w > 0) g.w = w;
  if (h > 0) g.h = h;
  Pack(grids);
}

}  // namespace quillfern::model
