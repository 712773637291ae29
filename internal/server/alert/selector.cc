// The selector language: clauses, the glob patterns of mount points and devices, and the kept
// regular expressions.
#include "internal/server/alert/selector.h"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/text/text.h"

namespace quillfern::alert {
namespace {

// How many distinct expression texts are kept compiled. Selectors come from rules, so a
// running server meets a handful; the bound keeps texts sent to the rule preview from growing
// the table without end.
constexpr size_t kMaxKeptExpressions = 1024;

// One character of a text: its bytes (one byte when they are not valid UTF-8) and its code
// point (U+FFFD for such a byte).
struct Char {
  std::string_view bytes;
  char32_t rune = 0;
};

// The next character of s at i, advancing i.
Char nextChar(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t n = text::DecodeRune(s.substr(i), &cp);
  if (n == 0) {
    n = 1;
    cp = 0xFFFD;
  }
  Char c{s.substr(i, n), cp};
  i += n;
  return c;
}

std::vector<Char> chars(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) out.push_back(nextChar(s, i));
  return out;
}

// One element of a parsed glob pattern.
struct GlobToken {
  enum class Kind { kLiteral, kAnyChar, kAnyRun, kClass };
  Kind kind = Kind::kLiteral;
  std::string_view literal;                           // kLiteral: the character's bytes
  bool negated = false;                               // kClass: "[^...]"
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass: inclusive ranges
};

// One character of a class range, with "\" escaping the next one: nothing when the pattern
// ends, or when an unescaped "-" or "]" stands where a character is due, or when the character
// is not valid UTF-8, or when the class does not go on after it.
std::optional<char32_t> classChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
  char32_t cp = 0;
  const size_t n = text::DecodeRune(p.substr(i), &cp);
  if (n == 0) return std::nullopt;
  i += n;
  if (i >= p.size()) return std::nullopt;  // the class is never closed
  return cp;
}

// The pattern as tokens; nothing when it is malformed (an unclosed or empty class, a range
// without its end, a trailing "\").
std::optional<std::vector<GlobToken>> parseGlob(std::string_view p) {
  std::vector<GlobToken> out;
  for (size_t i = 0; i < p.size();) {
    GlobToken t;
    switch (p[i]) {
      case '*':
        ++i;
        if (!out.empty() && out.back().kind == GlobToken::Kind::kAnyRun) continue;
        t.kind = GlobToken::Kind::kAnyRun;
        break;
      case '?':
        ++i;
        t.kind = GlobToken::Kind::kAnyChar;
        break;
      case '[':
        ++i;
        t.kind = GlobToken::Kind::kClass;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        while (true) {
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          std::optional<char32_t> lo = classChar(p, i);
          if (!lo) return std::nullopt;
          std::optional<char32_t> hi = lo;
          if (p[i] == '-') {
            ++i;
            hi = classChar(p, i);
            if (!hi) return std::nullopt;
          }
          t.ranges.emplace_back(*lo, *hi);
        }
        break;
      case '\\':
        if (++i >= p.size()) return std::nullopt;
        t.literal = nextChar(p, i).bytes;
        break;
      default:
        t.literal = nextChar(p, i).bytes;
        break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool inClass(const GlobToken& t, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
  return in != t.negated;
}

// Whether the whole of s matches the shell-style pattern p; "*" and "?" never take a "/".
bool globMatch(std::string_view p, std::string_view s) {
  const std::optional<std::vector<GlobToken>> tokens = parseGlob(p);
  if (!tokens) return false;
  const std::vector<Char> in = chars(s);
  const size_t n = in.size();
  // rest[j]: whether the tokens after the current one match in[j..]; filled from the last token
  // back to the first, one row of the table at a time.
  std::vector<bool> rest(n + 1, false);
  rest[n] = true;
  std::vector<bool> here(n + 1, false);
  for (auto t = tokens->rbegin(); t != tokens->rend(); ++t) {
    here[n] = t->kind == GlobToken::Kind::kAnyRun && rest[n];
    for (size_t j = n; j-- > 0;) {
      const Char& c = in[j];
      switch (t->kind) {
        case GlobToken::Kind::kAnyRun:
          here[j] = rest[j] || (c.bytes != "/" && here[j + 1]);
          break;
        case GlobToken::Kind::kAnyChar:
          here[j] = c.bytes != "/" && rest[j + 1];
          break;
        case GlobToken::Kind::kClass:
          here[j] = inClass(*t, c.rune) && rest[j + 1];
          break;
        case GlobToken::Kind::kLiteral:
          here[j] = c.bytes == t->literal && rest[j + 1];
          break;
      }
    }
    std::swap(rest, here);
  }
  return rest[0];
}

// The expressions compiled so far, by text; a text that does not compile is kept as such too.
class ExpressionCache {
 public:
  // Whether the expression finds a match anywhere in s; false when it does not compile.
  bool Finds(std::string_view expr, std::string_view s) {
    {
      std::shared_lock lock(mu_);
      if (auto it = kept_.find(expr); it != kept_.end()) return finds(*it->second, s);
    }
    auto re = std::make_unique<RE2>(expr, options());
    const bool found = finds(*re, s);
    std::unique_lock lock(mu_);
    if (kept_.size() < kMaxKeptExpressions) kept_.try_emplace(std::string(expr), std::move(re));
    return found;
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);  // a bad expression is the rule's problem, not the log's
    return o;
  }
  static bool finds(const RE2& re, std::string_view s) {
    return re.ok() && RE2::PartialMatch(s, re);
  }

  // Looks texts up without copying them.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_mutex mu_;
  // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<const RE2>, TextHash, std::equal_to<>> kept_;
};

ExpressionCache& expressions() {
  static ExpressionCache cache;
  return cache;
}

bool clauseMatches(std::string_view clause, std::string_view subject, std::string_view device) {
  const size_t colon = clause.find(':');
  if (colon == std::string_view::npos) return clause == subject;
  const std::string_view kind = clause.substr(0, colon);
  const std::string_view arg = clause.substr(colon + 1);
  if (kind == "exact") return subject == arg;
  if (kind == "glob") return globMatch(arg, subject);
  if (kind == "regex") return expressions().Finds(arg, subject);
  if (kind == "device") return device == arg;
  if (kind == "device_glob") return globMatch(arg, device);
  return false;
}

}  // namespace

bool MatchesSelector(std::string_view selector, std::string_view subject, std::string_view device) {
  constexpr std::string_view kExclude = "exclude_";
  bool any_inclusion = false;
  bool included = false;
  std::string_view rest = text::TrimSpace(selector);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view clause = text::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (clause.empty()) continue;
    if (clause.starts_with(kExclude)) {
      if (clauseMatches(clause.substr(kExclude.size()), subject, device)) return false;
    } else {
      any_inclusion = true;
      included = included || clauseMatches(clause, subject, device);
    }
  }
  return !any_inclusion || included;
}

}  // namespace quillfern::alert
