// The notification channel records: a channel's settings, its routes, one stored channel with
// its settings opened (the delivery engine works on copies of it), and one delivery record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace boost::json {
class value;
}
namespace quillfern::json {
class Writer;
}

namespace quillfern::model {

// A channel's settings: key to text, whatever the field's kind.
class ChannelConfig : public std::map<std::string, std::string, std::less<>> {
 public:
  using std::map<std::string, std::string, std::less<>>::map;

  // The value, or "" when the key is absent.
  std::string Str(std::string_view key) const;
  // The leading decimal integer of the value (blanks skipped, optional sign, what follows the
  // digits ignored); def when absent, empty, not a number or out of the 64-bit range.
  int64_t Int(std::string_view key, int64_t def) const;
  // True exactly for "1", "on", "yes" and "true".
  bool Bool(std::string_view key) const;
};

// One matcher of a channel: kind "all", "host", "tag", "rule", "severity" or "host_group".
struct Route {
  int64_t id = 0;
  std::string kind;
  std::string value;
  int ord = 0;  // place in its channel's list
  bool operator==(const Route&) const = default;

  // "everything", "host is web-*", "host is tagged prod", ...; a kind nobody knows as the kind,
  // a blank and the value.
  std::string Describe() const;
};

// The route kinds in the order the pages offer them: all, host, tag, rule, severity, host_group.
std::span<const std::string_view> MatcherKinds();

// Whether a route can be stored: "all" takes any value; host, tag, rule and host_group need a
// value that is not blank ("a %s route needs a value"); severity exactly "warning", "critical"
// or "ok"; any other kind fails with "unknown matcher %q (known: ...)". Here rather than with the
// delivery engine so that the channel store can validate routes before it stores them.
Status ValidateRoute(const Route& r);

// The route's JSON form: {"id","kind","value"}, id left out when 0; ord is not part of it.
void WriteJSON(json::Writer& w, const Route& r);
// Reads that form onto r: keys present replace, absent keys keep r's values, others are ignored.
Status Decode(const boost::json::value& v, Route& r);

// One notification_channel row with its settings opened: the plain settings with the opened
// secret ones merged in (held in memory only). A channel whose stored settings cannot be used
// says why in config_error and is not usable. The delivery engine takes usable channels with
// their routes read; holders keep copies, so a job carries the channel as it was when
// dispatched.
struct Channel {
  int64_t id = 0;
  std::string name;
  std::string type;  // the channel type's key
  bool enabled = true;
  std::string min_severity;  // the severity floor: "warning", "critical" or "ok"
  ChannelConfig config;      // secrets opened
  std::string config_error;
  std::string subject_template;  // blank: the default subject
  std::string body_template;     // blank: the default body
  std::vector<Route> routes;     // the row reads leave it empty
  std::string last_status;
  std::string last_error;
  std::optional<int64_t> last_sent_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  // Enabled and its configuration readable.
  bool Usable() const { return enabled && config_error.empty(); }
};

// One notification_log row.
struct Delivery {
  int64_t id = 0;
  std::optional<int64_t> instance_id;
  std::optional<int64_t> episode_id;
  std::optional<int64_t> channel_id;
  std::string channel_name;
  std::string kind;
  int64_t ts = 0;  // Unix ms; 0 when logging means now
  std::string status;
  int attempt = 0;
  std::string error;
  std::optional<int> response_code;
  std::optional<int64_t> duration_ms;
};

// The delivery record's JSON form: id, instance_id, episode_id, channel_id, channel_name, kind,
// ts, status, attempt, error, response_code, duration_ms in that order; the optional ones left
// out when absent, error when empty.
void WriteJSON(json::Writer& w, const Delivery& d);

}  // namespace quillfern::model
