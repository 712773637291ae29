// The notification message that travels through the delivery engine, its JSON form (the body of
// the generic webhook), the severity rank the engine compares severities with, and the default
// subject and plain-text body a message carries unless a channel's own template replaces them.
// Also the formatting helpers the channel types share, the test message, and the per-channel
// subject and body templates. Pure functions; no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::tmpl {
template <class T>
class Members;
}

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

// text with every byte that with names replaced by its text, in one pass (the escapes of the
// chat and mail formats).
std::string replaceBytes(std::string_view text,
                         std::initializer_list<std::pair<char, std::string_view>> with);

// "#d98a00" for "warning", "#c0392b" for "critical", "#2e9e5b" for any other text.
std::string_view severityColour(std::string_view severity);
// The same colour as the integer its six hex digits spell (14256640, 12597547, 3055195).
int severityColourInt(std::string_view severity);

// What a channel's subject and body templates see, as {{.Hostname}} and the like.
struct TemplateVars {
  std::string kind;
  std::string severity;
  std::string hostname;
  std::string rule;
  std::string entity;
  std::string metric;
  std::string value;      // formatNumber, "" when absent
  std::string threshold;  // formatNumber, "" when absent
  std::string previous_state;
  std::string reason;
  std::string alert_url;
  std::string host_url;
  int64_t alert_id = 0;
  std::string time;     // formatTime
  std::string subject;  // the subject as the message carries it (the default one)
};
void TemplateMembers(tmpl::Members<TemplateVars>& m);

// One documented template variable for the channel editor.
struct TemplateDoc {
  std::string name;  // "{{.Hostname}}"
  std::string meaning;
  std::string example;
};

// The largest output a channel template may produce, in bytes.
inline constexpr size_t kMaxTemplateOutput = 65'536;

// The variables of a message.
TemplateVars templateVars(const Message& m);
// Parses text as a plain-text template named name (a missing key is an error) and runs it
// against vars. Fails with "the %s template will not parse: %w", "the %s template failed: %w"
// or "the %s template produced %d bytes, which is more than a notification should be".
quillfern::Result<std::string> renderTemplate(std::string_view name, std::string_view text,
                                              const TemplateVars& vars);

// Applies a channel's templates to a rendered message: a non-blank subject template replaces
// the subject (trimmed), a non-blank body template the body (untrimmed); both see the variables
// of the message as handed in. On an error the message comes back with what was applied before
// it (the subject fails: unchanged; the body fails: the new subject and the old body).
std::pair<Message, Status> ApplyTemplate(std::string_view subject_tmpl, std::string_view body_tmpl,
                                         Message m);

// The rendered test message at now: a critical filesystem alert on web-01, with links under
// base_url (trailing "/" cut; none when base_url is empty) and a line in front of its body
// saying it is a test.
Message SampleMessage(std::string_view base_url, std::chrono::system_clock::time_point now);

// The test message at the current time with the templates applied; the error of ApplyTemplate.
std::pair<Message, Status> PreviewTemplate(std::string_view subject_tmpl,
                                           std::string_view body_tmpl, std::string_view base_url);

// The fifteen template variables with their meaning and their value in the test message at
// 2026-08-17 20:53:20 UTC.
std::vector<TemplateDoc> TemplateDocs(std::string_view base_url);

}  // namespace quillfern::notify
