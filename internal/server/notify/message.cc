/*
 * Turns a message into the texts that are sent: JSON, a default subject and body, or the output of
 * templates. Render fills what is empty, and ApplyTemplate then replaces subject or body, so it
 * expects a message that has already been rendered. Template variables are built in one place,
 * templateVars, and the sample message goes through the same steps as a real one, so the preview
 * and the documented examples show what templates really yield. Numbers pass through formatNumber
 * and times through formatTime wherever they become plain text.
 */
#include "internal/server/notify/message.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/tmpl.h"

namespace quillfern::notify {
quillfern::Result<std::string> MessageJSON(const Message& m) {
  // Checked before anything is written, because JSON has no form for NaN or infinity. An absent
  // number passes.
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
  // Writes key and value together or neither, since a key without a value would break the object.
  const auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("hostname", m.hostname);
  text("rule", m.rule_name);
  text("entity", m.entity_label);
  text("metric", m.metric);
  // Tests for presence, not for zero: a measured 0 is written as "value":0. The ids further down
  // have no absent state, so there 0 itself means none.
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

// Unknown words rank 0 on both sides: "ok" against "nonsense" is 0 >= 0 and passes, while "ok"
// against "warning" is 0 >= 1 and does not.
bool MeetsSeverity(std::string_view severity, std::string_view floor) {
  return severityRank(severity) >= severityRank(floor);
}

std::string defaultSubject(const Message& m) {
  std::string target = m.hostname;
  if (!m.entity_label.empty()) target += " " + m.entity_label;
  // The kind is tested before the severity is used, so a test message with severity "critical"
  // reads [TEST], not [CRITICAL]. Any kind other than test and recovery shows its severity.
  if (m.kind == kKindTest) return fmt::format("[TEST] {} \u2014 {}", target, m.rule_name);
  if (m.kind == kKindRecovery) return fmt::format("[RESOLVED] {} \u2014 {}", target, m.rule_name);
  return fmt::format("[{}] {} \u2014 {}", text::ASCIIUpper(m.severity), target, m.rule_name);
}

// The order of the calls is the order of the lines in the body. A value of 0 still gets its row,
// because only an absent number is left out.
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
    // The colon is added before padding, so it sits right after the label. "Threshold:" fills the
    // ten columns exactly; a longer label would push its value out of line.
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
  // NaN and the infinities are handled first, because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest fixed form: at most 309 integer digits plus the shortest fraction.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // An error here means that the text did not fit the buffer. Very small numbers fit too: 5e-324
  // takes 326 bytes, a zero, the point and 324 decimals.
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

std::string formatTime(int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  // floor rounds towards the past, so -1 ms becomes second -1 and prints 23:59:59 of the day
  // before; a plain cast would give 00:00:00. Whole seconds also keep %S from printing a fraction.
  return date::format("%Y-%m-%d %H:%M:%S UTC", floor<seconds>(t));
}

// Inserted text is not scanned again, so with pairs for & and < the & of an inserted "&lt;" is not
// escaped a second time. If a byte is listed twice, the first pair counts.
std::string replaceBytes(std::string_view text,
                         std::initializer_list<std::pair<char, std::string_view>> with) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto* r =
        std::find_if(with.begin(), with.end(), [c](const auto& p) { return p.first == c; });
    if (r != with.end()) {
      out += r->second;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view severityColour(std::string_view severity) {
  if (severity == "warning") return "#d98a00";
  if (severity == "critical") return "#c0392b";
  return "#2e9e5b";
}

int severityColourInt(std::string_view severity) {
  // Cuts the "#", which from_chars would not accept. "d98a00" read in base 16 is 14256640.
  const std::string_view hex = severityColour(severity).substr(1);
  int v = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  return v;
}

// These names are what a template writes after the dot. TemplateDocs lists the same ones for
// users, so a change here needs one there too.
void TemplateMembers(tmpl::Members<TemplateVars>& m) {
  m.Field("Kind", &TemplateVars::kind);
  m.Field("Severity", &TemplateVars::severity);
  m.Field("Hostname", &TemplateVars::hostname);
  m.Field("Rule", &TemplateVars::rule);
  m.Field("Entity", &TemplateVars::entity);
  m.Field("Metric", &TemplateVars::metric);
  m.Field("Value", &TemplateVars::value);
  m.Field("Threshold", &TemplateVars::threshold);
  m.Field("PreviousState", &TemplateVars::previous_state);
  m.Field("Reason", &TemplateVars::reason);
  m.Field("AlertURL", &TemplateVars::alert_url);
  m.Field("HostURL", &TemplateVars::host_url);
  m.Field("AlertID", &TemplateVars::alert_id);
  m.Field("Time", &TemplateVars::time);
  m.Field("Subject", &TemplateVars::subject);
}

// An absent number becomes an empty text, while a 0 becomes "0", so a template can tell them
// apart. The alert id is the instance id; the episode id and the body are not offered to
// templates.
TemplateVars templateVars(const Message& m) {
  return TemplateVars{
      .kind = m.kind,
      .severity = m.severity,
      .hostname = m.hostname,
      .rule = m.rule_name,
      .entity = m.entity_label,
      .metric = m.metric,
      .value = m.value ? formatNumber(*m.value) : "",
      .threshold = m.threshold ? formatNumber(*m.threshold) : "",
      .previous_state = m.prev_state,
      .reason = m.reason,
      .alert_url = m.alert_url,
      .host_url = m.host_url,
      .alert_id = m.instance_id,
      .time = formatTime(m.at),
      .subject = m.subject,
  };
}

namespace {

// Where a render is cut off: far enough past kMaxTemplateOutput that an output over the limit
// is reported with its size, near enough that no render holds much memory.
constexpr size_t kRenderOutputBound = 16 * kMaxTemplateOutput;

}  // namespace

// Two bounds apply. The engine stops a running template at 16 * 65,536 = 1,048,576 bytes, which is
// reported as a failure; a finished output above 65,536 bytes is refused here with its size. So
// 65,537 bytes give the size error.
quillfern::Result<std::string> renderTemplate(std::string_view name, std::string_view text,
                                              const TemplateVars& vars) {
  // The engine stops a render well past the limit: a template that calls itself twice per
  // level would otherwise build gigabytes before its size could be judged.
  tmpl::Set set(tmpl::Options{
      .mode = tmpl::Mode::kText, .missing_key_error = true, .max_output = kRenderOutputBound});
  if (Status st = set.Parse(name, text); !st) {
    return Fail(std::move(st).error().Wrap(fmt::format("the {} template will not parse", name)));
  }
  Result<std::string> out = set.Execute(name, vars);
  if (!out) return Fail(std::move(out).error().Wrap(fmt::format("the {} template failed", name)));
  if (out->size() > kMaxTemplateOutput) {
    return Fail(fmt::format(
        "the {} template produced {} bytes, which is more than a notification should be", name,
        out->size()));
  }
  return out;
}

std::pair<Message, Status> ApplyTemplate(std::string_view subject_tmpl, std::string_view body_tmpl,
                                         Message m) {
  // Only white space counts as no template. A template that merely renders to white space is still
  // run and its result used.
  const bool subject_blank = text::TrimSpace(subject_tmpl).empty();
  const bool body_blank = text::TrimSpace(body_tmpl).empty();
  if (subject_blank && body_blank) return {std::move(m), Status{}};
  // Taken before the subject changes, so {{.Subject}} in the body template gives the default
  // subject even when a subject template replaces it.
  const TemplateVars vars = templateVars(m);
  if (!subject_blank) {
    Result<std::string> s = renderTemplate("subject", subject_tmpl, vars);
    if (!s) return {std::move(m), std::unexpected(std::move(s).error())};
    // Trimming also removes the line break that often ends a template. The result may be empty,
    // and no default is put back.
    m.subject = std::string(text::TrimSpace(*s));
  }
  if (!body_blank) {
    Result<std::string> b = renderTemplate("body", body_tmpl, vars);
    if (!b) return {std::move(m), std::unexpected(std::move(b).error())};
    m.body = std::move(*b);
  }
  return {std::move(m), Status{}};
}

Message SampleMessage(std::string_view base_url, std::chrono::system_clock::time_point now) {
  Message m;
  m.kind = std::string(kKindTest);
  m.severity = "critical";
  m.hostname = "web-01";
  m.rule_name = "Filesystem usage";
  m.entity_label = "/var";
  m.metric = "fs.used_pct";
  m.value = 94.2;
  m.threshold = 90;
  m.prev_state = "warning";
  m.reason = "6 of the last 10 samples were at or above 90%";
  // The same number stands in the alert link below; change them together.
  m.instance_id = 4711;
  m.at = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Tested after the slashes are cut, so a base_url made only of slashes gives no links either.
  if (!base_url.empty()) {
    m.alert_url = std::string(base_url) + "/alerts/4711";
    m.host_url = std::string(base_url) + "/hosts/1";
  }
  // Render must come before the test line is put in front. It fills only an empty body, so with
  // the line already there the default rows would be missing.
  m = Render(std::move(m));
  m.body = "This is a test notification from Quillfern. Nothing is wrong.\n\n" + m.body;
  return m;
}

std::pair<Message, Status> PreviewTemplate(std::string_view subject_tmpl,
                                           std::string_view body_tmpl, std::string_view base_url) {
  return ApplyTemplate(subject_tmpl, body_tmpl,
                       SampleMessage(base_url, std::chrono::system_clock::now()));
}

std::vector<TemplateDoc> TemplateDocs(std::string_view base_url) {
  // A fixed instant keeps the examples the same on every call.
  const TemplateVars v = templateVars(SampleMessage(
      base_url, std::chrono::system_clock::time_point(std::chrono::seconds(1'787'000'000))));
  const auto doc = [](std::string_view name, std::string meaning, std::string example) {
    // fmt prints one brace for each doubled one, so the name "Hostname" comes out as
    // "{{.Hostname}}".
    return TemplateDoc{fmt::format("{{{{.{}}}}}", name), std::move(meaning), std::move(example)};
  };
  return {
      doc("Hostname", "the host the alert is about", v.hostname),
      doc("Rule", "the rule that fired", v.rule),
      doc("Entity", "the filesystem, interface or other sub-entity, if any", v.entity),
      doc("Metric", "the metric name", v.metric),
      doc("Value", "the measured value", v.value),
      doc("Threshold", "the threshold it crossed", v.threshold),
      doc("Severity", "warning, critical or ok", v.severity),
      doc("PreviousState", "what it was before this change", v.previous_state),
      doc("Reason", "why the rule decided this", v.reason),
      doc("Kind", "problem, recovery or test", v.kind),
      doc("AlertURL", "a link to the alert (needs base_url in settings)", v.alert_url),
      doc("HostURL", "a link to the host", v.host_url),
      doc("AlertID", "the alert's durable id", std::to_string(v.alert_id)),
      doc("Time", "when it happened, UTC", v.time),
      doc("Subject", "the default one-line summary", v.subject),
  };
}

}  // namespace quillfern::notify
