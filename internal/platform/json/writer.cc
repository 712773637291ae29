#include "internal/platform/json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/platform/text/text.h"

namespace quillfern::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Handles one byte at or above 0x80 at the start of s: appends it (or its replacement) and
// returns the number of bytes consumed.
size_t appendNonASCII(std::string& out, std::string_view s) {
  char32_t cp;
  size_t n = text::DecodeRune(s, &cp);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  // Line and paragraph separators are valid JSON but end a line in JavaScript source.
  if (cp == 0x2028 || cp == 0x2029) {
    appendUnicodeEscape(out, cp);
  } else {
    out.append(s.substr(0, n));
  }
  return n;
}

bool isHTMLSpecial(char c) { return c == '<' || c == '>' || c == '&'; }

// Copies a string token of valid JSON (opening quote at s[0]) and returns its length.
size_t copyStringToken(std::string& out, std::string_view s, bool html_safe) {
  out.push_back('"');
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out.push_back('"');
      return i + 1;
    }
    if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      i += appendNonASCII(out, s.substr(i));
    } else if (html_safe && isHTMLSpecial(c)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return i;
}

// Appends what write(at) puts at `at` (at most max bytes; it returns the end of what it wrote)
// straight into out, growing out geometrically.
template <class F>
void appendInPlace(std::string& out, size_t max, F&& write) {
  const size_t used = out.size();
  if (out.capacity() - used < max) out.reserve(std::max(out.capacity() * 2, used + max));
  out.resize_and_overwrite(
      used + max, [&](char* p, size_t) { return static_cast<size_t>(write(p + used) - p); });
}

// "00" to "99".
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();
// The two digits of v < 100.
const char* twoDigits(uint32_t v) { return &kTwoDigits[size_t{2} * v]; }

// The shortest digits that read back as v (1e-6 <= |v| < 2^53) in plain decimal form at `at`,
// which has room for 64 bytes; returns the end. The digits come from fmt's shortest-digit
// search (the same digits as std::to_chars', at a fraction of its cost); the point and zeros
// are placed here. Copies are of fixed sizes past what counts, into the room there is.
char* appendShortestFixed(char* at, double v) {
  if (v < 0) *at++ = '-';
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  // The significand's digits (at most 17), ending at the middle of buf.
  std::array<char, 48> buf{};
  char* const end = buf.data() + 24;
  char* first = end;
  uint64_t sig = dec.significand;
  // The last eight digits of a long significand as four independent pairs, then the rest.
  if (sig >= 100'000'000) {
    const auto low = static_cast<uint32_t>(sig % 100'000'000);
    sig /= 100'000'000;
    const uint32_t high4 = low / 10'000;
    const uint32_t low4 = low % 10'000;
    first -= 8;
    std::memcpy(first, twoDigits(high4 / 100), 2);
    std::memcpy(first + 2, twoDigits(high4 % 100), 2);
    std::memcpy(first + 4, twoDigits(low4 / 100), 2);
    std::memcpy(first + 6, twoDigits(low4 % 100), 2);
  }
  auto rest = static_cast<uint32_t>(sig);  // below 10^9: at most 17 digits in all
  for (; rest >= 100; rest /= 100) {
    first -= 2;
    std::memcpy(first, twoDigits(rest % 100), 2);
  }
  if (rest >= 10) {
    first -= 2;
    std::memcpy(first, twoDigits(rest), 2);
  } else {
    *--first = static_cast<char>('0' + rest);
  }
  const int n = static_cast<int>(end - first);
  const int point = n + dec.exponent;  // digits before the decimal point
  if (dec.exponent >= 0) {
    // At most 16 digits in all below 2^53.
    std::memcpy(at, first, 24);
    std::memset(at + n, '0', 16);
    return at + point;
  }
  if (point > 0) {
    std::memcpy(at, first, 24);
    at[point] = '.';
    std::memcpy(at + point + 1, first + point, 24);
    return at + n + 1;
  }
  // From 1e-6 on at most five zeros follow the point.
  *at++ = '0';
  *at++ = '.';
  std::memset(at, '0', 8);
  std::memcpy(at - point, first, 24);
  return at - point + n;
}

// The forms of a double written in place, at most 64 bytes: ±0, and the plain decimals from
// 1e-6 to below 2^53 (the common case of every answer). Every other value takes AppendDouble's
// longer road.
bool commonDouble(double v) {
  const double a = std::fabs(v);
  return a == 0 || (a >= 1e-6 && a < 0x1p53);
}
char* appendCommonDouble(char* at, double v) {
  if (v != 0) return appendShortestFixed(at, v);
  if (std::signbit(v)) *at++ = '-';
  *at++ = '0';
  return at;
}

// v in decimal at `at`, which has room for 24 bytes (every 64-bit integer); returns the end.
template <class T>
char* writeInteger(char* at, T v) {
  return std::to_chars(at, at + 24, v).ptr;
}

template <class T>
void appendInteger(std::string& out, T v) {
  appendInPlace(out, 24, [v](char* at) { return writeInteger(at, v); });
}

// The bytes that end a run of plain copying in a string: 1 always (control characters, quote,
// backslash, every byte of a multi-byte character), 2 when writing HTML-safe ("<", ">", "&").
constexpr std::array<uint8_t, 256> kStops = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) t[c] = 1;
    if (c == '<' || c == '>' || c == '&') t[c] = 2;
  }
  return t;
}();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the run at the start of s that needs no escaping.
size_t plainRun(std::string_view s, uint8_t stops) {
  size_t j = 0;
  while (j < s.size() && (kStops[static_cast<unsigned char>(s[j])] & stops) == 0) ++j;
  return j;
}

// s between quotes at `at`, as it is (it needs no escaping); returns the end.
char* writeQuotedPlain(char* at, std::string_view s) {
  *at++ = '"';
  at = std::copy(s.begin(), s.end(), at);
  *at++ = '"';
  return at;
}

// The comma when one is due, the quoted key (it needs no escaping) and the colon at `at`.
char* writeKeyPrefix(char* at, bool comma, std::string_view key) {
  if (comma) *at++ = ',';
  at = writeQuotedPlain(at, key);
  *at++ = ':';
  return at;
}

// Appends s as a JSON string literal (AppendString's rules) followed by after.
void appendQuoted(std::string& out, std::string_view s, bool html_safe, std::string_view after) {
  const uint8_t stops = html_safe ? 3 : 1;
  // Most texts (every key) need no escaping: quotes, text and what follows in one copy.
  if (plainRun(s, stops) == s.size()) {
    appendInPlace(out, s.size() + 2 + after.size(), [&](char* at) {
      return std::copy(after.begin(), after.end(), writeQuotedPlain(at, s));
    });
    return;
  }
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t j = i + plainRun(s.substr(i), stops);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonASCII(out, s.substr(i));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        appendUnicodeEscape(out, c);
        break;
    }
    ++i;
  }
  out.push_back('"');
  out.append(after);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_safe) {
  appendQuoted(out, s, html_safe, "");
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Below 2^53 every whole number is exact, so the shortest fixed form that reads back as v has
  // the shortest digits of the scientific form below with the point in its place: the same
  // text, written in one step. 64 bytes hold every such value (at most a sign, 17 digits, a
  // point and 6 zeros).
  if (commonDouble(v)) {
    appendInPlace(out, 64, [v](char* at) { return appendCommonDouble(at, v); });
    return;
  }
  const double a = std::fabs(v);
  std::array<char, 64> buf;
  // The shortest digits that read back as v, from the scientific form ("-1.2345e+20").
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every double
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // The digits end at `end`; buf holds no terminating zero, so atoi would read past them.
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form with a sign and no leading zero in the exponent: 1e+21, 1.5e-7.
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exp < 0 ? "e-" : "e+").append(std::to_string(exp < 0 ? -exp : exp));
    return;
  }
  // Plain decimal from 2^53 on: the shortest digits padded with zeros where the exponent asks
  // for them (1.2345678901234568e+20 is 123456789012345680000, not the exact binary value).
  if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1)
        .append(".")
        .append(digits, static_cast<size_t>(exp) + 1);
  }
}

void AppendDouble6(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 32> buf;
  // The general form with a precision is printf's %g, without the locale's decimal point.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, 6);
  (void)ec;
  out.append(buf.data(), end);
}

Writer::Writer(std::string& out, WriterOptions opts) : out_(out), opts_(opts) {}

Status Writer::status() const {
  if (err_) return Fail(*err_);
  return {};
}

void Writer::fail(std::string text) {
  if (!err_) err_.emplace("json writer: " + std::move(text));
}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(opts_.indent), ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    if (wrote_top_) fail("a second value after the top-level value");
    wrote_top_ = true;
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    fail("value written where an object key is due");
    // Keep the output parseable: give the value a key of its own.
    Key("");
    after_key_ = false;
    return;
  }
  if (top.count++ > 0) out_.push_back(',');
  if (opts_.indent > 0) newline(stack_.size());
}

void Writer::beginContainer(bool object, char open) {
  beforeValue();
  out_.push_back(open);
  stack_.push_back({object, 0});
}

void Writer::endContainer(bool object, char close) {
  if (stack_.empty() || stack_.back().object != object) {
    fail(object ? "EndObject without an open object" : "EndArray without an open array");
    return;
  }
  if (after_key_) {
    fail("object closed after a key without a value");
    out_ += "null";
    after_key_ = false;
  }
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (opts_.indent > 0 && !empty) newline(stack_.size());
  out_.push_back(close);
}

Writer& Writer::BeginObject() {
  beginContainer(true, '{');
  return *this;
}
Writer& Writer::EndObject() {
  endContainer(true, '}');
  return *this;
}
Writer& Writer::BeginArray() {
  beginContainer(false, '[');
  return *this;
}
Writer& Writer::EndArray() {
  endContainer(false, ']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    fail("key written outside an object or twice");
    return *this;
  }
  Level& top = stack_.back();
  const bool comma = top.count++ > 0;
  after_key_ = true;
  // Compact output and a key that needs no escaping (every key the server writes): the comma,
  // the quoted key and the colon in one step.
  if (plainKey(key)) {
    appendInPlace(out_, key.size() + 4, [&](char* at) { return writeKeyPrefix(at, comma, key); });
    return *this;
  }
  if (comma) out_.push_back(',');
  if (opts_.indent > 0) newline(stack_.size());
  appendQuoted(out_, key, opts_.html_safe, opts_.indent > 0 ? ": " : ":");
  return *this;
}

bool Writer::plainKey(std::string_view key) const {
  return opts_.indent == 0 && plainRun(key, opts_.html_safe ? 3 : 1) == key.size();
}

template <class F>
bool Writer::appendMember(std::string_view key, size_t extra, F&& value) {
  if (stack_.empty() || !stack_.back().object || after_key_ || !plainKey(key)) return false;
  const bool comma = stack_.back().count++ > 0;
  appendInPlace(out_, key.size() + 4 + extra,
                [&](char* at) { return value(writeKeyPrefix(at, comma, key)); });
  return true;
}

Writer& Writer::IntMember(std::string_view key, int64_t v) {
  if (!appendMember(key, 24, [v](char* at) { return writeInteger(at, v); })) {
    Key(key).Int(v);
  }
  return *this;
}

Writer& Writer::DoubleMember(std::string_view key, double v) {
  if (!commonDouble(v) ||
      !appendMember(key, 64, [v](char* at) { return appendCommonDouble(at, v); })) {
    Key(key).Double(v);
  }
  return *this;
}

Writer& Writer::StringMember(std::string_view key, std::string_view v) {
  // A text that needs no escaping goes in place, quotes and all.
  const bool plain = plainRun(v, opts_.html_safe ? 3 : 1) == v.size();
  if (!plain ||
      !appendMember(key, v.size() + 2, [v](char* at) { return writeQuotedPlain(at, v); })) {
    Key(key).String(v);
  }
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, opts_.html_safe);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Double6(double v) {
  beforeValue();
  AppendDouble6(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  // Check that the text is one JSON value before copying any of it.
  bool valid = false;
  try {
    unsigned char scratch[4096];
    boost::json::monotonic_resource mr(scratch, sizeof scratch);
    boost::json::parse_options po;
    po.max_depth = 512;
    po.allow_invalid_utf8 = true;  // repaired below, as String does
    boost::system::error_code ec;
    (void)boost::json::parse(boost::json::string_view(json.data(), json.size()), ec, &mr, po);
    valid = !ec;
  } catch (...) {
    valid = false;
  }
  if (!valid) {
    fail("Raw given text that is not one JSON value");
    out_ += "null";
    return *this;
  }

  // Write the value again token by token: structure and strings re-emitted, literals copied.
  const bool indent = opts_.indent > 0;
  size_t depth = stack_.size();
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      i += copyStringToken(out_, json.substr(i), opts_.html_safe);
    } else if (c == '{' || c == '[') {
      out_.push_back(c);
      ++i;
      size_t j = i;
      while (j < json.size() && isSpace(json[j])) ++j;
      if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
        out_.push_back(json[j]);
        i = j + 1;
      } else {
        ++depth;
        if (indent) newline(depth);
      }
    } else if (c == '}' || c == ']') {
      --depth;
      if (indent) newline(depth);
      out_.push_back(c);
      ++i;
    } else if (c == ',') {
      out_.push_back(',');
      if (indent) newline(depth);
      ++i;
    } else if (c == ':') {
      out_.push_back(':');
      if (indent) out_.push_back(' ');
      ++i;
    } else {
      out_.push_back(c);
      ++i;
    }
  }
  return *this;
}

}  // namespace quillfern::json
