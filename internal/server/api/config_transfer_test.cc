/*
 * Sends requests to the configuration export and import routes and checks both the answers and
 * what the store holds afterwards. The fixture prepares a handler and an administrator's token,
 * and its helpers send a bundle as a JSON body or as a multipart form with that token as the
 * cookie. Previews and applied imports are told apart by loading the settings from the store
 * again, not only by the answer's own "applied". One test drops a table so that import and export
 * stop at the storage layer, and collects the log lines meanwhile.
 */
#include "internal/server/api/config_transfer.h"

#include <gtest/gtest.h>

#include "internal/server/api/pages_testing.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

class ConfigTransferTest : public testing::PagesTest {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base one has to be called here, before
  // the handler and the account are made.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    admin_ = account("ada", "admin").token;
  }
  // The body goes out exactly as given, so a test can also send text that is not JSON, such as
  // "nope".
  Answer postAPI(std::string_view target, std::string_view body) {
    return serve("POST", target, {testing::cookie(admin_), {"Content-Type", "application/json"}},
                 body);
  }
  // A multipart form with the file "file" (when not empty) and the pasted "config".
  Answer postMultipart(std::string_view file, std::string_view pasted) {
    // An empty file leaves the whole "file" part out instead of sending an empty one. The
    // delimiter lines are "--b0", matching the boundary named in the request's Content-Type, and a
    // blank line parts each part's headers from its content.
    std::string body;
    if (!file.empty()) {
      body += "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n";
      body += "Content-Type: application/json\r\n\r\n" + std::string(file) + "\r\n";
    }
    // The line break before a delimiter belongs to the delimiter, so the pasted text arrives
    // without it. The two extra hyphens in "--b0--" end the form.
    body += "--b0\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n" +
            std::string(pasted) + "\r\n--b0--\r\n";
    return serve("POST", "/settings/import",
                 {testing::cookie(admin_), {"Content-Type", "multipart/form-data; boundary=b0"}},
                 body);
  }
  std::string admin_;
};

TEST_F(ConfigTransferTest, ExportIsAnAttachmentForAdminsOnly) {
  // A stored credential gives the export something it has to hide.
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("smtp_password", "hunter2"));
  for (const char* path : {"/settings/config.json", "/api/v1/config"}) {
    Answer a = get(path, admin_);
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    // An exact file name can be expected only while the clock behind the stamp stands still; with
    // running time it would differ from run to run.
    EXPECT_EQ(a.header.Get("Content-Disposition"),
              "attachment; filename=\"quillfern-config-20240308-000000.json\"");
    // Pins the two-space indent and the version as the first key.
    EXPECT_TRUE(a.body.starts_with("{\n  \"quillfern_config_version\": 1,\n")) << a.body;
    EXPECT_TRUE(a.body.ends_with("}\n"));
    // The password may appear nowhere in the download. The placeholder stands in its place, the
    // same text that, in an imported channel, leaves the stored value alone.
    EXPECT_FALSE(contains(a.body, "hunter2"));
    EXPECT_TRUE(contains(a.body, "\"smtp_password\": \"__quillfern_keep_existing__\""));
  }
  const std::string viewer = account("vic", "viewer").token;
  // Being signed in is not enough: a viewer's token is recognised but refused with 403.
  EXPECT_EQ(get("/api/v1/config", viewer).status, 403);
}

TEST_F(ConfigTransferTest, JSONImportPreviewsUnlessApplyIsOne) {
  const std::string body =
      R"({"quillfern_config_version":1,"settings":{"instance_name":"Lab","smtp_password":"p4ss"}})";
  // The second target shows that "true" does not count as "1": it still gives a preview.
  for (const char* target : {"/api/v1/config", "/api/v1/config?apply=true"}) {
    Answer a = postAPI(target, body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(a.json().at("applied").as_bool()) << target;
    EXPECT_FALSE(contains(a.body, "p4ss"));
    // The plan shows eight bullets where the new password would stand, so neither a preview nor
    // its answer repeats the secret.
    EXPECT_TRUE(contains(a.body, "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  }
  // Loading the settings from the store shows that the two previews wrote nothing, which the
  // answer alone could not prove.
  Result<store::Settings> before = store::StoredSettings(*store_).LoadSettings();
  EXPECT_NE(before->Str("instance_name"), "Lab");

  Answer a = postAPI("/api/v1/config?apply=1", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json().at("applied").as_bool());
  Result<store::Settings> after = store::StoredSettings(*store_).LoadSettings();
  EXPECT_EQ(after->Str("instance_name"), "Lab");
  // The mask belongs to the plan only; the value written is the real one from the bundle.
  EXPECT_EQ(after->Str("smtp_password"), "p4ss");

  Answer empty = postAPI("/api/v1/config", R"({"quillfern_config_version":1})");
  ASSERT_EQ(empty.status, 200);
  // A plan without changes carries null here, not an empty array, so a client has to accept both.
  EXPECT_TRUE(empty.json().at("plan").at("changes").is_null()) << empty.body;
}

TEST_F(ConfigTransferTest, JSONImportRefusals) {
  // One case for each refusal: no version, a version above the supported 1, and text that is not
  // JSON. The last text ends at its colon because a cause follows it, which is why the check below
  // compares only the start.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"{}", "no quillfern_config_version in this file; it is not an export from this product"},
      {R"({"quillfern_config_version":2})",
       "this file is version 2 and this build understands up to 1; upgrade the server before "
       "importing it"},
      {"nope", "this is not a Quillfern configuration file: "},
  };
  for (const auto& c : cases) {
    Answer a = postAPI("/api/v1/config", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_TRUE(a.err().starts_with(c.want)) << a.body;
  }
}

TEST_F(ConfigTransferTest, ImportPageRendersThePlanAtOnce) {
  Answer empty = get("/settings/import", admin_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "<h1 class=\"page-title\">Import configuration</h1>"));
  // Without a submitted bundle there is no plan, so its heading must be missing too.
  EXPECT_FALSE(contains(empty.body, "What this would do"));

  // Surrounding blank lines are trimmed; the page keeps the text for Apply.
  Answer a =
      post("/settings/import",
           Form{{"config", "\n\n{\"quillfern_config_version\":1,\"settings\":{\"x\":\"1\"}}\n"}},
           admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "What this would do"));
  // An unknown setting such as "x" does not fail the import: it is listed as skipped, with the
  // reason.
  EXPECT_TRUE(contains(a.body, "cfg-skip"));
  EXPECT_TRUE(contains(a.body, "this build has no such setting"));
  EXPECT_FALSE(contains(a.body, "Applied."));

  Answer nothing =
      post("/settings/import", Form{{"config", "{\"quillfern_config_version\":1}"}}, admin_);
  EXPECT_TRUE(
      contains(nothing.body, "This file asks for nothing this install does not already have."));

  // Two blanks trim to nothing and count as no input. The page reports this inside a normal 200
  // answer, where the JSON route answers 400 for a body it cannot parse.
  Answer bad = post("/settings/import", Form{{"config", "  "}}, admin_);
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(contains(bad.body, "choose a file or paste the configuration"));
}

TEST_F(ConfigTransferTest, ImportPageAppliesAndAChosenFileWins) {
  // File and pasted text name different instances, so the answer shows which one was read.
  Answer a =
      postMultipart(R"({"quillfern_config_version":1,"settings":{"instance_name":"FromFile"}})",
                    R"({"quillfern_config_version":1,"settings":{"instance_name":"Pasted"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "FromFile"));
  // The paste box is refilled with the text that was read, so the losing text must not turn up
  // there either.
  EXPECT_FALSE(contains(a.body, "Pasted"));

  Answer applied =
      post("/settings/import",
           Form{{"config", R"({"quillfern_config_version":1,"settings":{"instance_name":"Lab"}})"},
                {"apply", "1"}},
           admin_);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(contains(applied.body, "Applied."));
  // The plan's heading changes from "What this would do" to "What changed" once the import has
  // been applied.
  EXPECT_TRUE(contains(applied.body, "What changed"));
  Result<store::Settings> s = store::StoredSettings(*store_).LoadSettings();
  EXPECT_EQ(s->Str("instance_name"), "Lab");
}

TEST_F(ConfigTransferTest, AStoppedImportIsAFailureOnBothRoutes) {
  {
    // The inner block gives the writer lease back before the requests below run, since an import
    // has to write as well.
    Result<sqlite::Pool::Lease> w = store_->Writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("DROP TABLE maintenance_window"));
  }
  // The bundle itself is well formed, so the failure comes from the missing table and must answer
  // 500, not 400.
  const std::string bundle =
      R"({"quillfern_config_version":1,"settings":{"instance_name":"Lab"},
          "maintenance_windows":[{"name":"Later","matcher_kind":"all","mode":"suppress_notify",
                                  "starts_at":1000,"ends_at":2000}]})";
  std::string log;
  diag::SetLogSinkForTest([&log](std::string_view line) { log += line; });
  Answer api = postAPI("/api/v1/config?apply=1", bundle);
  EXPECT_EQ(api.status, 500) << api.body;
  EXPECT_TRUE(contains(api.err(), "maintenance_window")) << api.body;
  Answer exported = get("/api/v1/config", admin_);
  EXPECT_EQ(exported.status, 500) << exported.body;
  EXPECT_TRUE(contains(exported.err(), "maintenance_window")) << exported.body;
  // The sink refers to the local string, so it is removed before that string goes out of scope.
  diag::SetLogSinkForTest({});
  // Each 500 leaves its cause in the log.
  EXPECT_TRUE(contains(log, "quillfern-server: import config: ")) << log;
  EXPECT_TRUE(contains(log, "quillfern-server: export config: ")) << log;

  Answer page = post("/settings/import", Form{{"config", bundle}, {"apply", "1"}}, admin_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "banner-error")) << page.body;
  EXPECT_TRUE(contains(page.body, "maintenance_window"));
  EXPECT_FALSE(contains(page.body, "Applied.")) << "a stopped import is not reported as applied";
  EXPECT_FALSE(contains(page.body, "What changed"));
  EXPECT_TRUE(contains(page.body, "Later"));  // the text stays in the paste box
}

TEST_F(ConfigTransferTest, ChannelsAreSavedWithTheirTypeChecks) {
  // Created by hand with other letter case, with a credential the file holds as a placeholder.
  model::Channel ch;
  // The bundle says "ops"; the import has to find this channel regardless of case and update it.
  ch.name = "OPS";
  ch.type = "webhook";
  ch.min_severity = "warning";
  ch.config = {{"url", "https://hooks.test/s3cr3t"}};
  ASSERT_TRUE(store::Channels(*store_).WriteChannel(ch, {}));
  Answer a = postAPI("/api/v1/config?apply=1",
                     R"({"quillfern_config_version":1,"notification_channels":[
                         {"name":"ops","type":"webhook","enabled":true,"min_severity":"critical",
                          "config":{"url":"__quillfern_keep_existing__"},
                          "routes":[{"kind":"tag","value":"prod"}]},
                         {"name":"odd","type":"carrier-pigeon","enabled":true,
                          "min_severity":"warning","config":{"a":"b"}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The unknown type is reported in the plan while the request still answers 200 and the other
  // channel is saved. The backslashes are part of the search text, because quotes inside a JSON
  // string are escaped.
  EXPECT_TRUE(contains(a.body, "channel \\\"odd\\\": unknown channel type")) << a.body;
  Result<std::optional<model::Channel>> got = store::Channels(*store_).GetChannel(ch.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->min_severity, "critical");
  // The placeholder in the bundle left the stored address as it was, although the severity beside
  // it changed.
  EXPECT_EQ((*got)->config.Str("url"), "https://hooks.test/s3cr3t");
  Result<std::vector<model::Route>> routes = store::Channels(*store_).Routes(ch.id);
  ASSERT_TRUE(routes);
  // The channel was created without routes, so this one came from the bundle.
  EXPECT_EQ(routes->size(), 1u);
}

}  // namespace
}  // namespace quillfern::api
