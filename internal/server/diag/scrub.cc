#include "internal/server/diag/scrub.h"

#include <re2/re2.h>

#include <vector>

namespace quillfern::diag {
namespace {

// scheme://user:password@
const RE2& userInfoRE() {
  static const RE2 re(R"((?i)\b([a-z][a-z0-9+.-]*://)([^/\s:@]+):([^/\s@]+)@)");
  return re;
}

// token=..., password=..., api_key=... up to "&", white space or a quote character.
const RE2& credentialRE() {
  static const RE2 re(
      R"re((?i)\b(token|key|secret|password|passwd|pwd|auth|signature|sig|credential|api[-_]?key)=[^&\s"'`]+)re");
  return re;
}

// http(s)://host/path?query
const RE2& urlPathRE() {
  static const RE2 re(R"re((?i)\b(https?://)([^/\s"'`]+)(/[^\s"'`]*))re");
  return re;
}

// Bearer / Basic followed by a token of 8 or more characters.
const RE2& authTokenRE() {
  static const RE2 re(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})");
  return re;
}

using Groups = std::vector<re2::StringPiece>;

// Every leftmost non-overlapping match of re in text replaced by fn(groups); group 0 is the
// whole match. The text before a match stays context, so "\b" sees the preceding character.
template <class Fn>
std::string replaceAll(std::string_view text, const RE2& re, Fn fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  Groups groups(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(groups);
    copied = end;
    pos = end > start ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string sv(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

bool closesSentence(char c) {
  return std::string_view(".,;:)]}>'\"").find(c) != std::string_view::npos;
}

}  // namespace

std::string Scrub(std::string_view text) {
  if (text.empty()) return {};
  std::string s =
      replaceAll(text, userInfoRE(), [](const Groups& g) { return sv(g[1]) + "[redacted]@"; });
  s = replaceAll(s, credentialRE(), [](const Groups& g) { return sv(g[1]) + "=[redacted]"; });
  s = replaceAll(s, urlPathRE(), [](const Groups& g) {
    std::string_view path(g[3].data(), g[3].size());
    // Punctuation that closes a sentence or a bracket is not part of the path.
    size_t keep = path.size();
    while (keep > 1 && closesSentence(path[keep - 1])) --keep;
    std::string out = sv(g[1]) + sv(g[2]);
    out += keep == 1 ? "/" : "/[redacted]";
    out.append(path.substr(keep));
    return out;
  });
  return replaceAll(s, authTokenRE(), [](const Groups& g) { return sv(g[1]) + " [redacted]"; });
}

std::vector<std::string> ScrubLines(std::span<const std::string> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(Scrub(line));
  return out;
}

}  // namespace quillfern::diag
