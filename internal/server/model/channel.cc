// The channel settings' readers, the route kinds with their descriptions, validation and JSON
// form, and the delivery record's JSON form.
#include "internal/server/model/channel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <limits>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"

namespace quillfern::model {

// The map's transparent comparator lets find take the view directly, without building a string for
// the key.
std::string ChannelConfig::Str(std::string_view key) const {
  auto it = find(key);
  return it == end() ? std::string() : it->second;
}

int64_t ChannelConfig::Int(std::string_view key, int64_t def) const {
  auto it = find(key);
  if (it == end()) return def;
  std::string_view s = it->second;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Also catches an empty or blank value and a lone sign. Digits are required only at the start:
  // "30s" gives 30, "s30" gives def.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
  // Accumulate as a negative number so that the 64-bit minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    // Tests for overflow before it happens. The division rounds toward zero, which makes the bound
    // exact: with v at -922337203685477580, a next digit 8 lands on the minimum and 9 returns def.
    if (v < (kMin + d) / 10) return def;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
    if (v == kMin) return def;
    return -v;
  }
  return v;
}

bool ChannelConfig::Bool(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return false;
  const std::string& v = it->second;
  // Case and blanks count: "True" and " on" are false.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

namespace {

// Feeds MatcherKinds and the list in the unknown-matcher error. Describe and ValidateRoute compare
// kinds on their own, so a new kind has to be added there too.
constexpr std::array<std::string_view, 6> kMatcherKinds = {"all",  "host",     "tag",
                                                           "rule", "severity", "host_group"};

}  // namespace

std::string Route::Describe() const {
  if (kind == "all") return "everything";
  if (kind == "host") return "host is " + value;
  if (kind == "tag") return "host is tagged " + value;
  if (kind == "rule") return "rule is " + value;
  if (kind == "severity") return "severity is " + value;
  if (kind == "host_group") return "host group is " + value;
  return kind + " " + value;
}

std::span<const std::string_view> MatcherKinds() { return kMatcherKinds; }

Status ValidateRoute(const Route& r) {
  if (r.kind == "all") return {};
  if (r.kind == "host" || r.kind == "tag" || r.kind == "rule" || r.kind == "host_group") {
    // Trimming serves the test only; the route keeps its value with any blanks around it.
    if (text::TrimSpace(r.value).empty())
      return Fail(fmt::format("a {} route needs a value", r.kind));
    return {};
  }
  if (r.kind == "severity") {
    // Compared untrimmed, so " critical" is refused.
    if (r.value == "warning" || r.value == "critical" || r.value == "ok") return {};
    return Fail(fmt::format("severity must be {}, {} or {}", "warning", "critical", "ok"));
  }
  return Fail(
      fmt::format("unknown matcher {} (known: {})", Quote(r.kind), fmt::join(kMatcherKinds, ", ")));
}

void WriteJSON(json::Writer& w, const Route& r) {
  w.BeginObject();
  if (r.id != 0) w.Key("id").Int(r.id);
  w.Key("kind").String(r.kind);
  w.Key("value").String(r.value);
  w.EndObject();
}

// Reads without validating; ValidateRoute is a separate step. If a later key fails, the earlier
// ones have already replaced r's values.
Status Decode(const boost::json::value& v, Route& r) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "id", r.id));
  QF_TRY(json::ReadField(*o, "kind", r.kind));
  return json::ReadField(*o, "value", r.value);
}

void WriteJSON(json::Writer& w, const Delivery& d) {
  // Takes 64-bit optionals; response_code, an optional int, converts on the call and stays absent
  // if it was absent.
  const auto optional = [&w](std::string_view key, const std::optional<int64_t>& v) {
    if (v) w.Key(key).Int(*v);
  };
  w.BeginObject();
  w.Key("id").Int(d.id);
  optional("instance_id", d.instance_id);
  optional("episode_id", d.episode_id);
  optional("channel_id", d.channel_id);
  w.Key("channel_name").String(d.channel_name);
  w.Key("kind").String(d.kind);
  w.Key("ts").Int(d.ts);
  w.Key("status").String(d.status);
  w.Key("attempt").Int(d.attempt);
  w.NonEmptyMember("error", d.error);
  optional("response_code", d.response_code);
  optional("duration_ms", d.duration_ms);
  w.EndObject();
}

}  // namespace quillfern::model
