// The dashboard grid: 12 columns, rows of 30 pixels, and the layout engine that every save runs
// (Pack), the placement of a new panel (Place) and the editor's form-driven moves (Nudge, Slide,
// Resize). static/gridlayout.js carries the same rules for the browser; the two must agree unit
// for unit, or a panel dragged, saved and reloaded would land elsewhere.
//
// A layout is the list of the panels' grids in the dashboard's panel order. Every operation
// keeps the list order and changes coordinates only, in place. A packed layout is clamped
// (1 <= w <= 12, x >= 0, x + w <= 12, y >= 0, h >= 1), has no two colliding panels, and every
// panel rests on the lowest bottom of the panels above it that share a column (or on row 0).
// The operations hold no state; a caller that shares a list between threads must not run two
// of them on it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfern::model {

inline constexpr int64_t kGridColumns = 12;
inline constexpr int64_t kGridRowPixels = 30;

// A panel's place: first column and row (from 0 at the top left), width and height in grid
// units. JSON "gridPos" {"x","y","w","h"}.
struct Grid {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;

  int64_t right() const { return x + w; }
  int64_t bottom() const { return y + h; }
  bool operator==(const Grid&) const = default;
};

// Touching edges do not overlap.
bool overlapsColumns(const Grid& a, const Grid& b);
bool overlapsRows(const Grid& a, const Grid& b);
bool collides(const Grid& a, const Grid& b);

// g held inside the grid: width to 1..12, height to at least 1, x to 0..12-w, y to at least 0.
Grid clampGrid(Grid g);

// Clamps every grid and drops the panels in reading order (y, then x, then list order) onto
// the ones already dropped that share a column. Packing a packed layout changes nothing.
void Pack(std::vector<Grid>& grids);

// The grid for a new panel of size w x h (clamped) beside the existing layout: the first
// free spot of the rows 0, every panel's y and every panel's bottom, left to right. Always
// finds one; the existing layout is not changed.
Grid Place(const std::vector<Grid>& existing, int64_t w, int64_t h);

// Moves panel index one row up (dir < 0) or down (dir > 0) in reading order, then packs. An
// index outside the list or dir 0 leaves the layout exactly as it was, unpacked.
void Nudge(std::vector<Grid>& grids, ptrdiff_t index, int dir);

// Swaps panel index with its sideways neighbour in direction dir (-1 left, +1 right), or
// shifts it one column when it has none, then packs; a gap between the two ends up to the
// right of the pair. An index outside the list or dir 0 changes nothing.
void Slide(std::vector<Grid>& grids, ptrdiff_t index, int dir);

// Sets the panel's width and height where they are above 0, then packs (which narrows a width
// above 12). Minimum sizes of panel types are the save's business. An index outside the list
// changes nothing.
void Resize(std::vector<Grid>& grids, ptrdiff_t index, int64_t w, int64_t h);

// The nearest panel beside panel index among those that overlap it in rows: to the left, the
// one with the largest right edge wholly left of it; to the right, the one with the smallest x
// wholly right of it; ties go to the first in list order. -1 when there is none.
ptrdiff_t neighbour(const std::vector<Grid>& grids, ptrdiff_t index, int dir);

}  // namespace quillfern::model
