// Malformed request bodies on every route that reads JSON or an import file, through the whole
// handler on a real store: each is refused or taken, never answered 500.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/mutation/mutation.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/store/hosts.h"

namespace quillfern::api {
namespace {

// Gives each test a handler, an admin session and hammer, which mutates, sends and checks. shown
// and shownAt build its pages callback: the first names fixed pages whatever the answer was, the
// second takes the new object's id from the answer. A test therefore lists only a target,
// well-formed starting bodies and the pages that read the result.
class MalformedBodiesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The Credentials test sends this same pair as "Basic console:pw", so the two have to change
    // together.
    makeHandler("console", "pw");
    admin_ = account("ada", "admin").token;
  }

  // Sends mutations of the bodies to method target (as the admin, or with headers); fails on any
  // answer of 500 or above. What a mutation created is then shown on the pages that read it
  // (pages(answer)), which must render too.
  void hammer(std::string_view method, std::string_view target, std::vector<std::string> bodies,
              const testing::Headers& headers = {},
              const std::function<std::vector<std::string>(const Answer&)>& pages = {}) {
    // Given headers replace the admin's cookie and are not added to it, so an agent push carries
    // its API key alone.
    const testing::Headers as =
        headers.empty() ? testing::Headers{testing::cookie(admin_)} : headers;
    // The tokens are pieces of JSON syntax and awkward values. 1e999 is well-formed JSON but
    // beyond the range of a double, so it tests the reading of numbers and not only of structure.
    mutation::ForEach(
        std::move(bodies), {"{", "}", "[", "]", "\"", ":", ",", "null", "-1", "1e999", "\"\""},
        [&](const std::string& body) {
          Answer a = serve(method, target, as, body);
          // A mutation may still be a valid body, so success passes as well as refusal. The check
          // does not stop the run, so one run can report several bad bodies.
          EXPECT_LT(a.status, 500)
              << method << " " << target << " " << mutation::Escape(body) << ": " << a.body;
          // Only a body that was taken can have left something to show. An empty function counts
          // as false, so calls without pages end here.
          if (a.status >= 300 || !pages) return;
          for (const std::string& page : pages(a)) {
            Answer shown = get(page, admin_);
            // A page may answer 404 and still pass. The body is cut to 300 characters to keep a
            // failure message readable.
            EXPECT_LT(shown.status, 500)
                << page << " after " << mutation::Escape(body) << ": " << shown.body.substr(0, 300);
          }
        },
        250);
  }

  // The same pages after every answer.
  static std::function<std::vector<std::string>(const Answer&)> shown(
      std::vector<std::string> pages) {
    // The closure owns the list, because hammer calls it after shown has returned. Each call hands
    // out a copy, so the list is still there for the next answer.
    return [pages = std::move(pages)](const Answer&) { return pages; };
  }

  // The pages of the object an answer describes by its key ("id", "uid", "host_id").
  static std::function<std::vector<std::string>(const Answer&)> shownAt(
      std::string key, std::vector<std::string> patterns) {
    return [key = std::move(key), patterns = std::move(patterns)](const Answer& a) {
      std::vector<std::string> out;
      boost::json::value v = a.json();
      // An answer that is not an object, or lacks the key, gives a null pointer and so no pages to
      // visit; it does not fail the test.
      const boost::json::value* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
      if (f == nullptr) return out;
      // A string is taken as it is and an integer is written in decimal. Another type gives an
      // empty id, which also means no pages.
      const std::string id = f->is_string()  ? std::string(f->get_string())
                             : f->is_int64() ? std::to_string(f->get_int64())
                                             : "";
      if (id.empty()) return out;
      for (const std::string& p : patterns) {
        std::string page = p;
        // Only the first "{}" is filled: with id 7, "/alerts/rules/{}" becomes "/alerts/rules/7".
        // A pattern without it, such as "/alerts/rules", is visited unchanged.
        if (const size_t at = page.find("{}"); at != std::string::npos) {
          // A uid can come from the mutated body and hold a slash or a quote; escaping keeps it
          // within one path segment.
          page.replace(at, 2, http::PathEscape(id));
        }
        out.push_back(std::move(page));
      }
      return out;
    };
  }

  std::string admin_;
};

TEST_F(MalformedBodiesTest, RulesChannelsEndpointsAndDashboards) {
  // Adjacent literals join into one body, and a comma outside the quotes starts the next, so this
  // list holds two bodies.
  hammer("POST", "/api/v1/alert-rules",
         {R"({"name":"cpu","metric":"cpu.usage_pct","crit_threshold":90,"warn_threshold":80,)"
          R"("direction":"above","scope_kind":"tag","scope_value":"db","duration_sec":60})",
          R"({"name":"fs","metric":"fs.used_pct","selector":"glob:/data*","crit_threshold":1})"},
         {}, shownAt("id", {"/alerts/rules/{}", "/api/v1/alert-rules/{}", "/alerts/rules"}));
  // The preview calls pass no pages, so only their own answers are checked.
  hammer("POST", "/api/v1/alert-rules/preview",
         {R"({"name":"cpu","metric":"cpu.usage_pct","crit_threshold":90,"from":"now-1h"})"});
  hammer("POST", "/api/v1/channels",
         {R"({"name":"hook","type":"webhook","min_severity":"warning",)"
          R"("config":{"url":"http://127.0.0.1:9/x"},"routes":[{"kind":"host","value":"web-*"}]})"},
         {}, shownAt("id", {"/settings/channels/{}", "/settings/channels"}));
  hammer("POST", "/api/v1/notifications/preview",
         {R"({"subject":"{{.Hostname}} is {{.Severity}}","body":"on {{.Rule}}"})"});
  // The pages of an endpoint are addressed by its host_id, so that is the key taken from the
  // answer.
  hammer("POST", "/api/v1/endpoints",
         {R"({"name":"cert","url":"shop.test:443","check_tls":true,"info_days":45})",
          R"({"url":"db.test:5432","check_tcp":true,"timeout_seconds":5})"},
         {}, shownAt("host_id", {"/endpoints/{}", "/endpoints/{}/edit", "/endpoints"}));
  // The uid is part of the body, so mutations of it reach the page addresses as well.
  hammer("POST", "/api/v1/dashboards",
         {R"({"uid":"ops","title":"Ops","panels":[{"type":"text","gridPos":{"w":6,"h":4}},)"
          R"({"type":"timeseries","targets":[{"metric":"cpu.usage_pct","refId":"A"}]}]})"},
         {}, shownAt("uid", {"/dashboards/{}", "/dashboards/{}/edit", "/dashboards/{}/export"}));
  hammer("POST", "/api/v1/dashboards/import",
         {R"({"uid":"imp","title":"Imported","panels":[{"type":"stat",)"
          R"("gridPos":{"x":0,"y":0,"w":6,"h":4},"targets":[{"metric":"mem.used_pct"}]}]})"},
         {}, shownAt("uid", {"/dashboards/{}", "/dashboards/{}/edit", "/dashboards"}));
}

TEST_F(MalformedBodiesTest, AgentPush) {
  Result<model::CreatedHost> host = store::Hosts(*store_).CreateHost("web-1");
  // Has to stop the test on failure, because the key and id of the host are used below.
  ASSERT_TRUE(host) << host.error().text();
  // The push is sent with the host's own key, but hammer fetches the pages afterwards with the
  // admin session. The host already exists, so its page address is fixed and needs nothing from
  // the answer.
  hammer("POST", "/api/v1/metrics",
         {R"({"hostname":"web-1","timestamp":"2024-03-08T00:00:00Z","cpu":{"usage_pct":12.5,)"
          R"("cores_pct":[10,15.5]},"memory":{"total_bytes":8000,"used_bytes":3000},)"
          R"("disks":[{"mount":"/","device":"sda1","total_bytes":100,"used_bytes":40,)"
          R"("usage_pct":40}],"network":[{"interface":"eth0","rx_bytes_per_sec":100}],)"
          R"("load":{"one":0.5},"uptime_sec":3600,"processes":[{"pid":42,"name":"nginx"}]})"},
         {{"X-API-Key", host->api_key}},
         shown({"/hosts/" + std::to_string(host->host.id), "/hosts", "/"}));
}

TEST_F(MalformedBodiesTest, QueriesSettingsMaintenanceAndConfigImport) {
  hammer(
      "POST", "/api/v1/query",
      {R"({"from":"now-1h","to":"now","points":100,"queries":[{"ref":"3:A","kind":"top_volumes"},)"
       R"({"ref":"3:B","kind":"series","metric":"cpu.usage_pct"}],"vars":{"host":"web-1"}})"});
  // Settings that were taken stay in the store, so later mutations and page reads run on what the
  // earlier ones left.
  hammer("PUT", "/api/v1/settings",
         {R"({"timezone":"Europe/Oslo","retention_raw_days":"30","quiet_hours_start":"22:00"})"},
         {}, shown({"/settings", "/"}));
  // Both windows last 3,600,000 ms, one hour. The first happens once; the second repeats every
  // second week on Monday and Wednesday, ten times in all, which brings the rule parser under test
  // too.
  hammer("POST", "/api/v1/maintenance",
         {R"({"name":"Patch night","matcher_kind":"tag","matcher_value":"db",)"
          R"("starts_at":1709856000000,"ends_at":1709859600000,"comment":"kernel"})",
          R"({"name":"Weekly","matcher_kind":"all","starts_at":1709856000000,)"
          R"("ends_at":1709859600000,"rrule":"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10"})"});
  // One import holds settings and several kinds of object, so there is no single id to follow and
  // the pages are a fixed list.
  hammer("POST", "/api/v1/config?apply=1",
         {R"({"quillfern_config_version":1,"settings":{"instance_name":"Lab"},)"
          R"("alert_rules":[{"name":"cpu","metric":"cpu.usage_pct","crit_threshold":90}],)"
          R"("notification_channels":[{"name":"hook","type":"webhook",)"
          R"("config":{"url":"http://127.0.0.1:9/"},"routes":[{"kind":"tag","value":"db"}]}],)"
          R"("endpoints":[{"name":"db","url":"db.test:5432","check_tcp":true}],)"
          R"("dashboards":[{"uid":"cfg","title":"Cfg","panels":[{"type":"text"}]}],)"
          R"("maintenance_windows":[{"name":"Weekly","matcher_kind":"all","starts_at":1,)"
          R"("ends_at":3600000,"rrule":"FREQ=WEEKLY;BYDAY=MO"}]})"},
         {},
         shown({"/alerts/rules", "/settings/channels", "/endpoints", "/dashboards", "/settings",
                "/settings/config.json", "/"}));
}

// Malformed session cookies and Authorization headers are refused (or, for the admin's own
// session, let in), never answered 500.
TEST_F(MalformedBodiesTest, Credentials) {
  // The second cookie makes mutations also hit the separator between pairs, not just the session's
  // own name and value.
  const std::string cookie = "quillfern_session=" + admin_ + "; theme=dark";
  mutation::ForEach(
      {cookie, "Bearer quillfern_pat_0123456789abcdef",
       "Basic " + encoding::Base64Encode("console:pw")},
      {";", "=", "\"", " ", "Bearer ", "Basic ", "quillfern_pat_", "quillfern_session="},
      [&](const std::string& value) {
        // Each value goes into both headers in turn, so a cookie string is also read as an
        // Authorization value and a Basic or Bearer value as a cookie.
        for (const char* header : {"Cookie", "Authorization"}) {
          Answer a = serve("GET", "/api/v1/hosts", {{header, value}});
          EXPECT_LT(a.status, 500) << header << ": " << mutation::Escape(value) << ": " << a.body;
        }
      },
      500);
}

}  // namespace
}  // namespace quillfern::api
