// Header forms of Internet mail: RFC 2047 encoded words for text outside printable ASCII, and
// the RFC 5322 date. Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillfern::smtp {

// The longest encoded word RFC 2047 allows.
inline constexpr size_t kMaxEncodedWord = 75;

// text unchanged when every byte is printable ASCII or the tab; otherwise Q-encoded words with
// the charset "utf-8" ("=?utf-8?q?caf=C3=A9?="), each at most kMaxEncodedWord characters,
// separated by single blanks on one line. A word never splits a UTF-8 sequence; a byte that is
// not valid UTF-8 travels as it is, encoded.
std::string QEncodeHeader(std::string_view text);

// t in UTC as RFC 5322 dates: "Mon, 17 Aug 2026 20:53:20 +0000" (English names, the day of the
// month in two digits).
std::string Date(std::chrono::system_clock::time_point t);

}  // namespace quillfern::smtp
