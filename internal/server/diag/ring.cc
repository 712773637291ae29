/*
 * Keeps the latest log lines in a fixed circle of slots. Write cuts text into lines and overwrites
 * the oldest, and Lines copies them out in order under the same lock. Since works on such a copy
 * and reads the stamps back with stampOf to drop what is too old.
 */
#include "internal/server/diag/ring.h"

#include <ctime>
#include <optional>

namespace quillfern::diag {
namespace {

// The time of a line's leading "YYYY/MM/DD HH:MM:SS" stamp in the local zone, if it has one.
std::optional<std::chrono::system_clock::time_point> stampOf(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A d in the shape accepts any digit; every other character must match itself.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (line[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Lets mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  // Kept because mktime rewrites tm: 31 April (month 3) comes back as 1 May (month 4).
  const int mon = tm.tm_mon, mday = tm.tm_mday;
  if (mon < 0 || mon > 11 || mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  std::time_t t = std::mktime(&tm);
  // mktime carries an impossible day (31 April) into the next month; such a stamp is not one.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mon != mon || tm.tm_mday != mday) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

Ring::Ring() : lines_(kRingLines) {}

size_t Ring::Write(std::string_view p) {
  std::string_view rest = p;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (piece.empty()) continue;
    // Taken for each line, not for the whole text.
    std::lock_guard lock(mu_);
    lines_[next_].assign(piece);
    // next_ is the slot to write next; once the ring has wrapped, it is also the oldest line.
    if (++next_ == kRingLines) {
      next_ = 0;
      full_ = true;
    }
  }
  return p.size();
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) {
    out.reserve(kRingLines);
    // Oldest first: with next_ at 2, slots 2 to the end come before 0 and 1.
    out.insert(out.end(), lines_.begin() + static_cast<std::ptrdiff_t>(next_), lines_.end());
  }
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

std::vector<std::string> Ring::Since(std::chrono::system_clock::time_point t) const {
  std::vector<std::string> lines = Lines();
  size_t first = 0;
  while (first < lines.size()) {
    std::optional<std::chrono::system_clock::time_point> stamp = stampOf(lines[first]);
    // Only leading lines are dropped. The scan stops at the first line without a stamp or not
    // older than t, and everything from there on is kept.
    if (!stamp || *stamp >= t) break;
    ++first;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

Ring& LogRing() {
  // Leaked on purpose: threads may still log while static objects are destroyed at exit.
  static Ring* ring = new Ring;
  return *ring;
}

}  // namespace quillfern::diag
