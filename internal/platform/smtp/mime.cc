/*
 * Builds two header values, text in Q encoding and a UTC date. QEncodeHeader walks the text one
 * UTF-8 sequence at a time, counts the encoded length against the room in a word, and lets appendQ
 * write the bytes. Nothing is kept between calls.
 */
#include "internal/platform/smtp/mime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/platform/text/text.h"

namespace quillfern::smtp {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
// 75 characters less 10 for the opening and 2 for the end leave 63 for content.
constexpr size_t kMaxWordContent = kMaxEncodedWord - kWordStart.size() - kWordEnd.size();

// Bytes that Q encoding writes as they are (a blank becomes "_").
bool plainQ(unsigned char b) { return b > ' ' && b <= '~' && b != '=' && b != '?' && b != '_'; }

void appendQ(std::string& out, std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (plainQ(b)) {
      out += c;
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
}

}  // namespace

std::string QEncodeHeader(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= ' ' && b <= '~') || b == '\t';
  });
  // Empty text returns here too. CR and LF are not plain, so a line break is encoded.
  if (plain) return std::string(text);
  std::string out(kWordStart);
  size_t used = 0;  // encoded characters in the current word
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    size_t encoded = 1;
    if (b != ' ' && !plainQ(b)) {
      char32_t cp;
      // The max keeps n at 1 or more, so the loop always advances. Each byte takes three
      // characters: an em dash, E2 80 94, counts 9.
      n = std::max<size_t>(1, text::DecodeRune(text.substr(i), &cp));
      encoded = 3 * n;
    }
    // Tested before appending, so a sequence moves whole to the next word. Decoders drop the blank
    // between words, which is why the text's own blanks travel as "_".
    if (used + encoded > kMaxWordContent) {
      out += kWordEnd;
      out += ' ';
      out += kWordStart;
      used = 0;
    }
    appendQ(out, text.substr(i, n));
    used += encoded;
    i += n;
  }
  out += kWordEnd;
  return out;
}

std::string Date(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so times before 1970 keep a time of day from 00:00:00 to
  // 23:59:59.
  const sys_seconds s = floor<seconds>(t);
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(s - day);
  // c_encoding counts from Sunday as 0, as kDays does; months count from 1, hence the subtraction.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000",
                     kDays.at(weekday(day).c_encoding()), static_cast<unsigned>(ymd.day()),
                     kMonths.at(static_cast<unsigned>(ymd.month()) - 1),
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

}  // namespace quillfern::smtp
