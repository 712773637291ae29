// The notification message that travels through the delivery engine, its JSON form (the body of
// the generic webhook), the severity rank the engine compares severities with, and the default
// subject and plain-text body a message carries unless a channel's own template replaces them.
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::notify {

inline constexpr std::string_view kKindProblem = "problem";
inline constexpr std::string_view kKindRecovery = "recovery";
inline constexpr std::string_view kKindTest = "test";

// One outgoing notification, passed by value: an operation that changes a message returns a
// changed copy.
struct Message {
  std::string kind;      // "problem", "recovery" or "test"
  std::string severity;  // "warning", "critical" or "ok"
  std::string subject;   // one-line summary; empty until rendered
  std::string body;      // plain-text body; empty until rendered
  std::string hostname;
  std::string rule_name;
  std::string entity_label;  // mount, interface or other sub-entity
  std::string metric;
  std::optional<double> value;
  std::optional<double> threshold;
  std::string prev_state;
  std::string reason;
  std::string alert_url;
  std::string host_url;
  int64_t instance_id = 0;
  int64_t episode_id = 0;
  int64_t at = 0;  // Unix ms
};

// The message as one JSON object, keys in field order ("kind", "severity", "subject", "body",
// "hostname", "rule", "entity", "metric", "value", "threshold", "previous_state", "reason",
// "alert_url", "host_url", "instance_id", "episode_id", "at"); empty texts, absent numbers and
// zero ids are left out except the four first keys and "at". Fails with "json: unsupported
// value: %v" when the value or the threshold is not a finite number.
quillfern::Result<std::string> MessageJSON(const Message& m);

// "critical" 2, "warning" 1, any other text 0.
int severityRank(std::string_view severity);
// Whether severity's rank is at least floor's; a floor of "ok", "" or an unknown word admits all.
bool MeetsSeverity(std::string_view severity, std::string_view floor);

// Fills the default subject and the default body where they are exactly empty; rendering twice
// changes nothing.
Message Render(Message m);

// "[CRITICAL] web-01 /var — Filesystem usage", "[RESOLVED] ...", "[TEST] ...".
std::string defaultSubject(const Message& m);
// The label and value rows of the default body: Host, Entity, Rule, Metric, Value, Threshold,
// State, Why, At (the optional ones only when set).
std::vector<std::pair<std::string, std::string>> messageRows(const Message& m);
// The rows as "%-10s %s\n" lines, then an empty line and the alert link when there is one.
std::string defaultBody(const Message& m);

// The shortest decimal that reads back as v, never with an exponent ("94.2", "90", "0.5");
// "NaN", "+Inf", "-Inf".
std::string formatNumber(double v);
// The instant in UTC: "2026-08-17 20:53:20 UTC".
std::string formatTime(int64_t unix_ms);

}  // namespace quillfern::notify
