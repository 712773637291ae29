// Decimal integers, floating-point numbers and durations as text.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "internal/platform/text/text.h"

namespace quillfern::text {
namespace {

// The reason s is not a decimal int64, or nullptr on success.
const Sentinel* parseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // from_chars takes a "-" itself but no "+"; a sign followed by another sign is refused here.
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && s[0] == '+')) {
    return &kInvalidSyntax;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (end != digits.data() + digits.size()) return &kInvalidSyntax;
  if (ec == std::errc::result_out_of_range) return &kOutOfRange;
  if (ec != std::errc()) return &kInvalidSyntax;
  return nullptr;
}

// "." and the digits of frac (prec digits wide) without trailing zeros; empty for 0.
std::string fraction(uint64_t frac, int prec) {
  if (frac == 0) return {};
  std::string digits = fmt::format("{:0{}d}", frac, prec);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// u / 10^prec with its fraction, for the units below a second.
std::string scaled(uint64_t u, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  return std::to_string(u / pow) + fraction(u % pow, prec);
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (const Sentinel* why = parseInt64(s, v)) {
    return Fail(Error(*why, fmt::format("parsing {}: {}", Quote(s), why->text)));
  }
  return v;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back as d, from the scientific form ("-3.221225472e+09").
  std::array<char, 64> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double
  const std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  const size_t e = sci.find('e');
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string out = d < 0 ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    return out + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  if (exp < 0) return out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  const size_t point = static_cast<size_t>(exp) + 1;  // digits before the decimal point
  if (point >= digits.size()) return out.append(digits).append(point - digits.size(), '0');
  return out.append(digits, 0, point).append(".").append(digits, point);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = scaled(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = scaled(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000;
    out = std::to_string(secs % 60) + fraction(u % 1'000'000'000, 9) + "s";
    if (uint64_t mins = secs / 60; mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (uint64_t hours = mins / 60; hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace quillfern::text
