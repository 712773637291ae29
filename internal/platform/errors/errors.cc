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

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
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
