// The simple case folding table behind FoldCase, generated at build time from the Unicode
// Character Database's CaseFolding.txt (casefold_gen.py). Not for use outside this folder.
#pragma once

#include <span>

namespace quillfern::text::internal {

// One character and the character it folds to.
struct FoldPair {
  char32_t from;
  char32_t to;
};

// Every character that simple case folding changes (statuses C and S), sorted by from.
std::span<const FoldPair> SimpleFolds();

}  // namespace quillfern::text::internal
