/*
 * Pins the JSON of targets, panels and dashboards in both directions, and the messages of the
 * editor's target check. Two helpers carry most tests: toJSON writes a record to text, and
 * fromJSON parses text and decodes it into a default record. Written forms are compared as
 * complete strings, so key order and left-out members count. Tables cover the older file format,
 * the forms a panel id may take and the strictness of dashboard files, and a round trip ties
 * writing and reading together.
 */
#include "internal/server/model/dashboard.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

// Works for each record type that has a WriteJSON overload, which is picked by the argument's
// type.
template <class T>
std::string toJSON(const T& v) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, v);
  // An expectation, because the asserting macros return without a value and so cannot be used in a
  // function that returns text.
  EXPECT_TRUE(w.ok());
  return out;
}

// A parse error and a decode error both come back as the failed result, so a caller sees the cause
// in either case.
template <class T>
Result<T> fromJSON(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  // Decoding starts from a default record, so members whose keys are absent show up as defaults in
  // the comparisons.
  T out;
  QF_TRY(Decode(*v, out));
  return out;
}

// Writes a target, reads it back and compares the records. The spec's ref is left empty on
// purpose: decoding clears it, so a value there would break the equality.
TEST(PanelQueryJSONTest, FlatObjectInKeyOrderAndBack) {
  PanelQuery q;
  q.ref_id = "B";
  q.hidden = true;
  q.spec = {.kind = "host_series", .host_id = 4, .metric = "cpu.usage_pct"};
  const std::string text = toJSON(q);
  EXPECT_EQ(
      text,
      R"({"hidden":true,"host_id":4,"kind":"host_series","metric":"cpu.usage_pct","ref":"B"})");
  Result<PanelQuery> back = fromJSON<PanelQuery>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, q);

  // Every key present comes in ascending order; an unhidden target leaves "hidden" out.
  q.hidden = false;
  // Fills the remaining spec members, so that the place of "host", "limit" and "subkey" among the
  // sorted keys is checked too.
  q.spec = {
      .kind = "top_hosts", .host_id = 1, .host = "$h", .metric = "m", .subkey = "/", .limit = 3};
  EXPECT_EQ(
      toJSON(q),
      R"({"host":"$h","host_id":1,"kind":"top_hosts","limit":3,"metric":"m","ref":"B","subkey":"/"})");
}

// The same members as in a target, but in declaration order and with the spec's own "ref". The
// default spec shows that "kind" stays even when empty.
TEST(PanelQueryJSONTest, StoredSpecInDeclarationOrder) {
  const QuerySpec s{.ref = "A",
                    .kind = "top_hosts",
                    .host_id = 2,
                    .host = "h",
                    .metric = "m",
                    .subkey = "s",
                    .limit = 5};
  EXPECT_EQ(
      toJSON(s),
      R"({"ref":"A","kind":"top_hosts","host_id":2,"host":"h","metric":"m","subkey":"s","limit":5})");
  EXPECT_EQ(toJSON(QuerySpec{}), R"({"kind":""})");
}

// Each row mixes flat and nested keys to show which side wins. In the third, the nested limit 7
// replaces the outer 2, while the label stays "A" although the nested query says "Q".
TEST(PanelQueryJSONTest, ReadsTheOlderForm) {
  struct {
    const char* in;
    PanelQuery want;
  } cases[] = {
      {R"({"ref_id":"C","query":{"kind":"top_volumes","limit":4}})",
       {.ref_id = "C", .spec = {.kind = "top_volumes", .limit = 4}}},
      // "ref" wins over "ref_id"; a top-level kind wins over the nested query.
      {R"({"ref":"A","ref_id":"Z","kind":"open_alerts","query":{"kind":"top_volumes"}})",
       {.ref_id = "A", .spec = {.kind = "open_alerts"}}},
      // The nested query's keys override the top level's; its "ref" is dropped.
      {R"({"ref":"A","limit":2,"query":{"kind":"top_hosts","limit":7,"ref":"Q"}})",
       {.ref_id = "A", .spec = {.kind = "top_hosts", .limit = 7}}},
      {R"({"ref":"D","kind":"top_hosts","unknown":1})",
       {.ref_id = "D", .spec = {.kind = "top_hosts"}}},
  };
  for (const auto& c : cases) {
    Result<PanelQuery> got = fromJSON<PanelQuery>(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The nested query is read here because the top level has no kind, and its limit is text where a
  // number belongs.
  Result<PanelQuery> bad = fromJSON<PanelQuery>(R"({"ref":"A","query":{"limit":"x"}})");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 tests for a prefix. Only the part that names the target is
  // fixed; the cause after it may change its wording.
  EXPECT_EQ(bad.error().text().rfind("target \"A\": ", 0), 0U) << bad.error().text();
}

// Covers the sources of the panel key. An empty id gives 0 although "panel_key" is 3, a null id
// falls back to "panel_key", and a sign is accepted in text but a leading blank is not.
TEST(PanelJSONTest, Keys) {
  struct {
    const char* in;
    int64_t want_key;
    std::string want_err;
  } cases[] = {
      {R"({"id":3})", 3, ""},
      {R"({"id":"3"})", 3, ""},
      {R"({"id":"-2"})", -2, ""},
      {R"({"id":"+4"})", 4, ""},
      {R"({"panel_key":3})", 3, ""},
      {R"({"id":"","panel_key":3})", 0, ""},
      {R"({"id":null,"panel_key":5})", 5, ""},
      {R"({"id":7,"panel_key":3})", 7, ""},
      {R"({})", 0, ""},
      {R"({"id":"x"})", 0, R"(panel id "x" is not a number)"},
      {R"({"id":" 3"})", 0, R"(panel id " 3" is not a number)"},
      {R"({"id":1.5})", 0, "panel id must be a string or a number, got 1.5"},
      {R"({"id":true})", 0, "panel id must be a string or a number, got true"},
      {R"({"id":{"a":1}})", 0, R"(panel id must be a string or a number, got {"a":1})"},
  };
  for (const auto& c : cases) {
    Result<Panel> got = fromJSON<Panel>(c.in);
    // Rows with an error text must fail, and their want_key is not looked at.
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want_err) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->panel_key, c.want_key) << c.in;
  }
}

// Checks the current form as written, then reads a panel that uses the older names throughout.
TEST(PanelJSONTest, WrittenFormAndTheOlderOne) {
  Panel p;
  p.panel_key = 3;
  p.type = "stat";
  p.grid = {1, 2, 3, 4};
  p.options = R"({"reducer":"last"})";
  // The label is given as ref_id and appears in the JSON as "ref", after "kind" because a target's
  // keys are sorted.
  p.queries = {{.ref_id = "A", .spec = {.kind = "top_volumes"}}};
  EXPECT_EQ(
      toJSON(p),
      R"({"id":"3","type":"stat","gridPos":{"x":1,"y":2,"w":3,"h":4},"options":{"reducer":"last"},"targets":[{"kind":"top_volumes","ref":"A"}]})");

  // Format 1: "grid" when "gridPos" is absent or all zero, "queries" when "targets" is empty.
  Result<Panel> v1 = fromJSON<Panel>(
      R"({"panel_key":2,"type":"topn","gridPos":{"x":0,"y":0,"w":0,"h":0},"grid":{"x":4,"y":1,"w":20,"h":6},
          "targets":[],"queries":[{"ref_id":"A","query":{"kind":"top_volumes"}}],
          "options":{"limit":3, "z":[1, 2.50]},"field_config":null,"whatever":1})");
  // Passing also shows that the unknown key "whatever" is ignored, since it is part of the same
  // input.
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(v1->panel_key, 2);
  // The all-zero gridPos was read first and then passed over for "grid".
  EXPECT_EQ(v1->grid, (Grid{4, 1, 20, 6}));
  // Stops the test if the fallback to "queries" did not work, before the element is accessed.
  ASSERT_EQ(v1->queries.size(), 1U);
  EXPECT_EQ(v1->queries[0].ref_id, "A");
  EXPECT_EQ(v1->queries[0].spec.kind, "top_volumes");
  // Raw documents keep their key order; null stays null.
  EXPECT_EQ(v1->options, R"({"limit":3,"z":[1,2.5]})");
  EXPECT_EQ(v1->field_config, "null");

  // A set gridPos wins over grid.
  Result<Panel> both =
      fromJSON<Panel>(R"({"gridPos":{"x":0,"y":0,"w":1,"h":0},"grid":{"x":4,"y":1,"w":2,"h":6}})");
  ASSERT_TRUE(both);
  // A single non-zero number, the width of 1, is enough for gridPos to count as set.
  EXPECT_EQ(both->grid, (Grid{0, 0, 1, 0}));
}

// The row id, the shipped flag and the creation time are set so that the expected text proves they
// are not written.
TEST(DashboardJSONTest, WrittenForm) {
  Dashboard d;
  d.id = 9;
  d.is_system = true;
  d.uid = "u1";
  d.title = "T <1>";
  d.format_version = 2;
  d.revision = 4;
  d.time_from = "now-6h";
  d.time_to = "now";
  d.crosshair_sync = 1;
  d.created_at = 5;
  // No panels: "panels" is null; empty optional members are left out.
  EXPECT_EQ(
      toJSON(d),
      R"({"uid":"u1","title":"T \u003c1\u003e","format_version":2,"revision":4,"time_from":"now-6h","time_to":"now","crosshair_sync":1,"panels":null})");

  d.description = "d";
  // Zero on purpose: the expected text must hold "refresh_seconds":0, since only an absent
  // interval is left out.
  d.refresh_seconds = 0;
  d.derived_from_uid = "src";
  d.derived_from_version = 3;
  d.tags = {"a"};
  d.panels = {Panel{.panel_key = 1, .type = "text"}};
  // The raw members come out as JSON, not as quoted text: "null" becomes null and "[]" an empty
  // array. The unset include_all leaves no key.
  d.variables = {Variable{.name = "host",
                          .type = "query",
                          .resolver = "hosts",
                          .multi = true,
                          .current = "null",
                          .options = "[]"}};
  EXPECT_EQ(
      toJSON(d),
      R"({"uid":"u1","title":"T \u003c1\u003e","description":"d","format_version":2,"revision":4,"time_from":"now-6h","time_to":"now","refresh_seconds":0,"crosshair_sync":1,"derived_from_uid":"src","derived_from_version":3,"tags":["a"],"panels":[{"id":"1","type":"text","gridPos":{"x":0,"y":0,"w":0,"h":0}}],"variables":[{"name":"host","type":"query","resolver":"hosts","multi":true,"current":null,"options":[]}]})");
}

// Each row is read twice, strictly as a file and leniently as a request body. Unknown keys pass
// inside panels and targets but fail at the top level and inside a variable, where the error names
// the index.
TEST(DashboardJSONTest, FilesAreStrictAboveThePanels) {
  struct {
    const char* in;
    std::string want;  // "" reads
  } cases[] = {
      {R"({"title":"t","panels":[{"type":"text","extra":1,"targets":[{"kind":"x","more":2}]}]})",
       ""},
      {R"({"title":"t","is_system":true})", R"(json: unknown field "is_system")"},
      {R"({"titel":"t"})", R"(json: unknown field "titel")"},
      {R"({"title":"t","variables":[{"name":"v","type":"custom","id":3}]})",
       R"(field "variables": index 0: json: unknown field "id")"},
      {R"({"title":"t","variables":null})", ""},
      {R"({"title":"t","variables":{}})", R"(field "variables": want an array, got an object)"},
      {R"([])", "want an object, got an array"},
  };
  for (const auto& c : cases) {
    Result<boost::json::value> v = json::Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    Dashboard d;
    Status st = DecodeDashboardFile(*v, d);
    // One comparison serves both outcomes: a success counts as the empty text, and error() is
    // called only on a failure.
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.in;
    // The kind of error has to survive the wrapping too, as the row with the variable's "id"
    // shows.
    if (!st && std::string_view(c.want).find("unknown field") != std::string_view::npos) {
      EXPECT_TRUE(st.error().Is(json::kUnknownField));
    }
    // A request body is read without the strictness.
    Dashboard lenient;
    Status body = Decode(*v, lenient);
    // Only the rows refused for an unknown key must pass here. Those with a wrong type are not
    // checked for a request body.
    if (std::string_view(c.want).find("unknown field") != std::string_view::npos) {
      EXPECT_TRUE(body) << c.in;
    }
  }
}

// Writes a filled dashboard, reads it and compares the whole record. Row ids, positions and times
// stay at their defaults because JSON does not carry them, and setting one would break the
// equality.
TEST(DashboardJSONTest, RoundTrip) {
  Dashboard d;
  d.uid = "abc";
  d.title = "Round";
  // Version 1 must come back as 1: decoding keeps the number it reads and does not raise it to the
  // current version.
  d.format_version = 1;
  d.revision = 2;
  d.time_from = "now-1h";
  d.time_to = "now";
  d.refresh_seconds = 30;
  d.crosshair_sync = 2;
  d.tags = {"x", "y"};
  // The raw texts are already compact. With blanks in them the comparison would fail, since
  // decoding writes them anew without blanks.
  d.panels = {Panel{.panel_key = 4,
                    .type = "timeseries",
                    .title = "CPU",
                    .grid = {0, 0, 6, 8},
                    .repeat_var = "host",
                    .options = R"({"legend":"list"})",
                    .field_config = R"({"unit":"percent"})",
                    .queries = {{.ref_id = "A", .spec = {.kind = "top_hosts", .limit = 5}},
                                {.ref_id = "B", .hidden = true, .spec = {.kind = "host_series"}}}}};
  d.variables = {Variable{.name = "h",
                          .label = "Host",
                          .type = "custom",
                          .include_all = true,
                          .all_value = "*",
                          .current = R"("a")",
                          .options = R"(["a","b"])"}};
  Result<Dashboard> back = fromJSON<Dashboard>(toJSON(d));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

// Rows are specs with the text the editor shows, empty when the spec is valid. The limits 100, 101
// and -1 probe the edges of the range, and the last row shows that an unknown kind is reported
// before a bad limit.
TEST(ValidateQuerySpecTest, EditorMessages) {
  struct {
    QuerySpec q;
    std::string want;
  } cases[] = {
      {{}, "pick what this panel should show"},
      {{.kind = "top_hosts"}, "pick a metric to rank hosts by"},
      {{.kind = "top_hosts", .metric = "load.per_core"}, ""},
      {{.kind = "top_hosts", .metric = "$metric"}, ""},
      {{.kind = "top_hosts", .metric = "disk.util_pct"},
       R"(hosts cannot be ranked by "disk.util_pct" — it is not one of the values kept in host_current)"},
      {{.kind = "host_series"}, "pick a metric"},
      {{.kind = "host_series", .metric = "cpu.usage_pct"}, "pick a host, or use a variable"},
      {{.kind = "host_series", .host_id = -1, .metric = "cpu.usage_pct"},
       "pick a host, or use a variable"},
      {{.kind = "host_series", .host_id = 3, .metric = "cpu.usage_pct"}, ""},
      {{.kind = "host_series", .host = "$host", .metric = "cpu.usage_pct"}, ""},
      {{.kind = "cert_expiry", .limit = 100}, ""},
      {{.kind = "sla_status", .limit = 101}, "limit must be 0-100, got 101"},
      {{.kind = "open_alerts", .limit = -1}, "limit must be 0-100, got -1"},
      {{.kind = "Top_hosts"}, R"(unknown query kind "Top_hosts")"},
      {{.kind = "bogus", .limit = 500}, R"(unknown query kind "bogus")"},
  };
  for (const auto& c : cases) {
    Status st = ValidateQuerySpec(c.q);
    // The kind and metric are added to the message because the rows have no names of their own.
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.q.kind << " " << c.q.metric;
  }
}

}  // namespace
}  // namespace quillfern::model
