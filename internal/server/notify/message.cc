#include "internal/server/notify/message.h"

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"

namespace quillfern::notify {
quillfern::Result<std::string> MessageJSON(const Message& m) {
  for (const std::optional<double>& v : {m.value, m.threshold}) {
    if (v && !std::isfinite(*v)) {
      return Fail("json: unsupported value: " + formatNumber(*v));
    }
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("kind").String(m.kind);
  w.Key("severity").String(m.severity);
  w.Key("subject").String(m.subject);
  w.Key("body").String(m.body);
  const auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("hostname", m.hostname);
  text("rule", m.rule_name);
  text("entity", m.entity_label);
  text("metric", m.metric);
  if (m.value) w.Key("value").Double(*m.value);
  if (m.threshold) w.Key("threshold").Double(*m.threshold);
  text("previous_state", m.prev_state);
  text("reason", m.reason);
  text("alert_url", m.alert_url);
  text("host_url", m.host_url);
  if (m.instance_id != 0) w.Key("instance_id").Int(m.instance_id);
  if (m.episode_id != 0) w.Key("episode_id").Int(m.episode_id);
  w.Key("at").Int(m.at);
  w.EndObject();
  QF_TRY(w.status());
  return out;
}

int severityRank(std::string_view severity) {
  if (severity == "critical") return 2;
  if (severity == "warning") return 1;
  return 0;
}

bool MeetsSeverity(std::string_view severity, std::string_view floor) {
  return severityRank(severity) >= severityRank(floor);
}

std::string defaultSubject(const Message& m) {
  std::string target = m.hostname;
  if (!m.entity_label.empty()) target += " " + m.entity_label;
  if (m.kind == kKindTest) return fmt::format("[TEST] {} \u2014 {}", target, m.rule_name);
  if (m.kind == kKindRecovery) return fmt::format("[RESOLVED] {} \u2014 {}", target, m.rule_name);
  return fmt::format("[{}] {} \u2014 {}", text::ASCIIUpper(m.severity), target, m.rule_name);
}

std::vector<std::pair<std::string, std::string>> messageRows(const Message& m) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Host", m.hostname);
  if (!m.entity_label.empty()) rows.emplace_back("Entity", m.entity_label);
  rows.emplace_back("Rule", m.rule_name);
  if (!m.metric.empty()) rows.emplace_back("Metric", m.metric);
  if (m.value) rows.emplace_back("Value", formatNumber(*m.value));
  if (m.threshold) rows.emplace_back("Threshold", formatNumber(*m.threshold));
  rows.emplace_back("State", m.prev_state.empty()
                                 ? m.severity
                                 : fmt::format("{} (was {})", m.severity, m.prev_state));
  if (!m.reason.empty()) rows.emplace_back("Why", m.reason);
  rows.emplace_back("At", formatTime(m.at));
  return rows;
}

std::string defaultBody(const Message& m) {
  std::string out;
  for (const auto& [label, value] : messageRows(m)) {
    out += fmt::format("{:<10} {}\n", label + ":", value);
  }
  if (!m.alert_url.empty()) out += "\n" + m.alert_url + "\n";
  return out;
}

Message Render(Message m) {
  if (m.subject.empty()) m.subject = defaultSubject(m);
  if (m.body.empty()) m.body = defaultBody(m);
  return m;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest fixed form: at most 309 integer digits plus the shortest fraction.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

std::string formatTime(int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  return date::format("%Y-%m-%d %H:%M:%S UTC", floor<seconds>(t));
}

}  // namespace quillfern::notify
