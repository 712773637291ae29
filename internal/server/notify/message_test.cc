/*
 * Checks the message texts against exact expected strings, mostly in tables of cases that start
 * from one sample alert. The first tests cover the defaults, the JSON form and the number, time
 * and colour helpers; the later ones cover templates, from single variables to errors, oversized
 * output and malformed input. Times are fixed wherever they show in an expected text, so results
 * do not depend on the clock. Template tests first pass the alert through Render, because
 * ApplyTemplate leaves subject and body as they are when it has no template for them.
 */
#include "internal/server/notify/message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/platform/mutation/mutation.h"

namespace quillfern::notify {
namespace {

// An alert as it is before rendering: subject and body are empty, and so are the host link and the
// episode id. Tests change single fields or pass it through Render.
Message filesystemAlert() {
  Message m;
  m.kind = "problem";
  m.severity = "critical";
  m.hostname = "web-01";
  m.rule_name = "Filesystem usage";
  m.entity_label = "/var";
  m.metric = "fs.used_pct";
  m.value = 94.2;
  m.threshold = 90;
  m.prev_state = "warning";
  m.reason = "6 of the last 10 samples were at or above 90%";
  m.alert_url = "https://q.example/alerts/4711";
  m.instance_id = 4711;
  // In milliseconds; this is the 2026-08-17 20:53:20 UTC that the expected bodies show.
  m.at = 1787000000000;
  return m;
}

// The test case keeps severity "critical" to show that the kind decides the tag. The last case has
// no entity, and the space in front of it must go as well.
TEST(Message, DefaultSubjects) {
  struct {
    const char* kind;
    const char* severity;
    const char* entity;
    const char* want;
  } cases[] = {
      {"problem", "critical", "/var", "[CRITICAL] web-01 /var \u2014 Filesystem usage"},
      {"problem", "warning", "/var", "[WARNING] web-01 /var \u2014 Filesystem usage"},
      {"recovery", "ok", "/var", "[RESOLVED] web-01 /var \u2014 Filesystem usage"},
      {"test", "critical", "/var", "[TEST] web-01 /var \u2014 Filesystem usage"},
      {"problem", "warning", "", "[WARNING] web-01 \u2014 Filesystem usage"},
  };
  for (const auto& c : cases) {
    Message m = filesystemAlert();
    m.kind = c.kind;
    m.severity = c.severity;
    m.entity_label = c.entity;
    EXPECT_EQ(defaultSubject(m), c.want) << c.kind << " " << c.severity;
  }
}

TEST(Message, BodyRows) {
  // Only the required fields are set, so just the four rows that are always present remain, and
  // State has no "(was ...)" part.
  Message bare;
  bare.kind = "problem";
  bare.severity = "warning";
  bare.hostname = "db";
  bare.rule_name = "CPU usage";
  bare.at = 1787000000000;
  EXPECT_EQ(defaultBody(bare),
            "Host:      db\n"
            "Rule:      CPU usage\n"
            "State:     warning\n"
            "At:        2026-08-17 20:53:20 UTC\n");

  EXPECT_EQ(defaultBody(filesystemAlert()),
            "Host:      web-01\n"
            "Entity:    /var\n"
            "Rule:      Filesystem usage\n"
            "Metric:    fs.used_pct\n"
            "Value:     94.2\n"
            "Threshold: 90\n"
            "State:     critical (was warning)\n"
            "Why:       6 of the last 10 samples were at or above 90%\n"
            "At:        2026-08-17 20:53:20 UTC\n"
            "\n"
            "https://q.example/alerts/4711\n");
}

TEST(Message, RenderKeepsFilledFields) {
  Message m = filesystemAlert();
  // A single space is not empty, so Render must keep it while it still fills the body. The second
  // call then finds both fields filled and changes nothing.
  m.subject = " ";
  Message r = Render(m);
  EXPECT_EQ(r.subject, " ");
  EXPECT_FALSE(r.body.empty());
  Message again = Render(r);
  EXPECT_EQ(again.body, r.body);
}

TEST(Message, JSON) {
  Message m;
  m.kind = "problem";
  m.severity = "warning";
  m.hostname = "a<b";
  m.value = 0;
  m.at = 5;
  Result<std::string> j = MessageJSON(m);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, R"({"kind":"problem","severity":"warning","subject":"","body":"",)"
                R"("hostname":"a\u003cb","value":0,"at":5})");

  Message full = filesystemAlert();
  full.episode_id = 9;
  full.host_url = "h";
  j = MessageJSON(full);
  ASSERT_TRUE(j);
  // Each search text spans neighbouring keys, so it fails if their order changes or another key
  // comes between them. The second one ends with the closing brace, which makes "at" the last key.
  EXPECT_NE(j->find(R"("threshold":90,"previous_state":"warning")"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("host_url":"h","instance_id":4711,"episode_id":9,"at":1787000000000})"),
            std::string::npos)
      << *j;

  // The value is still a valid 0, so this failure shows that the threshold is checked on its own.
  m.threshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MessageJSON(m));
}

// 1e21 and -0.000001 are sizes at which many formatters switch to an exponent, and 90 must not
// gain a ".0".
TEST(Message, FormatNumber) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {94.2, "94.2"},
      {90, "90"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {-0.000001, "-0.000001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want);
}

// The empty text and "nonsense" both rank 0, so a message is let through when neither side is a
// known word.
TEST(Message, SeverityRank) {
  EXPECT_TRUE(MeetsSeverity("critical", "warning"));
  EXPECT_FALSE(MeetsSeverity("warning", "critical"));
  EXPECT_TRUE(MeetsSeverity("ok", ""));
  EXPECT_TRUE(MeetsSeverity("", "nonsense"));
  EXPECT_FALSE(MeetsSeverity("ok", "warning"));
}

// One millisecond before the epoch belongs to the last second of 1969, so the time must be rounded
// down, not towards zero.
TEST(Message, FormatTimeBeforeEpoch) { EXPECT_EQ(formatTime(-1), "1969-12-31 23:59:59 UTC"); }

// One table checks both functions, as the integer is read from the hex text. An empty severity
// takes the same colour as "ok".
TEST(Message, SeverityColours) {
  struct {
    const char* severity;
    const char* hex;
    int value;
  } cases[] = {
      {"warning", "#d98a00", 14256640},
      {"critical", "#c0392b", 12597547},
      {"ok", "#2e9e5b", 3055195},
      {"", "#2e9e5b", 3055195},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(severityColour(c.severity), c.hex) << c.severity;
    EXPECT_EQ(severityColourInt(c.severity), c.value) << c.severity;
  }
}

TEST(Message, SampleMessage) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'787'000'000));
  // Three trailing slashes, to show that all of them are cut and not just one.
  Message m = SampleMessage("https://q.example///", at);
  EXPECT_EQ(m.subject, "[TEST] web-01 /var \u2014 Filesystem usage");
  EXPECT_EQ(m.alert_url, "https://q.example/alerts/4711");
  EXPECT_EQ(m.host_url, "https://q.example/hosts/1");
  EXPECT_EQ(m.at, 1'787'000'000'000);
  // The test line, an empty line and then the usual first row: the default body must follow the
  // notice in full.
  EXPECT_TRUE(m.body.starts_with(
      "This is a test notification from Quillfern. Nothing is wrong.\n\nHost:      web-01\n"))
      << m.body;
  EXPECT_TRUE(m.body.ends_with("\nhttps://q.example/alerts/4711\n")) << m.body;

  // Without a base address there is nothing to build links from, so both stay empty.
  Message bare = SampleMessage("", at);
  EXPECT_EQ(bare.alert_url, "");
  EXPECT_EQ(bare.host_url, "");
}

TEST(Message, TemplateDocs) {
  const std::vector<TemplateDoc> docs = TemplateDocs("https://q.example/");
  ASSERT_EQ(docs.size(), 15u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const TemplateDoc& d : docs) {
    EXPECT_FALSE(d.meaning.empty()) << d.name;
    got.emplace_back(d.name, d.example);
  }
  // Compared as a whole and in order, so an added, dropped or moved variable fails the test.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"{{.Hostname}}", "web-01"},
      {"{{.Rule}}", "Filesystem usage"},
      {"{{.Entity}}", "/var"},
      {"{{.Metric}}", "fs.used_pct"},
      {"{{.Value}}", "94.2"},
      {"{{.Threshold}}", "90"},
      {"{{.Severity}}", "critical"},
      {"{{.PreviousState}}", "warning"},
      {"{{.Reason}}", "6 of the last 10 samples were at or above 90%"},
      {"{{.Kind}}", "test"},
      {"{{.AlertURL}}", "https://q.example/alerts/4711"},
      {"{{.HostURL}}", "https://q.example/hosts/1"},
      {"{{.AlertID}}", "4711"},
      {"{{.Time}}", "2026-08-17 20:53:20 UTC"},
      {"{{.Subject}}", "[TEST] web-01 /var \u2014 Filesystem usage"},
  };
  EXPECT_EQ(got, want);
  // Every documented placeholder renders to its example.
  const Message sample =
      SampleMessage("https://q.example/",
                    std::chrono::system_clock::time_point(std::chrono::seconds(1'787'000'000)));
  // Each placeholder serves as the whole body template, and bodies are not trimmed, so the body
  // must equal the example exactly. The sample uses the same address and instant as the docs
  // above; otherwise links and time would differ.
  for (const TemplateDoc& d : docs) {
    auto [m, st] = ApplyTemplate("", d.name, sample);
    ASSERT_TRUE(st) << d.name << ": " << st.error().text();
    EXPECT_EQ(m.body, d.example) << d.name;
  }
}

// In the expected columns a nullptr means unchanged, while an empty text means that the field must
// be empty. The template of the third case is not blank itself: it runs, gives one space, and
// trimming leaves an empty subject. The fifth case replaces the subject, yet the body still sees
// the default one.
TEST(Message, ApplyTemplate) {
  const Message in = Render(filesystemAlert());
  struct {
    const char* name;
    const char* subject_tmpl;
    const char* body_tmpl;
    const char* want_subject;  // nullptr: unchanged
    const char* want_body;     // nullptr: unchanged
  } cases[] = {
      {"both blank", " \n\t", "", nullptr, nullptr},
      {"subject trimmed", "  {{.Severity}} on {{.Hostname}}\n", "", "critical on web-01", nullptr},
      {"subject of blanks empties it", "{{\" \"}}", "", "", nullptr},
      {"body untrimmed", "", " {{.Value}}/{{.Threshold}} #{{.AlertID}}\n", nullptr,
       " 94.2/90 #4711\n"},
      {"body sees the default subject", "custom", "{{.Subject}}", "custom",
       "[CRITICAL] web-01 /var \u2014 Filesystem usage"},
      {"conditionals", "", "{{if .Entity}}on {{.Entity}}{{end}}", nullptr, "on /var"},
  };
  for (const auto& c : cases) {
    auto [m, st] = ApplyTemplate(c.subject_tmpl, c.body_tmpl, in);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(m.subject, c.want_subject ? c.want_subject : in.subject) << c.name;
    EXPECT_EQ(m.body, c.want_body ? c.want_body : in.body) << c.name;
  }
}

// A syntax error is found when the text is parsed, an unknown variable only when the template
// runs, hence the two prefixes. When the body fails after a good subject template, the message
// comes back with the new subject, "new"; in the other cases the subject is unchanged.
TEST(Message, ApplyTemplateErrors) {
  const Message in = Render(filesystemAlert());
  struct {
    const char* name;
    std::string subject_tmpl;
    std::string body_tmpl;
    const char* want_prefix;
    const char* want_subject;  // what the returned message carries
  } cases[] = {
      {"subject will not parse", "{{.Hostname", "body",
       "the subject template will not parse: ", nullptr},
      {"body will not parse", "new", "{{if}}", "the body template will not parse: ", "new"},
      {"unknown variable in the body", "new", "{{.Host}}", "the body template failed: ", "new"},
      {"unknown variable in the subject", "{{.Nope}}", "",
       "the subject template failed: ", nullptr},
      {"65,537 bytes", "", std::string(65'537, 'x'),
       "the body template produced 65537 bytes, which is more than a notification should be",
       nullptr},
  };
  for (const auto& c : cases) {
    auto [m, st] = ApplyTemplate(c.subject_tmpl, c.body_tmpl, in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix))
        << c.name << ": " << st.error().text();
    // The engine's own message ("template: body:1: ...") is wrapped behind the prefix.
    if (std::string_view(c.want_prefix).ends_with(": ")) {
      // The size error has no ": " at the end of its prefix and is left out here, because
      // renderTemplate writes it itself and has no engine error to wrap.
      EXPECT_NE(st.error().text().find(": template: "), std::string::npos) << st.error().text();
    }
    EXPECT_EQ(m.subject, c.want_subject ? c.want_subject : in.subject) << c.name;
    // No failure may touch the body, whichever template caused it.
    EXPECT_EQ(m.body, in.body) << c.name;
  }

  // Exactly the limit passes, also when the bytes come from a variable.
  auto [ok, st] = ApplyTemplate("", std::string(65'536 - 6, 'x') + "{{.Hostname}}", in);
  // 65,530 letters and the six bytes of "web-01" make 65,536. The template text itself is longer,
  // 65,543 bytes with its placeholder, so this also shows that the limit applies to the output,
  // not to the template.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ok.body.size(), 65'536u);
}

// A template that calls itself twice per level multiplies its output: it must stop at a bound
// while it runs, not build the whole text first (14 levels of 4 KiB are 64 MiB; a few more
// levels, typed into the preview, would take the server's memory).
TEST(Message, TemplateThatMultipliesItsOutputStopsEarly) {
  // The innermost level writes 4096 bytes and each level above doubles that. The engine's bound of
  // 1,048,576 bytes equals 256 such blocks, so the run must end after a small part of the 16,384
  // blocks it asks for.
  std::string body = "{{define \"l0\"}}" + std::string(4096, 'x') + "{{end}}";
  constexpr int kLevels = 14;
  for (int i = 1; i <= kLevels; ++i) {
    // Four braces in the format give the two that the template needs. For i = 1 the text defines
    // "l1" with two calls of "l0".
    body += fmt::format(
        "{{{{define \"l{0}\"}}}}{{{{template \"l{1}\"}}}}{{{{template \"l{1}\"}}}}"
        "{{{{end}}}}",
        i, i - 1);
  }
  // The definitions alone write nothing; this call of the outermost level starts the output.
  body += fmt::format("{{{{template \"l{}\"}}}}", kLevels);
  auto [m, st] = ApplyTemplate("", body, Render(filesystemAlert()));
  ASSERT_FALSE(st);
  // The prefix shows who stopped it: "failed" comes from the engine while it runs, whereas a
  // finished text that is too long would read "produced ... bytes".
  EXPECT_TRUE(st.error().text().starts_with("the body template failed: ")) << st.error().text();
  EXPECT_NE(st.error().text().find("the output is larger than"), std::string::npos)
      << st.error().text();
}

// A user's template, however malformed, gives an error or a message within the size limit.
TEST(Message, MalformedTemplatesFailOrStayWithinTheLimit) {
  const Message in = Render(filesystemAlert());
  // Takes well-formed templates, fragments to disturb them with, and the check to run on each
  // result. Some fragments aim at size: a width such as %9999999d asks for millions of bytes with
  // a few characters, and "print $x $x" doubles a variable.
  mutation::ForEach(
      {"{{if .Entity}}on {{.Entity}}{{end}} {{.Value}}/{{.Threshold}} #{{.AlertID}}",
       "{{range $i, $c := slice .Hostname 0 3}}{{$i}}{{printf \"%-5q|%x\" $c .Value}}{{end}}",
       "{{define \"r\"}}{{.}}{{end}}{{template \"r\" .Reason}}{{with "
       ".Metric}}{{.}}{{else}}-{{end}}",
       "{{- /* c */ -}}{{$x := .Rule}}{{$x = print $x $x}}{{len $x}} {{index .Subject 1}}"},
      {"{{", "}}", "{{end}}", "{{else}}", "{{range .}}", "{{template \"r\" .}}", "$x", "|", "(",
       ")", "printf", "%9999999d", "print $x $x", "html", "urlquery", ".Hostname"},
      [&](const std::string& tmpl) {
        // The same text is used for subject and body, so one call puts it through both paths.
        auto [m, st] = ApplyTemplate(tmpl, tmpl, in);
        // An error is a valid outcome for a malformed template, so the sizes are checked only
        // after a success.
        if (!st) return;
        EXPECT_LE(m.subject.size(), kMaxTemplateOutput);
        EXPECT_LE(m.body.size(), kMaxTemplateOutput);
      },
      1500);
}

// The blank body template leaves the sample's own body, with the test notice in front.
// {{.Missing}} is correct syntax, so the second preview fails when it runs, not when it is parsed.
TEST(Message, PreviewTemplate) {
  auto [m, st] = PreviewTemplate("{{.Kind}}: {{.Hostname}}", "", "");
  ASSERT_TRUE(st);
  EXPECT_EQ(m.subject, "test: web-01");
  EXPECT_TRUE(m.body.starts_with("This is a test notification")) << m.body;
  auto [bad, err] = PreviewTemplate("", "{{.Missing}}", "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("the body template failed: ")) << err.error().text();
}

}  // namespace
}  // namespace quillfern::notify
