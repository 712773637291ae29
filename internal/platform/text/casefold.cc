// Simple Unicode case folding of UTF-8 text over the generated table.
#include <algorithm>

#include "internal/platform/text/casefold_table.h"
#include "internal/platform/text/text.h"

namespace quillfern::text {
namespace {

char32_t foldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const std::span<const internal::FoldPair> folds = internal::SimpleFolds();
  const auto it = std::ranges::lower_bound(folds, c, {}, &internal::FoldPair::from);
  return it != folds.end() && it->from == c ? it->to : c;
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    const size_t n = DecodeRune(s, &c);
    if (n == 0) {
      out += s.front();  // not UTF-8: kept as it is
      s.remove_prefix(1);
      continue;
    }
    AppendRune(out, foldRune(c));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace quillfern::text
