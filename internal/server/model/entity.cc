/*
 * Ranks states by severity and converts entities to and from text ids of the form letter:host or
 * letter:host:subkey. Building an id escapes the subkey and parsing reverses that, with one kind
 * table serving both directions. Parse failures come back as errors carrying the quoted id, except
 * through EntitySubkey, which turns them into an empty string.
 */
#include "internal/server/model/entity.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/platform/text/text.h"

namespace quillfern::model {
namespace {

struct Rank {
  std::string_view state;
  int rank;
};
// Lower is more severe. "up" and "ok" share 7, so neither sorts ahead of the other.
constexpr std::array<Rank, 10> kRanks{{
    {"down", 0},
    {"unreachable", 1},
    {"critical", 2},
    {"warning", 3},
    {"no_data", 4},
    {"maintenance", 5},
    {"pending", 6},
    {"up", 7},
    {"ok", 7},
    {"unknown", 8},
}};
// Puts unlisted states after "unknown", the last listed one.
constexpr int kUnranked = 9;

struct Kind {
  std::string_view name;
  std::string_view letter;
};
constexpr std::array<Kind, 4> kKinds{{
    {kKindHost, "h"},
    {kKindVolume, "v"},
    {kKindInterface, "i"},
    {kKindCertificate, "c"},
}};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int SeverityRank(std::string_view state) {
  for (const Rank& r : kRanks) {
    if (r.state == state) return r.rank;
  }
  return kUnranked;
}

// A kind not in the table gets "?", which ParseEntityID rejects. A volume on host 12 with subkey
// "C:" becomes "v:12:C%3A".
std::string EntityID(std::string_view kind, int64_t host_id, std::string_view subkey) {
  std::string_view letter = "?";
  for (const Kind& k : kKinds) {
    if (k.name == kind) letter = k.letter;
  }
  if (subkey.empty()) return fmt::format("{}:{}", letter, host_id);
  return fmt::format("{}:{}:{}", letter, host_id, escapeSubkey(subkey));
}

Result<Entity> ParseEntityID(std::string_view id) {
  const std::string context = "entity id " + Quote(id);
  size_t first = id.find(':');
  if (first == std::string_view::npos) return Fail(context + ": expected at least kind:host");
  std::string_view letter = id.substr(0, first);
  std::string_view rest = id.substr(first + 1);
  size_t second = rest.find(':');
  // Without a second colon, second is npos and substr takes the whole rest as the host.
  std::string_view host = rest.substr(0, second);

  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (k.letter == letter) kind = &k;
  }
  if (kind == nullptr) return Fail(fmt::format("{}: unknown kind {}", context, Quote(letter)));
  QF_ASSIGN_OR_RETURN(int64_t host_id, text::ParseInt64(host), context);
  Entity e{std::string(kind->name), host_id, {}};
  if (second != std::string_view::npos) {
    // Everything after the second colon is the subkey, so "i:3:a:b" yields "a:b".
    QF_ASSIGN_OR_RETURN(e.subkey, unescapeSubkey(rest.substr(second + 1)), context);
  }
  return e;
}

std::string EntitySubkey(std::string_view id) {
  Result<Entity> e = ParseEntityID(id);
  return e ? std::move(e->subkey) : std::string();
}

// The percent sign must be escaped too, or a subkey that already contains "%3A" would come back as
// a colon.
std::string escapeSubkey(std::string_view subkey) {
  std::string out;
  out.reserve(subkey.size());
  for (char c : subkey) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> unescapeSubkey(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    // i is below size, so the subtraction cannot wrap. "ab%3" has two characters left at 2 and
    // fails.
    if (escaped.size() - i < 3) return Fail(fmt::format("truncated escape at {}", i));
    int hi = hexValue(escaped[i + 1]);
    int lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return Fail("bad escape " + Quote(escaped.substr(i, 3)));
    // For "%3A" this is 3 * 16 + 10 = 58, the colon. The loop's own step then skips the third
    // character.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace quillfern::model
