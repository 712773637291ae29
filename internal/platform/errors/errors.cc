#include "internal/platform/errors/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillfern {

Error Error::Wrap(std::string_view context) && {
  if (!context.empty()) {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    text_ = std::move(t);
  }
  return std::move(*this);
}

Error Error::Wrap(std::string_view context) const& { return Error(*this).Wrap(context); }

bool Error::Is(const Sentinel& s) const {
  return std::find(sentinels_.begin(), sentinels_.end(), &s) != sentinels_.end();
}

Error Error::Mark(const Sentinel& s) && {
  sentinels_.push_back(&s);
  return std::move(*this);
}

Error SysError(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e(std::move(text));
  switch (errnum) {
    case ENOENT:
      return std::move(e).Mark(kNotExist);
    case EEXIST:
      return std::move(e).Mark(kExist);
    case EACCES:
    case EPERM:
      return std::move(e).Mark(kPermission);
    default:
      return e;
  }
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (at least one byte left), or 0
// when it is not one: a stray continuation byte, a cut-off or overlong sequence, a surrogate or
// a code point beyond U+10FFFF.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A well-formed sequence is kept; every byte that is not part of one is escaped, so the
      // quoted text is always valid UTF-8.
      if (const size_t n = utf8Length(s.substr(i)); n > 0) {
        out.append(s.substr(i, n));
        i += n - 1;
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quillfern
