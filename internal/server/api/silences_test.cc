/*
 * Checks the parts behind silencing alerts from a page: which return address is accepted, how a
 * message is added to it, what the alert list's filters lead to silencing, and the HTML of the
 * control that posts the silence. The first three call plain functions and compare results. The
 * last parses the built-in page templates, adds a small calling template and runs it twice with
 * different data, so it needs no server or database.
 */
#include "internal/server/api/silences.h"

#include <gtest/gtest.h>

#include "embedded/templates.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/funcs.h"

namespace quillfern::api {
namespace {

// An address passes when it starts with one slash and has at most 512 bytes: the slash plus 511
// letters is kept, one letter more falls back to "/alerts". A second slash or a backslash falls
// back too, since browsers read both as the start of another host. The tab case matters because
// browsers drop tabs from an address, which would turn it into "//elsewhere".
TEST(SafeBackTest, OnlyLocalPaths) {
  struct {
    // Not a const char*, so that the case with an embedded NUL keeps its 4 bytes; cut at the NUL
    // it would be "/a", a valid local path.
    std::string back;
    std::string want;
  } cases[] = {
      {"/alerts?view=rules", "/alerts?view=rules"},
      {"/hosts/3", "/hosts/3"},
      {"/", "/"},
      {"//elsewhere/x", "/alerts"},
      {"/\\elsewhere", "/alerts"},
      {"alerts", "/alerts"},
      {"https://elsewhere/", "/alerts"},
      {"", "/alerts"},
      {"/" + std::string(511, 'a'), "/" + std::string(511, 'a')},
      {"/" + std::string(512, 'a'), "/alerts"},
      {"/alerts\nLocation: //x", "/alerts"},
      {"/alerts\r", "/alerts"},
      {"/\t/elsewhere", "/alerts"},
      {"/a\x7f", "/alerts"},
      {std::string("/a\0b", 4), "/alerts"},
      {"/hosts/ü", "/hosts/ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBack(c.back), c.want) << Quote(c.back);
}

TEST(AddQueryTest, JoinsAndEscapes) {
  EXPECT_EQ(addQuery("/alerts", "ok", "Silenced web-01 for 2 hours"),
            "/alerts?ok=Silenced+web-01+for+2+hours");
  // An address that already has a query is joined with "&", not a second "?". The value is
  // escaped, so its own "&" and "=" stay inside "ok" and do not start a parameter "b".
  EXPECT_EQ(addQuery("/alerts?view=rules", "ok", "a&b=c"), "/alerts?view=rules&ok=a%26b%3Dc");
}

AlertListQuery query(std::string filter, int64_t host, int64_t rule, std::string search) {
  AlertListQuery q;
  q.filter = std::move(filter);
  q.host_id = host;
  q.rule_id = rule;
  q.search = std::move(search);
  return q;
}

// A host filter wins over a rule filter, and a search over the state filter. A host is silenced by
// hostname, a rule by its id in decimal with its name used for display. An id missing from the
// lists stands in for the name: host 9 gives "9", rule 8 gives "the rule 8".
TEST(SilenceTargetTest, WhatTheAlertListSilences) {
  model::Host db;
  db.id = 3;
  db.hostname = "db-2";
  model::AlertRule cpu;
  cpu.id = 7;
  cpu.name = "CPU usage";
  const std::vector<model::Host> hosts = {db};
  const std::vector<model::AlertRule> rules = {cpu};
  const std::string everyone =
      "Including hosts that are quiet right now, and anything that starts alerting while the "
      "silence lasts.";
  struct {
    const char* name;
    AlertListQuery q;
    silenceTarget want;
  } cases[] = {
      {"host and rule", query("", 3, 7, ""), {"host", "db-2", "db-2", ""}},
      {"unknown host", query("", 9, 0, ""), {"host", "9", "9", ""}},
      {"rule", query("", 0, 7, ""), {"rule", "7", "the rule CPU usage", ""}},
      {"unknown rule", query("", 0, 8, ""), {"rule", "8", "the rule 8", ""}},
      {"search",
       query("acked", 0, 0, "disk \"sda\""),
       {"all", "", "every alert on every host",
        "Maintenance matches hosts, tags and rules — not a search — so this silences the whole "
        "fleet, not the \"disk \\\"sda\\\"\" rows below. Filter to one host or one rule for a "
        "narrower silence."}},
      {"no filter", query("", 0, 0, ""), {"all", "", "every alert on every host", everyone}},
      {"all", query("all", 0, 0, ""), {"all", "", "every alert on every host", everyone}},
      {"unhandled",
       query("unhandled", 0, 0, ""),
       {"all", "", "every alert on every host", everyone}},
      {"acked",
       query("acked", 0, 0, ""),
       {"all", "", "every alert on every host",
        "The acked filter narrows the list, not the silence: this covers every alert on every "
        "host."}},
  };
  for (const auto& c : cases) {
    const silenceTarget got = silenceTargetFor(c.q, hosts, rules);
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.what, c.want.what) << c.name;
    EXPECT_EQ(got.note, c.want.note) << c.name;
  }
}

// What the host page hands the control: its own address back, and the lengths.
struct ControlData {
  std::string back;
  std::string note;
  std::vector<SilenceDuration> durations;
  static void TemplateMembers(tmpl::Members<ControlData>& m) {
    m.Field("Back", &ControlData::back);
    m.Field("Note", &ControlData::note);
    m.Field("Durations", &ControlData::durations);
  }
};

TEST(SilenceControlTest, OneFormPerControl) {
  // The page templates and a caller of the control, as the host page calls it.
  tmpl::Set set(tmpl::Options{}, templateFuncs());
  std::optional<std::string_view> page = embedded::templates().Read("quillfern.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(set.Parse("quillfern.html", *page));
  // The control takes a dict, not the page's data: "Kind", "Value" and "What" are fixed here, the
  // rest come from ControlData through the names in TemplateMembers.
  Status parsed = set.Parse("test", R"({{template "silence_control" (dict "Kind" "host" )"
                                    R"("Value" "db-2" "What" "db-2" "Note" .Note )"
                                    R"("Back" .Back "Durations" .Durations)}})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The angle brackets show that the address is escaped inside the attribute; the empty note is
  // for the check that no note paragraph is drawn.
  ControlData d{"/hosts/3?tab=<x>", "", silenceDurations()};
  Result<std::string> html = set.Execute("test", d);
  ASSERT_TRUE(html) << html.error().text();
  for (const char* part : {
           "<summary class=\"btn btn-sm\">Silence</summary>",
           "Stop paging for <strong>db-2</strong>.",
           "nothing is sent while the silence lasts.",
           "<form method=\"post\" action=\"/maintenance/quick\"",
           "<input type=\"hidden\" name=\"kind\" value=\"host\">",
           "<input type=\"hidden\" name=\"back\" value=\"/hosts/3?tab=&lt;x&gt;\">",
           "placeholder=\"Why (optional)\"",
           "name=\"for\" value=\"1h\">1 hour</button>",
           "name=\"for\" value=\"24h\">24 hours</button>",
       }) {
    EXPECT_NE(html->find(part), std::string::npos) << part << "\n" << *html;
  }
  EXPECT_EQ(html->find("silence-note"), std::string::npos);
  d.note = "Watch out <b>";
  html = set.Execute("test", d);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<p class=\"hint silence-note\">Watch out &lt;b&gt;</p>"), std::string::npos)
      << *html;

  // Each call hands out its own copy of the lengths.
  std::vector<SilenceDuration> mine = silenceDurations();
  mine[0].label = "changed";
  // A shared list would give "changed" here and relabel the button on later pages.
  EXPECT_EQ(silenceDurations()[0].label, "1 hour");
  EXPECT_EQ(silenceDurations().size(), 4u);
}

}  // namespace
}  // namespace quillfern::api
