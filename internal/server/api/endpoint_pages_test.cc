/*
 * Drives the endpoint pages and their JSON routes against a real store, after checking the two
 * pure helpers, displayNameFor and endpointFromForm, on their own. The fixture builds a handler
 * with one console credential, and its helpers send forms, JSON or plain reads under that
 * credential. Tests put rows in through store_, act through a route, then look at the answer and
 * often at the store again, so a change to what is saved shows up as well as a change to the page.
 * Viewer accounts cover the routes that a reader may open and those that refuse one.
 */
#include "internal/server/api/endpoint_pages.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "internal/server/api/pages_testing.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/hosts.h"

namespace quillfern::api {
namespace {

using testing::basic;
using testing::contains;
using testing::encodeForm;
using testing::Form;

TEST(DisplayNameFor, Cases) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://shop/cart?x=1", "shop"},
      {"https://shop.test:8443#top", "shop.test:8443"},
      {"db.test:5432", "db.test:5432"},
      {"https://", "https://"},
      {"/path", "/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayNameFor(c.url), c.want) << c.url;
}

// Gives endpointFromForm the parsed form it requires. The content type and the body have to be in
// place before ParseForm, which reads both.
http::Request posted(const Form& f) {
  Result<http::Request> r = http::Request::Make("POST", "/endpoints/new");
  EXPECT_TRUE(r);
  r->header.Set("Content-Type", "application/x-www-form-urlencoded");
  r->SetBody(encodeForm(f));
  EXPECT_TRUE(r->ParseForm());
  return std::move(*r);
}

// Each field carries an awkward value. A checkbox counts by being non-empty, so "0" is on, while
// "" and a field that was not sent (check_tls, follow_redirects) are off. Text and numbers are
// trimmed first, so " 5 " reads as 5; "sixty" and "nan" read as 0, and an attached host of "web-1"
// reads as none.
TEST(EndpointFromForm, ReadsEveryField) {
  http::Request r = posted({{"url", "  https://shop.test/health?full=1 "},
                            {"check_http", "0"},  // any non-empty value is on
                            {"check_tcp", ""},
                            {"enabled", "1"},
                            {"method", " HEAD "},
                            {"expect_status", "204"},
                            {"keyword_mode", "absent"},
                            {"interval_seconds", "sixty"},
                            {"timeout_seconds", " 5 "},
                            {"info_days", "12.5"},
                            {"warn_fraction", "nan"},
                            {"attached_host_id", "web-1"},
                            {"ca_cert", " PEM \n"}});
  auto [e, name] = endpointFromForm(r);
  EXPECT_EQ(name, "shop.test");
  EXPECT_EQ(e.url, "https://shop.test/health?full=1");
  EXPECT_TRUE(e.check_http);
  EXPECT_FALSE(e.check_tcp);
  EXPECT_FALSE(e.check_tls);
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.follow_redirects);
  EXPECT_EQ(e.method, "HEAD");
  EXPECT_EQ(e.expect_status, 204);
  EXPECT_TRUE(e.keyword_absent);
  EXPECT_EQ(e.interval_seconds, 0);
  EXPECT_EQ(e.timeout_seconds, 5);
  EXPECT_DOUBLE_EQ(e.info_days, 12.5);
  EXPECT_EQ(e.warn_fraction, 0);
  EXPECT_FALSE(e.attached_host_id.has_value());
  EXPECT_EQ(e.ca_cert, "PEM");

  // An attached host of 0 means none, the same as an empty field; a real id may have spaces around
  // it.
  for (const char* attach : {"", "0", " 7 "}) {
    http::Request a = posted({{"url", "x"}, {"name", " mine "}, {"attached_host_id", attach}});
    auto [got, n] = endpointFromForm(a);
    EXPECT_EQ(n, "mine");
    // The expected value is picked by the first character: just " 7 " starts with a space, and for
    // "" the read gives the terminating zero.
    EXPECT_EQ(got.attached_host_id, *attach == ' ' ? std::optional<int64_t>(7) : std::nullopt)
        << attach;
  }
}

// Fixture for the route tests. The store and the handler come from PagesTest; the helpers here add
// the console credential to each request, so a test that needs a lesser role has to create an
// account and pass its token.
class EndpointPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Must follow the base SetUp, and the credential has to match the one in admin(), or the
    // requests sent by the admin helpers are refused.
    makeHandler("console", "console-password");
  }
  testing::Headers admin() { return {basic("console", "console-password")}; }
  Answer adminForm(std::string_view target, const Form& f) {
    testing::Headers h = admin();
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return serve("POST", target, h, encodeForm(f));
  }
  Answer adminJSON(std::string_view method, std::string_view target, std::string_view body) {
    return serve(method, target, admin(), body);
  }
  Answer adminGet(std::string_view target) { return serve("GET", target, admin()); }

  // A stored endpoint with the HTTP and TLS checks on.
  model::Endpoint stored(std::string_view name, std::string_view url = "https://shop.test/") {
    model::Endpoint e;
    e.url = std::string(url);
    // A marker that later tests look for, to tell whether an edit form shows the stored PEM and
    // whether a partial change keeps it.
    e.ca_cert = "STORED-PEM";
    Result<model::Endpoint> made = store::Endpoints(*store_).CreateEndpoint(name, e);
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }
  // Endpoints are addressed by their host_id, the same id that GetEndpoint takes. The tail is
  // appended as it is, so it brings its own "/" or "?".
  std::string path(const model::Endpoint& e, std::string_view tail = "") {
    return "/endpoints/" + std::to_string(e.host_id) + std::string(tail);
  }
};

// Covers the empty state, then a list read by a viewer. Markup arrives by two ways, a stored
// keyword and the err query parameter, and both have to come out escaped.
TEST_F(EndpointPagesTest, ListPage) {
  Answer empty = adminGet("/endpoints");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "Add the first endpoint")) << empty.body;

  model::Endpoint e = stored("shop");
  e.keyword = "<b>sale</b>";
  // Written through the store and not through a form, so the markup reaches the page exactly as
  // stored.
  ASSERT_TRUE(store::Endpoints(*store_).UpdateEndpoint(e, ""));
  const std::string viewer = account("vi", "viewer").token;
  Answer list = get("/endpoints?ok=Deleted&err=<i>broke</i>", viewer);
  EXPECT_FALSE(contains(list.body, "<b>sale</b>"));
  EXPECT_FALSE(contains(list.body, "<i>broke</i>"));
  EXPECT_EQ(list.status, 200);
  for (const char* want :
       {"<title>Quillfern — Endpoints</title>", ">shop</a>", "not probed yet", "first check is due",
        "Deleted", "&lt;i&gt;broke", "keyword: &lt;b&gt;"}) {
    EXPECT_TRUE(contains(list.body, want)) << want;
  }
  EXPECT_FALSE(contains(list.body, "Add the first endpoint"));
  // A viewer can read the list but may not open the form that adds to it.
  EXPECT_EQ(get("/endpoints/new", viewer).status, 403);
}

// The same form with two sets of starting values. "?check=tls" turns the HTTP check off and the
// TLS check on, raises the interval to 3600 seconds and changes the title and the back link.
TEST_F(EndpointPagesTest, NewFormForACertificate) {
  Answer plain = adminGet("/endpoints/new");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(contains(plain.body, "<title>Quillfern — New endpoint</title>"));
  EXPECT_TRUE(contains(plain.body, R"(name="check_http" value="1" checked)"));

  Answer cert = adminGet("/endpoints/new?check=tls");
  EXPECT_EQ(cert.status, 200);
  EXPECT_TRUE(contains(cert.body, "<title>Quillfern — Watch a certificate</title>"));
  EXPECT_TRUE(contains(cert.body, R"(href="/certificates">← Certificates)"));
  // The ">" straight after the value is the point of this text: a ticked box would have " checked"
  // there.
  EXPECT_TRUE(contains(cert.body, R"(name="check_http" value="1">)")) << cert.body;
  EXPECT_TRUE(contains(cert.body, R"(name="check_tls" value="1" checked)"));
  EXPECT_TRUE(contains(cert.body, R"(name="interval_seconds" min="10" value="3600")"));
}

// A refused form answers 200 with the form and the message; an accepted one answers 303 to the new
// detail page. The first post fails because its timeout of 11 seconds exceeds its interval of 10.
TEST_F(EndpointPagesTest, CreateFromTheForm) {
  Form f = {{"url", "https://shop/cart?x=1"}, {"check_http", "1"},       {"enabled", "1"},
            {"interval_seconds", "10"},       {"timeout_seconds", "11"}, {"name", "typed"}};
  Answer refused = adminForm("/endpoints/new", f);
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(
      contains(refused.body, "the timeout cannot be longer than the interval, or probes pile up"));
  EXPECT_TRUE(contains(refused.body, R"(value="https://shop/cart?x=1")")) << refused.body;
  // The rest of the input is kept, but there is no stored name yet, so the name field is empty
  // although "typed" was sent.
  EXPECT_TRUE(contains(refused.body, R"(name="name" value="")"));
  EXPECT_TRUE(contains(refused.body, R"(name="check_http" value="1" checked)"));

  // Index 4 is timeout_seconds, and the name has to stay last in the list for the pop_back below
  // to remove it.
  f[4].second = "5";
  f.pop_back();  // no name: taken from the URL
  Answer made = adminForm("/endpoints/new", f);
  EXPECT_EQ(made.status, 303);
  Result<std::vector<model::Endpoint>> all = store::Endpoints(*store_).ListEndpoints();
  // Exactly one row also shows that the refused post stored nothing.
  ASSERT_TRUE(all && all->size() == 1);
  EXPECT_EQ(all->front().hostname, "shop");
  EXPECT_EQ(made.header.Get("Location"), path(all->front(), "?ok=Created"));
}

TEST_F(EndpointPagesTest, EditAndDelete) {
  model::Endpoint e = stored("shop", "https://shop.test/health");
  Answer form = adminGet(path(e, "/edit?err=nope"));
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, R"(name="name" value="shop")"));
  EXPECT_TRUE(contains(form.body, "STORED-PEM"));
  EXPECT_TRUE(contains(form.body, "nope"));
  // An id that is a number but unknown gives 404; one that does not parse gives 400.
  EXPECT_EQ(adminGet("/endpoints/999/edit").status, 404);
  EXPECT_EQ(adminGet("/endpoints/x/edit").status, 400);

  // The name field cleared: renamed to the URL's display name.
  Form f = {{"url", "https://api.test/health"}, {"check_http", "1"},       {"enabled", "1"},
            {"interval_seconds", "60"},         {"timeout_seconds", "10"}, {"name", ""}};
  Answer saved = adminForm(path(e, "/edit"), f);
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header.Get("Location"), path(e, "?ok=Saved"));
  Result<model::Endpoint> got = store::Endpoints(*store_).GetEndpoint(e.host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hostname, "api.test");
  // The endpoint was stored with the TLS check on. The form sent no check_tls, which is how a
  // browser reports an unticked box, so saving turns it off.
  EXPECT_FALSE(got->check_tls);

  // A refused change shows the form again under the stored name.
  f[3].second = "5";
  Answer refused = adminForm(path(e, "/edit"), f);
  EXPECT_EQ(refused.status, 200);
  // 5 is below the minimum interval of 10 and also below the timeout of 10; the message expected
  // is the one about the minimum.
  EXPECT_TRUE(contains(refused.body, "the interval has to be at least 10 seconds"));
  EXPECT_TRUE(contains(refused.body, R"(name="name" value="api.test")"));

  Answer del = adminForm(path(e, "/delete"), {});
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.header.Get("Location"), "/endpoints?ok=Deleted");
  EXPECT_FALSE(store::Endpoints(*store_).GetEndpoint(e.host_id));
  // Deleting an id that does not exist redirects just as a real delete does, so a form sent twice
  // does no harm.
  EXPECT_EQ(adminForm("/endpoints/999/delete", {}).header.Get("Location"), "/endpoints?ok=Deleted");
}

// The page before and after the first probe. "Check now" is missing at first and present once a
// certificate evaluation is stored.
TEST_F(EndpointPagesTest, DetailPage) {
  model::Endpoint e = stored("shop");
  Answer fresh = adminGet(path(e));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(contains(fresh.body, "no probes yet"));
  EXPECT_TRUE(contains(fresh.body, "not read yet"));
  EXPECT_FALSE(contains(fresh.body, "Check now"));
  EXPECT_EQ(adminGet("/endpoints/999").status, 404);
  EXPECT_EQ(adminGet("/endpoints/abc").body, "invalid id\n");

  // A probed endpoint that is down, with a stored certificate evaluation.
  model::ProbeResult r;
  r.error = "dial tcp 192.0.2.1:443: connection refused";
  r.tls_checked = true;
  // Shown in whole days, rounded: 13.6 becomes "14 days".
  r.tls_days = 13.6;
  ASSERT_TRUE(store::Endpoints(*store_).RecordProbe({}, e, r, store_->NowMS()));
  model::CertState c;
  c.host_id = e.host_id;
  c.subject = "CN=shop.test";
  c.not_after = store_->NowMS() + 86'400'000;
  c.chain_valid = true;
  // The certificate's own tier is "ok" while its chain is "warning", which is the case the
  // sentence about an issuer above this one exists for.
  c.chain_tier = "warning";
  c.tier = "ok";
  c.reason = "fine for now";
  c.sans = {"shop.test", "www.shop.test"};
  model::Certificate ca;
  ca.subject = "CN=Shop CA";
  c.chain = {ca};
  c.last_checked = store_->NowMS();
  ASSERT_TRUE(store::CertStates(*store_).SaveCertState(c));
  Answer probed = adminGet(path(e));
  EXPECT_EQ(probed.status, 200);
  for (const char* want :
       {"dial tcp 192.0.2.1:443: connection refused", "14 days", "Check now", "trusted",
        "an issuer above this one is warning", "shop.test, www.shop.test", "CN=Shop CA",
        "fine for now", "status-warning", "0.00%", "1 probes"}) {
    // The single recorded probe failed, so uptime is 0 of 1: "0.00%" over "1 probes".
    EXPECT_TRUE(contains(probed.body, want)) << want;
  }
}

// The caller went away while the uptime was read: the page still answers, and the cut short
// read is not logged as a fault.
TEST_F(EndpointPagesTest, DetailPageOfACallerThatWentAway) {
  model::Endpoint e = stored("shop");
  model::ProbeResult up;
  ASSERT_TRUE(store::Endpoints(*store_).RecordProbe({}, e, up, store_->NowMS()));
  std::stop_source left;
  // Stopped before the request is made, so the read is cut short every time and the test depends
  // on no timing. The probe above was recorded with a token of its own and is not affected.
  left.request_stop();
  stop_ = left.get_token();
  std::string log;
  diag::SetLogSinkForTest([&log](std::string_view line) { log += line; });
  Answer a = adminGet(path(e));
  // The sink holds a reference to the local log, so it has to be taken out before the test
  // returns.
  diag::SetLogSinkForTest({});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(log, "");
}

// Creation through JSON: the role check, the refusals, then the defaults that fill whatever the
// body leaves out.
TEST_F(EndpointPagesTest, CreateAPI) {
  const std::string viewer = account("vi", "viewer").token;
  EXPECT_EQ(serve("POST", "/api/v1/endpoints", {testing::cookie(viewer)}, "{}").status, 403);
  Answer list = get("/api/v1/endpoints", viewer);
  EXPECT_EQ(list.status, 200);
  // No endpoints is an empty array, so a client can always iterate over the answer.
  EXPECT_EQ(list.body, "[]\n");

  Answer no_check = adminJSON("POST", "/api/v1/endpoints", R"({"url": "db.test:5432"})");
  EXPECT_EQ(no_check.status, 400);
  EXPECT_EQ(no_check.err(), "pick at least one check to run");
  EXPECT_EQ(adminJSON("POST", "/api/v1/endpoints", "{").status, 400);

  Answer tcp =
      adminJSON("POST", "/api/v1/endpoints", R"({"url": "db.test:5432", "check_tcp": true})");
  EXPECT_EQ(tcp.status, 201) << tcp.body;
  boost::json::object o = tcp.json().as_object();
  // Neither a name nor a scheme was sent, so the whole "db.test:5432" becomes the name.
  EXPECT_EQ(o.at("hostname").as_string(), "db.test:5432");
  EXPECT_EQ(o.at("interval_seconds").as_int64(), 60);
  EXPECT_EQ(o.at("timeout_seconds").as_int64(), 10);
  for (const char* key : {"enabled", "follow_redirects", "verify_tls", "check_tcp"})
    EXPECT_TRUE(o.at(key).as_bool()) << key;
  EXPECT_FALSE(o.at("check_http").as_bool());
  // The PEM is left out of the answer, and so is the certificate while none has been evaluated.
  EXPECT_FALSE(o.contains("ca_cert"));
  EXPECT_FALSE(o.contains("certificate"));

  Answer tls =
      adminJSON("POST", "/api/v1/endpoints",
                R"({"name": "cert", "url": "shop.test:443", "check_tls": true, "info_days": 45,
          "enabled": null, "ca_cert": "IGNORED"})");
  EXPECT_EQ(tls.status, 201) << tls.body;
  o = tls.json().as_object();
  EXPECT_EQ(o.at("hostname").as_string(), "cert");
  // The 45 that was sent comes back as 30. The null for "enabled" leaves the default of true in
  // force.
  EXPECT_EQ(o.at("info_days").to_number<double>(), 30);
  EXPECT_EQ(o.at("emerg_days").to_number<double>(), 1);
  EXPECT_EQ(o.at("cert_interval_seconds").as_int64(), 3600);
  EXPECT_TRUE(o.at("enabled").as_bool());
  // Read from the store, since the answer has no ca_cert key that could show whether the sent one
  // was taken.
  EXPECT_EQ(store::Endpoints(*store_).GetEndpoint(o.at("host_id").as_int64())->ca_cert, "");

  Answer taken = adminJSON("POST", "/api/v1/endpoints",
                           R"({"name": "cert", "url": "a.test:1", "check_tcp": true})");
  EXPECT_EQ(taken.status, 400);
  // Finding the prefix at position 0 makes this a starts-with test. The rest of the body is valid,
  // so the name already in use is what fails.
  EXPECT_EQ(taken.err().rfind("create host: ", 0), 0u) << taken.body;
}

TEST_F(EndpointPagesTest, ReadChangeDeleteAPI) {
  model::Endpoint e = stored("shop");
  // Gives the rename further down a name to collide with.
  stored("other", "https://other.test/");
  const std::string api = "/api/v1/endpoints/" + std::to_string(e.host_id);

  Answer one = adminGet(api);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json().as_object().at("hostname").as_string(), "shop");
  EXPECT_EQ(adminGet("/api/v1/endpoints/999").body, "{\"error\":\"no endpoint with that id\"}\n");
  EXPECT_EQ(adminGet("/api/v1/endpoints/x").body, "{\"error\":\"invalid id\"}\n");
  EXPECT_EQ(adminJSON("PATCH", "/api/v1/endpoints/999", "{}").status, 404);

  // A change holds only the fields it names; the checks below confirm that the PEM, the name and
  // the URL are untouched.
  Answer off = adminJSON("PATCH", api, R"({"enabled": false})");
  EXPECT_EQ(off.status, 200) << off.body;
  Result<model::Endpoint> got = store::Endpoints(*store_).GetEndpoint(e.host_id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->ca_cert, "STORED-PEM");
  EXPECT_EQ(got->hostname, "shop");
  EXPECT_EQ(got->url, e.url);

  EXPECT_EQ(adminJSON("PATCH", api, R"({"hostname": "shop-2"})").status, 200);
  EXPECT_EQ(store::Endpoints(*store_).GetEndpoint(e.host_id)->hostname, "shop-2");
  Answer clash = adminJSON("PATCH", api, R"({"hostname": "other"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.err().rfind("rename endpoint: ", 0), 0u) << clash.body;
  // A 0 that is sent counts as a value and is refused by the range check; it is not taken as a
  // field left out.
  Answer invalid = adminJSON("PATCH", api, R"({"timeout_seconds": 0})");
  EXPECT_EQ(invalid.err(), "the timeout has to be between 1 and 120 seconds");

  // The same id twice and then one that never existed: each answers 204 with no body, so a client
  // may repeat a delete.
  for (const std::string& target : {api, api, std::string("/api/v1/endpoints/999")}) {
    Answer del = adminJSON("DELETE", target, "");
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
  }
  EXPECT_EQ(adminGet(api).status, 404);
}

}  // namespace
}  // namespace quillfern::api
