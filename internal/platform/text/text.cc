/*
 * Encodes code points, trims white space, and compares or converts ASCII case. TrimSpace steps by
 * code point through DecodeRune and IsSpace, while the ASCII functions go byte by byte, which
 * cannot split a character because multi-byte UTF-8 sequences use only bytes from 0x80 up. The
 * trim functions return views into the caller's text, which must outlive them; the case converters
 * return new strings.
 */
#include "internal/platform/text/text.h"

namespace quillfern::text {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void AppendRune(std::string& out, char32_t c) {
  // Replacing these values first leaves only encodable ones for the branches below; 0xD800 comes
  // out as EF BF BD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example, 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading run.
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = DecodeRune(s, &c);
    if (n == 0 || !IsSpace(c)) break;
    s.remove_prefix(n);
  }
  // Trailing run: walk forward, remembering where the last non-space ended.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = DecodeRune(s.substr(i), &c);
    if (n == 0) {
      // An invalid byte counts as text, so end moves past it: "\xFF " stops at end 1 and loses
      // only the space.
      end = ++i;
      continue;
    }
    i += n;
    if (!IsSpace(c)) end = i;
  }
  return s.substr(0, end);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding maps one byte to one byte, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quillfern::text
