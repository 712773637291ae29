/*
 * Checks the file-name and error-sentence functions directly, then drives the export and import
 * routes with signed-in accounts. The route tests send a request, compare the answer, and often
 * read the store afterwards to see what was really kept. A new store already holds one shipped
 * dashboard, so an expected total is one plus the imports that succeeded. Within a test the
 * requests share that store, so their order matters to the counts and to which uids are taken.
 */
#include "internal/server/api/dashboardio.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/store/dashboards.h"

namespace quillfern::api {
namespace {

using testing::contains;

// The cases cover folding, replacing, trimming and cutting in turn. In "CPU & Memory — Prod" each
// run of spaces and sign becomes one dash. The "ß" of "Straße" lies outside a-z and becomes a dash
// too, whereas the Kelvin sign folds to a plain "k" and survives.
TEST(SlugifyTest, FileNames) {
  struct {
    std::string title;
    std::string want;
  } cases[] = {
      {"CPU & Memory — Prod", "cpu-memory-prod"},
      {"!!! ???", "dashboard"},
      {"", "dashboard"},
      {std::string(100, 'A'), std::string(60, 'a')},
      // The cut may leave a "-" at the end.
      {std::string(59, 'a') + " b", std::string(59, 'a') + "-"},
      {"--Fleet  health--", "fleet-health"},
      {"Straße 2", "stra-e-2"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign is a capital K
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.want) << c.title;
}

// The inputs are written in the decoder's own wording, because explainDecodeError works from text.
// The "id" case puts the phrase behind a field path, to show that it is found anywhere in the
// message. RefusedFilesStoreNothing gets some of the same sentences from real files, which ties
// this wording to the decoder.
TEST(ExplainDecodeErrorTest, Sentences) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(json: unknown field "is_system")",
       R"(remove "is_system" from the file and import again: whether a dashboard ships with )"
       "Quillfern is not something a file can claim"},
      {R"(field "variables": index 0: json: unknown field "id")",
       R"(remove "id" from the file and import again: row ids are local to an install)"},
      {R"(json: unknown field "updated_at")",
       R"(remove "updated_at" from the file and import again: timestamps are set on import)"},
      {R"(json: unknown field "titel")",
       R"(this file has a field Quillfern does not know, "titel" — check it for a typo)"},
      {"invalid JSON: syntax error near byte 3",
       "this does not look like a dashboard file: invalid JSON: syntax error near byte 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(explainDecodeError(Error(c.in)).text(), c.want) << c.in;
}

// A multipart/form-data body of fields and files (name, file name, content).
struct Part {
  std::string name;
  std::string filename;  // empty: a plain field
  std::string content;
};
// Must not occur inside the content of a part, or the body would be split there. importWeb names
// the same string in its Content-Type header.
constexpr std::string_view kBoundary = "qf-boundary-42";
// Every part opens with "--" and the boundary, and an empty line parts its headers from its
// content. Nothing is escaped, so a name or file name must not contain a quote.
std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    // The file name is what marks a part as an upload rather than a form field.
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.filename.empty()) out += "Content-Type: application/json\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  // The extra "--" after the last boundary ends the body; without it the form would be incomplete.
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// A user dashboard with a target of each form and a variable.
constexpr std::string_view kFile = R"({
  "uid": "ops-overview",
  "title": "Ops overview",
  "format_version": 2,
  "revision": 3,
  "time_from": "now-1h",
  "time_to": "now",
  "refresh_seconds": 30,
  "crosshair_sync": 1,
  "tags": ["ops"],
  "panels": [
    {"id": "2", "type": "timeseries", "title": "CPU", "gridPos": {"x": 0, "y": 0, "w": 6, "h": 8},
     "options": {"legend": "table"}, "field_config": {"unit": "percent"},
     "targets": [{"kind": "host_series", "host": "$host", "metric": "cpu.usage_pct", "ref": "A"},
                 {"hidden": true, "kind": "top_hosts", "metric": "cpu.usage_pct", "ref": "B"}]},
    {"id": "5", "type": "text", "gridPos": {"x": 6, "y": 0, "w": 6, "h": 4},
     "options": {"content": "runbook", "mode": "plain"}}
  ],
  "variables": [
    {"name": "host", "type": "query", "resolver": "hosts", "multi": true, "current": ["a"],
     "options": []}
  ]
})";

class DashboardIOTest : public testing::PagesTest {
 protected:
  // GoogleTest builds a new fixture for each test and runs this first, so tokens from one test are
  // not seen by another.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    viewer_ = account("vera", "viewer").token;
    editor_ = account("eddie", "editor").token;
  }

  // An empty token stands for the editor, so this helper cannot send a request without an account.
  // The query is appended as it is and must bring its own "?".
  Answer importAPI(std::string_view body, std::string_view query = "",
                   const std::string& token = "") {
    return serve("POST", "/api/v1/dashboards/import" + std::string(query),
                 {testing::cookie(token.empty() ? editor_ : token)}, body);
  }
  Answer importWeb(const std::vector<Part>& parts) {
    return serve("POST", "/dashboards/import",
                 {testing::cookie(editor_),
                  {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                 multipart(parts));
  }
  // Reads the store directly, so fields that an export leaves out, such as the row id, can be
  // compared. A missing dashboard and a failed read both return nullopt, but the failed read also
  // fails the test.
  std::optional<model::Dashboard> stored(std::string_view uid) {
    Result<std::optional<model::Dashboard>> d = store::Dashboards(*store_).GetDashboard(uid);
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : std::nullopt;
  }
  int64_t dashboards() {
    Result<std::vector<model::DashboardSummary>> l = store::Dashboards(*store_).ListDashboards();
    EXPECT_TRUE(l);
    // No expected count is negative, so a failed listing cannot pass for a right total.
    return l ? static_cast<int64_t>(l->size()) : -1;
  }
  // The "err" of a redirect to the list page.
  static std::string redirectErr(const Answer& a) {
    // These are EXPECT checks because the ASSERT macros need a function returning void; the code
    // after them therefore has to cope with a wrong answer.
    EXPECT_EQ(a.status, 303) << a.body;
    const std::string_view loc = a.header.Get("Location");
    EXPECT_EQ(loc.rfind("/dashboards?err=", 0), 0U) << loc;
    // If there is no "=", find returns npos and adding 1 wraps to 0, so the whole location is
    // decoded and substr does not throw.
    Result<std::string> err = http::QueryUnescape(loc.substr(loc.find('=') + 1));
    return err ? *err : "";
  }

  std::string viewer_;
  std::string editor_;
};

TEST_F(DashboardIOTest, ExportTheShippedDashboardAsAViewer) {
  for (std::string_view prefix : {"", "/api/v1"}) {
    Answer a = get(std::string(prefix) + "/dashboards/quillfern-fleet-health/export", viewer_);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header.Get("Content-Disposition"),
              R"(attachment; filename="fleet-health.quillfern-dashboard.json")");
    // A search pinned to position 0 acts as a starts-with test. It fixes the order of the leading
    // keys and the two-space indent.
    EXPECT_EQ(
        a.body.rfind("{\n  \"uid\": \"quillfern-fleet-health\",\n  \"title\": \"Fleet health\","
                     "\n  \"description\": \"Shipped with Quillfern. Clone it with \\\"Save "
                     "as\\\" to make it yours.\",\n  \"format_version\": 2,",
                     0),
        0U)
        << a.body;
    // The length is asserted first because size() - 2 would wrap around on a shorter body and make
    // substr throw.
    ASSERT_GE(a.body.size(), 2U);
    EXPECT_EQ(a.body.substr(a.body.size() - 2), "}\n");
    // Six spaces are three levels deep: the file's object, the panels list and the panel itself.
    EXPECT_TRUE(contains(a.body, "\n      \"gridPos\": {\n        \"x\": 0,")) << a.body;
    // Nothing local is in the file.
    EXPECT_FALSE(contains(a.body, "is_system"));
    EXPECT_FALSE(contains(a.body, "created_at"));
  }
}

TEST_F(DashboardIOTest, ExportAnswersInPlainText) {
  for (std::string_view prefix : {"", "/api/v1"}) {
    Answer a = get(std::string(prefix) + "/dashboards/nope/export", viewer_);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  // The title's characters never reach the file name.
  Result<model::Dashboard> d = store::Dashboards(*store_).CloneDashboard(
      "quillfern-fleet-health", "CPU & Memory — Prod \"; x=<y>");
  ASSERT_TRUE(d);
  Answer a = get("/dashboards/" + d->uid + "/export", viewer_);
  // After "prod" the run '"; ' gives one dash, "=<" gives another, and the dash from the closing
  // ">" is trimmed, which leaves "prod-x-y".
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            R"(attachment; filename="cpu-memory-prod-x-y.quillfern-dashboard.json")");
  EXPECT_TRUE(contains(a.body, R"("title": "CPU \u0026 Memory — Prod \"; x=\u003cy\u003e")"))
      << a.body;
}

TEST_F(DashboardIOTest, ExportedFileImportsBack) {
  Answer first = importAPI(kFile);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.str("uid"), "ops-overview");
  std::optional<model::Dashboard> before = stored("ops-overview");
  ASSERT_TRUE(before);
  // A first import keeps the revision given in the file.
  EXPECT_EQ(before->revision, 3);

  Answer file = get("/dashboards/ops-overview/export", viewer_);
  ASSERT_EQ(file.status, 200);
  Answer again = importAPI(file.body, "?overwrite=1");
  ASSERT_EQ(again.status, 201) << again.body;
  std::optional<model::Dashboard> after = stored("ops-overview");
  ASSERT_TRUE(after);
  // Overwriting moves the revision on from 3 to 4 and keeps the same row id, so the dashboard is
  // updated in place and the total stays at two.
  EXPECT_EQ(after->revision, 4);
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(dashboards(), 2);
  // The loop below indexes both lists with one counter, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(after->panels.size(), before->panels.size());
  for (size_t i = 0; i < after->panels.size(); ++i) {
    model::Panel p = after->panels[i];
    // Panel and query ids may change when a dashboard is overwritten. They are copied from the
    // earlier state, so that the comparison covers everything else.
    p.id = before->panels[i].id;
    for (size_t k = 0; k < p.queries.size(); ++k) p.queries[k].id = before->panels[i].queries[k].id;
    EXPECT_EQ(p, before->panels[i]);
  }
  ASSERT_EQ(after->variables.size(), 1U);
  // The current value is held as JSON text, not as a list.
  EXPECT_EQ(after->variables[0].current, R"(["a"])");
  EXPECT_TRUE(after->variables[0].multi);
  // The same file again is the same export, revision aside.
  Answer second = get("/dashboards/ops-overview/export", viewer_);
  // Only lengths are compared, because the revision differs; 3 and 4 are both one digit, so the
  // size stays the same.
  EXPECT_EQ(second.body.size(), file.body.size());

  // Without overwrite the file lands beside the dashboard under a new uid.
  Answer beside = importAPI(file.body);
  ASSERT_EQ(beside.status, 201);
  EXPECT_NE(beside.str("uid"), "ops-overview");
  EXPECT_EQ(dashboards(), 3);
}

// The cases fail at different stages. The first three stop in the decoder and are explained, the
// blank title is caught just after decoding, and the rest are refused by the store, whose messages
// arrive without the "does not look like a dashboard file" lead. A shipped uid gives 409 with or
// without overwrite.
TEST_F(DashboardIOTest, RefusedFilesStoreNothing) {
  struct {
    const char* name;
    std::string body;
    std::string query;
    int status;
    std::string err;
  } cases[] = {
      {"shipped flag", R"({"title":"t","is_system":true})", "", 400,
       R"(remove "is_system" from the file and import again: whether a dashboard ships with )"
       "Quillfern is not something a file can claim"},
      {"typo", R"({"titel":"t"})", "", 400,
       R"(this file has a field Quillfern does not know, "titel" — check it for a typo)"},
      {"variable id", R"({"title":"t","variables":[{"id":1,"name":"v","type":"custom"}]})", "", 400,
       R"(remove "id" from the file and import again: row ids are local to an install)"},
      {"blank title", R"({"title":"   "})", "", 400, "this file has no dashboard title"},
      {"bad panel", R"({"title":"t","panels":[{"type":"topn","options":{"limit":500}}]})", "", 400,
       "import: panel 1 (topn): limit must be 0-100, got 500"},
      {"newer format", R"({"title":"t","format_version":3})", "", 400,
       "import: dashboard format version 3 is newer than this Quillfern understands (2)"},
      {"shipped uid", R"({"uid":"quillfern-fleet-health","title":"t"})", "", 409,
       R"("quillfern-fleet-health" is a shipped dashboard: shipped dashboards are read-only — )"
       "use Save as"},
      {"shipped uid, overwrite", R"({"uid":"quillfern-fleet-health","title":"t"})", "?overwrite=1",
       409,
       R"("quillfern-fleet-health" is a shipped dashboard: shipped dashboards are read-only — )"
       "use Save as"},
  };
  for (const auto& c : cases) {
    Answer a = importAPI(c.body, c.query);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.err(), c.err) << c.name;
  }
  // One body is not JSON, one is a list instead of an object, and one has a panel id that is not a
  // number. Only the start of the sentence is compared, since the rest is the decoder's cause.
  for (const char* body : {"not json", "[1]", R"({"title":"t","panels":[{"id":"x"}]})"}) {
    Answer a = importAPI(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.err().rfind("this does not look like a dashboard file: ", 0), 0U) << a.err();
  }
  // Checked after both loops, so one refused file that was stored anyway would show here.
  EXPECT_EQ(dashboards(), 1);
  // The shipped dashboard's own export is refused too.
  Answer shipped = get("/api/v1/dashboards/quillfern-fleet-health/export", viewer_);
  EXPECT_EQ(importAPI(shipped.body, "?overwrite=1").status, 409);
}

TEST_F(DashboardIOTest, TheImportReadsOneMebibyteAndTheFirstValue) {
  std::string body = R"({"title":"Big"})";
  // The 15 bytes of JSON are padded with spaces to exactly 1,048,576. White space after the value
  // does not matter, so only the size is being tested.
  body.resize(kMaxDashboardFile, ' ');
  EXPECT_EQ(importAPI(body).status, 201);
  body += ' ';
  Answer big = importAPI(body);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.err(), "that file is too large to be a dashboard");
  Answer two = importAPI(R"({"title":"First"} {"title":"Second"})");
  ASSERT_EQ(two.status, 201);
  EXPECT_EQ(two.str("title"), "First");
  // The shipped dashboard, "Big" and "First" make three; the oversized body and the second value
  // add nothing.
  EXPECT_EQ(dashboards(), 3);
}

TEST_F(DashboardIOTest, OnlyEditorsImport) {
  // A file with just a title is enough for an editor, as "Big" shows above, so the role is the
  // sole reason for this refusal.
  Answer a = importAPI(R"({"title":"t"})", "", viewer_);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.err(), "this needs the editor role");
  EXPECT_EQ(dashboards(), 1);
}

// Format 1 uses other keys than kFile does: "panel_key", "grid", "queries" and "ref_id" in place
// of "id", "gridPos", "targets" and "ref", with the query in an object of its own. They must land
// in the same model fields.
TEST_F(DashboardIOTest, AnOlderFileImports) {
  Answer a = importAPI(R"({"title":"Old","format_version":1,"panels":[
    {"panel_key":4,"type":"timeseries","grid":{"x":14,"y":0,"w":20,"h":6},
     "queries":[{"ref_id":"A","query":{"kind":"top_hosts","metric":"cpu.usage_pct"}}]}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::optional<model::Dashboard> d = stored(a.str("uid"));
  ASSERT_TRUE(d);
  // The stored dashboard keeps the version of its file and is not raised to 2.
  EXPECT_EQ(d->format_version, 1);
  ASSERT_EQ(d->panels.size(), 1U);
  EXPECT_EQ(d->panels[0].panel_key, 4);
  // The file asks for x 14 and width 20. The width is brought down to 12 and x back to 0, while y
  // and the height stay as given.
  EXPECT_EQ(d->panels[0].grid, (model::Grid{0, 0, 12, 6}));
  ASSERT_EQ(d->panels[0].queries.size(), 1U);
  EXPECT_EQ(d->panels[0].queries[0].ref_id, "A");
  EXPECT_EQ(d->panels[0].queries[0].spec.metric, "cpu.usage_pct");
}

TEST_F(DashboardIOTest, WebImport) {
  // Overwrite is set although no dashboard has this uid yet; the import then simply creates it.
  Answer up = importWeb({{"file", "ops.json", std::string(kFile)}, {"overwrite", "", "1"}});
  ASSERT_EQ(up.status, 303) << up.body;
  EXPECT_EQ(up.header.Get("Location"), "/dashboards/ops-overview/edit");

  // Pasted text wins over an uploaded file.
  Answer pasted = importWeb({{"document", "", R"(  {"uid":"pasted","title":"Pasted"}  )"},
                             {"file", "ops.json", std::string(kFile)}});
  ASSERT_EQ(pasted.status, 303);
  // The uid in the address shows which source was used. The total of three confirms that the
  // uploaded file was not imported as well, and the spaces around the pasted text do no harm.
  EXPECT_EQ(pasted.header.Get("Location"), "/dashboards/pasted/edit");
  EXPECT_EQ(dashboards(), 3);

  // An ordinary form works too.
  Answer form =
      post("/dashboards/import", {{"document", R"({"uid":"plain","title":"Plain"})"}}, editor_);
  EXPECT_EQ(form.header.Get("Location"), "/dashboards/plain/edit");

  // A paste of spaces counts as no paste, and with no file part either the user is asked for one
  // of the two.
  EXPECT_EQ(redirectErr(importWeb({{"document", "", "  "}})), "choose a file or paste a dashboard");
  // The form limit must leave room for a file one byte too large, or the message would be that the
  // form could not be read.
  EXPECT_EQ(redirectErr(importWeb({{"file", "big.json", std::string(kMaxDashboardFile + 1, ' ')}})),
            "that file is too large to be a dashboard");
  EXPECT_EQ(redirectErr(importWeb({{"document", "", R"({"title":"t","titel":"x"})"}})),
            R"(this file has a field Quillfern does not know, "titel" — check it for a typo)");
  // The API answers 409 for this file; the web form has only the redirect, so the store's sentence
  // travels in "err".
  EXPECT_EQ(redirectErr(importWeb({{"file", "f.json",
                                    R"({"uid":"quillfern-fleet-health",)"
                                    R"("title":"t"})"}})),
            R"("quillfern-fleet-health" is a shipped dashboard: shipped dashboards are )"
            "read-only — use Save as");
  // The shipped dashboard plus "ops-overview", "pasted" and "plain"; the four failed forms stored
  // nothing.
  EXPECT_EQ(dashboards(), 4);
}

}  // namespace
}  // namespace quillfern::api
