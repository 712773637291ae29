// Tests of the page frame: its data, the two frames as the page-template file draws them, the
// renderers over a real store, and the content templates of the sign-in and account pages.
#include "internal/server/api/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/funcs.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/pages.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/account.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::api {
namespace {

using tmpl::Value;

// An instant in Unix milliseconds. Test data is written as offsets from it, so relative times such
// as "2m ago" come out the same on every run.
constexpr int64_t kNow = 1'700'000'000'000;

// The templates' clock, standing still at kNow.
const FakeClock& fixedClock() {
  // Allocated once and never freed. The shared template set keeps a pointer to this clock until
  // the program ends, so the clock must not be destroyed before it.
  static const FakeClock* c = new FakeClock(FakeClock::FromMS(kNow));
  return *c;
}

bool has(const std::string& page, std::string_view needle) {
  return page.find(needle) != std::string::npos;
}

const tmpl::Set& templates() {
  // Parsed on first use and shared by the tests that call this. When parsing fails, the cause is
  // reported and an empty set takes its place, so later lookups fail as ordinary expectations and
  // no null pointer is followed.
  static const std::unique_ptr<tmpl::Set> set = [] {
    Result<std::unique_ptr<tmpl::Set>> s =
        ParsePageTemplates({.clock = &fixedClock(), .asset = {}});
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return std::make_unique<tmpl::Set>();
    }
    return std::move(*s);
  }();
  return *set;
}

// Renders one frame straight from PageData, without a store or a response. A failure is recorded
// and gives "", on which a has() check fails in turn.
std::string frame(const PageData& p, std::string_view name = "layout") {
  Result<std::string> out = templates().Execute(name, p);
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? *out : "";
}

// A signed-in person: the user supplies the name and the role, and a session is present, which
// sets this caller apart from the console and from a token.
Viewer accountViewer(std::string name, std::string role) {
  Viewer v;
  v.user = model::User{};
  v.user->username = std::move(name);
  v.user->role = std::move(role);
  v.session = model::Session{};
  return v;
}

// Name, role and flags for the four kinds of caller. The console and the admin token both count as
// admin, but break_glass is set for the console alone, which has no user record behind it.
TEST(PageData, CallerNameRoleAndFlags) {
  Viewer console;
  console.break_glass = true;
  Viewer token;
  token.token = true;
  token.token_role = "admin";
  Viewer editor = accountViewer("ada", "editor");
  struct {
    const Viewer* v;
    const char* name;
    const char* role;
    bool break_glass;
    bool admin;
  } cases[] = {
      {nullptr, "", "", false, false},
      {&console, "console admin", "admin", true, true},
      {&token, "api token", "admin", false, true},
      {&editor, "ada", "editor", false, false},
  };
  // The settings are null throughout, so what varies between rounds comes from the caller; title,
  // key, content and count must pass through unchanged for each.
  for (const auto& c : cases) {
    PageData p = framePageData("Hosts", "hosts", "<p>x</p>", 3, nullptr, c.v);
    EXPECT_EQ(p.viewer_name, c.name);
    EXPECT_EQ(p.viewer_role, c.role);
    EXPECT_EQ(p.break_glass, c.break_glass) << c.name;
    EXPECT_EQ(p.is_admin, c.admin) << c.name;
    EXPECT_EQ(p.title, "Hosts");
    EXPECT_EQ(p.nav, "hosts");
    EXPECT_EQ(p.content.text, "<p>x</p>");
    EXPECT_EQ(p.open_alerts, 3);
  }
}

// The ways of ending at the default name, then the switch that draws the banner.
TEST(PageData, InstanceNameAndNotificationsSwitch) {
  EXPECT_EQ(instanceName(nullptr), "Quillfern");
  struct {
    const char* stored;  // nullptr: no row
    const char* want;
  } cases[] = {{nullptr, "Quillfern"},
               {"", "Quillfern"},
               {"   ", "Quillfern"},
               {"  Lab west ", "Lab west"},
               {"Prod", "Prod"}};
  for (const auto& c : cases) {
    store::Settings s;
    // A null entry leaves the map without the key, which is a different case from a key that holds
    // "".
    if (c.stored != nullptr) s.Set("instance_name", c.stored);
    EXPECT_EQ(instanceName(&s), c.want) << (c.stored ? c.stored : "(none)");
  }

  // The catalogue defaults have notifications on, so the banner needs an explicit "0".
  store::Settings on = store::Settings::Defaults();
  EXPECT_FALSE(framePageData("", "", "", 0, &on, nullptr).notifications_off);
  store::Settings off = store::Settings::Defaults();
  off.Set("notifications_enabled", "0");
  EXPECT_TRUE(framePageData("", "", "", 0, &off, nullptr).notifications_off);
  // Unreadable settings must not announce that notifications are off, so a null map leaves the
  // flag false.
  EXPECT_FALSE(framePageData("", "", "", 0, nullptr, nullptr).notifications_off);
}

// Checks the script's text and does not run it. The try and the empty catch matter most: where
// reading storage throws, the page still has to load.
TEST(ThemeScript, ReadsBothKeysInsideAGuard) {
  std::string js = ThemeScript().text;
  EXPECT_TRUE(has(js, "try{"));
  EXPECT_TRUE(has(js, "catch(e){}"));
  EXPECT_TRUE(has(js, R"("quillfern-contrast")==="cvd")"));
  EXPECT_TRUE(has(js, R"(setAttribute("data-contrast","cvd"))"));
  EXPECT_TRUE(has(js, R"("quillfern-rail")==="collapsed")"));
  EXPECT_TRUE(has(js, R"(setAttribute("data-rail","collapsed"))"));
}

// A request with just what agentBaseURL looks at: the host, whether it came over TLS, and the
// forwarded scheme, whose header is left out altogether when proto is empty.
http::Request requestFor(std::string host, bool tls = false, const std::string& proto = "") {
  http::Request r = *http::Request::Make("GET", "/hosts/new");
  r.host = std::move(host);
  r.tls = tls;
  if (!proto.empty()) r.header.Set("X-Forwarded-Proto", proto);
  return r;
}

// The stored HTTPS settings win while they are complete; otherwise the request decides. The plain
// request uses another host and port than the settings do, so each result shows which source was
// used.
TEST(AgentBaseURL, FromHTTPSSettingsOrTheRequest) {
  store::TLSSettings on;
  on.enabled = true;
  on.hostname = "mon.example.com";
  on.listen = ":443";
  on.certificate_pem = "CERT";
  on.private_key_pem = "KEY";
  // Copies the complete settings and alters the copy, so each case differs from a working set-up
  // in what its lambda changes and nothing carries over to the next.
  auto with = [&](auto change) {
    store::TLSSettings t = on;
    change(t);
    return std::optional<store::TLSSettings>(t);
  };
  http::Request plain = requestFor("10.0.0.5:8080");
  struct {
    const char* name;
    std::optional<store::TLSSettings> tls;
    const http::Request* r;
    const char* want;
  } cases[] = {
      {"default port", on, &plain, "https://mon.example.com"},
      {"empty listen", with([](auto& t) { t.listen = ""; }), &plain, "https://mon.example.com"},
      {"port", with([](auto& t) { t.listen = ":8443"; }), &plain, "https://mon.example.com:8443"},
      {"host part", with([](auto& t) { t.listen = "0.0.0.0:8443"; }), &plain,
       "https://mon.example.com:8443"},
      {"ipv6 port", with([](auto& t) {
         t.hostname = "2001:db8::5";
         t.listen = ":8443";
       }),
       &plain, "https://[2001:db8::5]:8443"},
      {"ipv6", with([](auto& t) { t.hostname = "2001:db8::5"; }), &plain, "https://[2001:db8::5]"},
      {"no hostname", with([](auto& t) { t.hostname = ""; }), &plain, "http://10.0.0.5:8080"},
      {"disabled", with([](auto& t) { t.enabled = false; }), &plain, "http://10.0.0.5:8080"},
      {"no key", with([](auto& t) { t.private_key_pem = " \n"; }), &plain, "http://10.0.0.5:8080"},
      {"unreadable", std::nullopt, &plain, "http://10.0.0.5:8080"},
  };
  // In "no key" the key is just white space, which has to count as not configured, or agents would
  // be sent to an HTTPS address that has no key to serve it.
  for (const auto& c : cases) EXPECT_EQ(agentBaseURLFrom(c.tls, *c.r), c.want) << c.name;

  // The forwarded scheme is matched in any case, so "HTTPS" from a proxy gives https although the
  // request itself arrived without TLS.
  http::Request forwarded = requestFor("mon.lan", false, "HTTPS");
  EXPECT_EQ(agentBaseURLFrom(std::nullopt, forwarded), "https://mon.lan");
  // The port in the Host header survives, here 8443 over TLS.
  http::Request over_tls = requestFor("mon.lan:8443", true);
  EXPECT_EQ(agentBaseURLFrom(std::nullopt, over_tls), "https://mon.lan:8443");
  http::Request forwarded_http = requestFor("mon.lan", false, "http");
  EXPECT_EQ(agentBaseURLFrom(std::nullopt, forwarded_http), "http://mon.lan");
}

// The order matters to the browser: the inline theme script has to come before the stylesheets so
// that the contrast and rail attributes are set before the first paint.
TEST(Layout, HeadLoadsEverythingInOrder) {
  std::string page = frame(framePageData("Hosts", "hosts", "", 0, nullptr, nullptr));
  EXPECT_TRUE(has(page, "<title>Quillfern — Hosts</title>"));
  const char* in_order[] = {
      R"(<meta charset="utf-8">)",
      R"(<meta name="viewport" content="width=device-width,initial-scale=1">)",
      "<title>",
      R"(<meta name="color-scheme" content="light dark">)",
      "<script>(function(){try{",
      R"(<link rel="icon" href="/static/favicon.svg?v=)",
      R"(href="/static/theme.css?v=)",
      R"(href="/static/quillfern.css?v=)",
      R"(href="/static/vendor/uPlot.min.css?v=)",
      R"(<script src="/static/vendor/uPlot.min.js?v=)",
      R"(<script src="/static/chart.js)",
      R"(<script src="/static/dashboard.js)",
      R"(<script src="/static/shell.js?v=)",
      "</head>",
  };
  size_t at = 0;
  for (const char* s : in_order) {
    // Each search starts at the previous match, so a tag that is present but too early counts as
    // missing.
    size_t next = page.find(s, at);
    ASSERT_NE(next, std::string::npos) << s << " missing or out of order";
    at = next;
  }
  // The last script is deferred and nothing comes between it and the end of the head.
  EXPECT_TRUE(has(page, "\" defer></script>\n</head>")) << page;
}

TEST(Layout, CallerBlockAndAdminGroup) {
  // No caller: no user block, no Admin group, no console note.
  std::string nobody = frame(framePageData("", "", "", 0, nullptr, nullptr));
  EXPECT_FALSE(has(nobody, "Sign out"));
  EXPECT_FALSE(has(nobody, ">Admin<"));
  EXPECT_FALSE(has(nobody, "console credential"));
  // With an empty title the document title is the product name without a dash, and the top bar
  // falls back to "Overview".
  EXPECT_TRUE(has(nobody, "<title>Quillfern</title>"));
  EXPECT_TRUE(has(nobody, R"(<div class="topbar-title">Overview</div>)"));
  EXPECT_TRUE(has(nobody, R"(<div class="instance-name muted">Quillfern</div>)"));

  Viewer admin = accountViewer("ada", "admin");
  // An admin account gets the Admin group but not the console note. The avatar is the first letter
  // of the name in upper case: "ada" gives "A".
  std::string a = frame(framePageData("Users", "users", "", 0, nullptr, &admin));
  EXPECT_TRUE(has(a, ">Admin<"));
  EXPECT_TRUE(has(a, R"(<span class="avatar" aria-hidden="true">A</span>)"));
  EXPECT_TRUE(has(a, R"(<span class="viewer-name">ada</span>)"));
  EXPECT_TRUE(has(a, R"(<form method="post" action="/logout">)"));
  EXPECT_TRUE(has(a, R"(<a class="nav-item active" href="/settings/users" aria-current="page")"));
  EXPECT_FALSE(has(a, "console credential"));

  Viewer editor = accountViewer("eve", "editor");
  std::string e = frame(framePageData("", "", "", 0, nullptr, &editor));
  // The group is left out of the markup entirely, links included, and not merely hidden by a
  // style.
  EXPECT_FALSE(has(e, ">Admin<"));
  EXPECT_FALSE(has(e, "/settings/tls"));
  EXPECT_TRUE(has(e, "Sign out"));

  Viewer console;
  console.break_glass = true;
  std::string c = frame(framePageData("", "", "", 0, nullptr, &console));
  EXPECT_TRUE(has(c, ">Admin<"));
  EXPECT_TRUE(has(c, ">console admin<"));
  EXPECT_TRUE(has(c, R"(<span class="viewer-role muted">admin</span>)"));
  // The console caller is pointed to the users page to make an account; the note appears for this
  // caller and for no other kind tried above.
  EXPECT_TRUE(has(c, R"(console credential — <a href="/settings/users">make an account</a>)"));

  Viewer token;
  token.token = true;
  token.token_role = "admin";
  // The Admin group follows the role and not the kind of caller, so an admin token sees it too.
  std::string t = frame(framePageData("", "", "", 0, nullptr, &token));
  EXPECT_TRUE(has(t, ">api token<"));
  EXPECT_TRUE(has(t, ">Admin<"));
}

TEST(Layout, BadgeActiveEntryBannerAndContent) {
  std::string none = frame(framePageData("Alerts", "alerts", "", 0, nullptr, nullptr));
  // A count of 0 draws no badge at all, where 3 draws one with the number and a title.
  EXPECT_FALSE(has(none, "nav-badge"));
  EXPECT_TRUE(has(none, R"(<a class="nav-item active" href="/alerts" aria-current="page")"));
  // The key given marks its own entry and must leave the others, such as Hosts, unmarked.
  EXPECT_EQ(none.find("active\" href=\"/hosts\""), std::string::npos);

  std::string three = frame(framePageData("", "", "", 3, nullptr, nullptr));
  EXPECT_TRUE(has(three, R"(<span class="nav-badge" title="3 open">3</span></a>)"));

  store::Settings off = store::Settings::Defaults();
  off.Set("notifications_enabled", "0");
  std::string banner = frame(framePageData("", "", "<p id=c>hi</p>", 0, &off, nullptr));
  EXPECT_TRUE(has(banner, "<strong>Notifications are switched off.</strong>"));
  EXPECT_TRUE(has(banner, R"(<a href="/settings#alerting">Turn them back on →</a>)"));
  // Both texts are known to be present or checked here by position: the banner has to stand above
  // the page's own content.
  EXPECT_LT(banner.find("switched off"), banner.find("<p id=c>hi</p>"));
  EXPECT_FALSE(has(frame(framePageData("", "", "", 0, nullptr, nullptr)), "switched off"));

  // Text is escaped everywhere but in the rendered content.
  Viewer odd = accountViewer("<b>x</b>", "viewer");
  // Three kinds of input in one page: the title and the viewer's name are plain text and get
  // escaped, while the content is already markup and passes through as it is.
  std::string esc = frame(framePageData("<i>T</i>", "", "<em>ok</em>", 0, nullptr, &odd));
  EXPECT_TRUE(has(esc, "&lt;i&gt;T&lt;/i&gt;"));
  EXPECT_TRUE(has(esc, "&lt;b&gt;x&lt;/b&gt;"));
  EXPECT_FALSE(has(esc, "<b>x</b>"));
  EXPECT_TRUE(has(esc, "<em>ok</em>"));
}

// Attributes, labels and hints that the palette and the top bar depend on; they have to be there
// even for a page without a caller.
TEST(Layout, PaletteAndTopBarHooks) {
  std::string page = frame(framePageData("", "", "", 0, nullptr, nullptr));
  // One entry uses the raw string form with an x as its delimiter because its text contains a
  // bracket followed by a quote, which would end a plain raw string early.
  for (const char* hook :
       {"data-rail-toggle", "data-cmdk-open", "data-cmdk hidden", "data-cmdk-input",
        "data-cmdk-list", R"(class="live-pill" data-live="on")", "data-live-label",
        R"(aria-label="Command palette")", R"(placeholder="Jump to a host, a page, an action…")",
        R"x(title="Collapse navigation (\)")x", "Ctrl K",
        R"(title="Live — metrics refresh in place")"}) {
    EXPECT_TRUE(has(page, hook)) << hook;
  }
}

// The frame for pages shown before sign-in. It keeps the stylesheets and the inline theme script,
// but has no sidebar, no chart library and no script loaded by address.
TEST(BareLayout, NoNavigationAndNoScriptButThePrePaint) {
  PageData p;
  p.title = "Sign in to Quillfern";
  p.content = tmpl::HTML{"<main class=\"auth-card\">x</main>"};
  std::string page = frame(p, "bare_layout");
  EXPECT_TRUE(has(page, "<title>Sign in to Quillfern</title>"));
  EXPECT_TRUE(has(page, "<main class=\"auth-card\">x</main>"));
  EXPECT_FALSE(has(page, "sidebar"));
  // This matches only scripts loaded by address; the inline one opens with a bare script tag and
  // is expected two lines below.
  EXPECT_FALSE(has(page, "<script src"));
  EXPECT_FALSE(has(page, "uPlot"));
  EXPECT_TRUE(has(page, "<script>(function(){try{"));
  EXPECT_TRUE(has(page, "/static/theme.css"));
  EXPECT_TRUE(has(page, "/static/quillfern.css"));
  EXPECT_TRUE(has(page, "<style>"));
}

// Fixture for the renderers, with a store that is opened afresh so they can read settings and
// count alerts.
class RenderTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    // The shared set is empty when the page templates did not parse. Stopping here gives one clear
    // failure in place of a 500 in every test.
    ASSERT_TRUE(templates().Has("layout"));
  }
};

// One render through the whole path: settings from the store, the caller's data, a content
// template and the frame. The sign-in content serves as a simple body and has no tie to the
// "users" key.
TEST_F(RenderTest, FramedPageReadsSettingsAndCounts) {
  // Saved with its spaces, so the trimmed name in the page shows that trimming happens on reading.
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("instance_name", "  Lab west "));
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("notifications_enabled", "0"));
  Viewer admin = accountViewer("ada", "admin");
  http::ResponseRecorder w;
  LoginData data;
  data.error = "wrong <password>";
  renderFramed(w, templates(), *store_, &admin, "Sign", "users", "login_content", tmpl::Ref(data));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(w.body(), "Lab west</div>"));
  EXPECT_TRUE(has(w.body(), "Notifications are switched off."));
  // Escaped exactly once. Had the frame escaped the finished content again, the text would hold
  // "&amp;lt;" and this would fail.
  EXPECT_TRUE(has(w.body(), "wrong &lt;password&gt;"));
  EXPECT_FALSE(has(w.body(), "nav-badge"));  // no open alerts
}

// Three failures: a template that does not exist, one that breaks while running inside the full
// frame, and the same one inside the bare frame.
TEST_F(RenderTest, FailingContentAnswers500AndNothingElse) {
  http::ResponseRecorder w;
  renderFramed(w, templates(), *store_, nullptr, "X", "", "no_such_content", Value());
  EXPECT_EQ(w.status(), 500);
  EXPECT_TRUE(w.body().starts_with("template error: ")) << w.body();
  // The frame must not be started when its content failed, so the body holds the error text alone.
  EXPECT_FALSE(has(w.body(), "<html"));

  // A content template that fails while running (a field the data does not have).
  tmpl::Set set(tmpl::Options{}, templateFuncs());
  // Both frames are valid and trivial here, so the 500 can come only from the content template,
  // which asks for a field that User does not offer.
  ASSERT_TRUE(set.Parse("t", R"({{define "broken"}}{{.Nope}}{{end}}{{define "layout"}}L{{end}})"
                             R"({{define "bare_layout"}}B{{end}})"));
  model::User u;
  // Each render gets a new recorder, since a recorder keeps the status and body of the answer
  // before.
  http::ResponseRecorder w2;
  renderFramed(w2, set, *store_, nullptr, "X", "", "broken", tmpl::Ref(u));
  EXPECT_EQ(w2.status(), 500);
  EXPECT_TRUE(has(w2.body(), "can't evaluate field Nope")) << w2.body();

  std::string logged;
  // Installed just for the last render, so the captured text belongs to that one. It refers to the
  // local string and is removed again before the checks.
  diag::SetLogSinkForTest([&](std::string_view line) { logged += line; });
  http::ResponseRecorder w3;
  renderBareFrame(w3, set, "Set up Quillfern", "broken", tmpl::Ref(u));
  diag::SetLogSinkForTest({});
  EXPECT_EQ(w3.status(), 500);
  EXPECT_TRUE(has(logged, "quillfern-server: template broken: ")) << logged;
}

// The same work through the Renderer class, with the caller taken from the request and not passed
// in.
TEST_F(RenderTest, RendererRendersWithTheTemplatesItIsGiven) {
  Renderer pages(templates(), *store_);
  http::Request r = requestFor("10.0.0.5:8080");
  // This is where renderPageFor finds the caller; without it the page would have no user block.
  withViewer(r, accountViewer("ada", "admin"));
  UsersData d;
  d.roles = roleOptions();
  d.me = "ada";
  http::ResponseRecorder w;
  // A plain struct picks the template overload, which wraps it with tmpl::Ref. The data is
  // referred to and not copied, so it has to live until the call returns.
  pages.renderPageFor(w, r, "Users", "users", "users_content", d);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(has(w.body(), "<title>Quillfern — Users</title>"));
  EXPECT_TRUE(has(w.body(), R"(<span class="viewer-name">ada</span>)"));
  EXPECT_TRUE(has(w.body(), "No accounts yet"));

  http::ResponseRecorder bare;
  // The temporary is enough here because it lives to the end of the full expression, which is
  // after the render.
  pages.renderBare(bare, "Set up Quillfern", "setup_content", SetupData{});
  EXPECT_EQ(bare.status(), 200);
  EXPECT_TRUE(has(bare.body(), "<title>Set up Quillfern</title>"));
  EXPECT_FALSE(has(bare.body(), "sidebar"));

  // The new store has no HTTPS hostname set, so the address falls back to the request's own host
  // and port.
  EXPECT_EQ(pages.agentBaseURL(r), "http://10.0.0.5:8080");
}

// The sign-in form on a first visit and after a failed try. The cursor starts in the username
// field while that is empty and in the password field once a username is filled in.
TEST(ContentTemplates, SignInPage) {
  LoginData d;
  d.next = "/alerts?state=open";
  http::ResponseRecorder w;
  renderBareFrame(w, templates(), "Sign in to Quillfern", "login_content", tmpl::Ref(d));
  ASSERT_EQ(w.status(), 200);
  const std::string& page = w.body();
  EXPECT_TRUE(has(page, "<title>Sign in to Quillfern</title>"));
  EXPECT_TRUE(has(page, "<h1>Sign in to Quillfern</h1>"));
  EXPECT_TRUE(has(page, "On-premises monitoring."));
  // The page to return to travels in a hidden field, with its query string intact.
  EXPECT_TRUE(has(page, R"(<input type="hidden" name="next" value="/alerts?state=open">)"));
  EXPECT_TRUE(has(
      page,
      R"(name="username" value="" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>)"));
  EXPECT_FALSE(has(page, R"(type="password" autocomplete="current-password" required autofocus)"));
  EXPECT_FALSE(has(page, "banner-error"));
  // With no notice set, its paragraph is left out and not drawn empty.
  EXPECT_FALSE(has(page, "<p class=\"auth-hint\">"));

  d.username = "ops";
  d.error = "that username and password do not match";
  d.notice = "Staff only.";
  // Executed without a frame this time, as just the form's own markup is of interest.
  Result<std::string> again = templates().Execute("login_content", d);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(
      has(*again, R"(type="password" autocomplete="current-password" required autofocus>)"));
  EXPECT_TRUE(has(*again, R"(value="ops")"));
  EXPECT_TRUE(has(*again, "that username and password do not match</div>"));
  EXPECT_TRUE(has(*again, R"(<p class="auth-hint">Staff only.</p>)"));
}

TEST(ContentTemplates, SetupPage) {
  SetupData d;
  // The quote in the token is deliberate: it must turn into "&#34;", or the attribute would end
  // after "tok" and the form would send a shortened token.
  d.token = "tok\"en";
  Result<std::string> page = templates().Execute("setup_content", d);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(has(*page, R"(<form method="post" action="/setup">)"));
  EXPECT_TRUE(has(*page, "This instance has no accounts yet. Create the first administrator."));
  EXPECT_TRUE(has(*page, R"(value="tok&#34;en")"));
  EXPECT_TRUE(has(
      *page,
      R"(name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus>)"));
  EXPECT_TRUE(has(*page, "At least 12 characters."));
  EXPECT_TRUE(
      has(*page, "The setup token is printed in the server console and changes on restart."));
  EXPECT_TRUE(has(*page, "Create administrator"));
}

// An enabled account with the few fields the pages show. The provider defaults to "local"; another
// value stands for an account whose password is kept elsewhere.
model::User user(int64_t id, std::string name, std::string role, std::string provider = "local") {
  model::User u;
  u.id = id;
  u.username = std::move(name);
  u.role = std::move(role);
  u.provider = std::move(provider);
  u.enabled = true;
  return u;
}

// Two accounts that differ in almost everything, so each row exercises the other branch of the
// template: local and directory, enabled and disabled, signed in before and never.
TEST(ContentTemplates, UsersPage) {
  UsersData d;
  d.roles = roleOptions();
  d.me = "ada";
  d.users.push_back(user(1, "ada", "admin"));
  // 120,000 ms before the fixed clock, which the page prints as "2m ago". The second account has
  // no last sign-in and shows "never".
  d.users.back().last_login_at = kNow - 120'000;
  d.users.back().display_name = "Ada L.";
  d.users.push_back(user(2, "lin", "editor", "ldap"));
  d.users.back().enabled = false;
  d.users.back().managed = true;
  Result<std::string> page = templates().Execute("users_content", d);
  ASSERT_TRUE(page) << page.error().text();
  const std::string& p = *page;
  // The "(you)" mark comes from comparing the row's username with d.me.
  EXPECT_TRUE(has(p, "<strong>ada</strong> <span class=\"muted\">(you)</span>"));
  EXPECT_TRUE(has(p, "2m ago"));
  EXPECT_TRUE(has(p, "<td>never</td>"));
  EXPECT_TRUE(has(p, R"(<span class="chip chip-offline">disabled</span>)"));
  EXPECT_TRUE(has(p, R"(action="/settings/users/2")"));
  // A disabled, managed account has its state carried in hidden fields with the values "0" and
  // "1".
  EXPECT_TRUE(has(p, R"(<input type="hidden" name="enabled" value="0">)"));
  EXPECT_TRUE(has(p, R"(<input type="hidden" name="managed" value="1">)"));
  EXPECT_TRUE(has(
      p,
      R"(<option value="editor" title="Rules, dashboards and notification channels, plus everything an Operator can do." selected>editor</option>)"));
  EXPECT_TRUE(has(p, R"(data-confirm="Delete lin? Their sessions end immediately.")"));
  EXPECT_TRUE(has(p, R"(action="/settings/users/1/password")"));
  // Only the local account, id 1, gets a form to set a password; the page says that the other's
  // lives in ldap.
  EXPECT_FALSE(has(p, R"(action="/settings/users/2/password")"));
  EXPECT_TRUE(has(p, "The password lives in ldap, not here."));
  EXPECT_FALSE(has(p, "You are signed in as the console administrator."));
  EXPECT_TRUE(has(p, "How they sign in. It cannot be changed later."));
  EXPECT_TRUE(has(p, "<th scope=\"row\">viewer</th><td>Read-only.</td>"));

  // The console caller with no accounts at all: the empty state, the console note and the notice
  // of the last action.
  UsersData empty;
  empty.roles = roleOptions();
  empty.break_glass = true;
  empty.me = "console admin";
  empty.notice = "Deleted bob.";
  Result<std::string> e = templates().Execute("users_content", empty);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(has(*e, "No accounts yet"));
  EXPECT_TRUE(has(*e, "You are signed in as the console administrator."));
  EXPECT_TRUE(has(*e, R"(<div class="banner banner-ok" role="status">Deleted bob.</div>)"));
}

// One profile in three states: a local account that may issue tokens, the same account once it is
// shared, and a directory account.
TEST(ContentTemplates, ProfilePage) {
  ProfileData d;
  d.user = user(4, "ada", "editor");
  d.roles = roleOptions();
  d.can_issue = true;
  d.new_token = "quillfern_pat_abc";
  // Last seen 5,000 ms before the fixed clock, which gives "5s ago" in the session list.
  SessionView mine{model::Session{.id = 9,
                                  .user_id = 4,
                                  .user_agent = "",
                                  .ip = "10.0.0.1",
                                  .created_at = kNow - 3'600'000,
                                  .last_seen_at = kNow - 5'000,
                                  .expires_at = kNow + 1},
                   true, "Firefox on Linux"};
  // A copy with another id that is not the current session, so that the differences in the page
  // come from these two fields.
  SessionView other = mine;
  other.session.id = 10;
  other.current = false;
  d.sessions = {mine, other};
  model::APIToken live;
  live.id = 3;
  live.name = "ci";
  live.hint = "x1y2z3";
  live.role = "viewer";
  // Two days of 86,400,000 ms each, shown as "2d ago" and followed by who created the token.
  live.created_at = kNow - int64_t{2} * 86'400'000;
  live.created_by = "ada";
  // Copied before the revocation is set, so both tokens share name, hint and age, and differ in
  // id, expiry and revocation.
  model::APIToken revoked = live;
  revoked.id = 5;
  revoked.revoked_at = kNow;
  revoked.expires_at = kNow + int64_t{2} * 86'400'000;
  d.tokens = {live, revoked};
  Result<std::string> page = templates().Execute("profile_content", d);
  ASSERT_TRUE(page) << page.error().text();
  const std::string& p = *page;
  EXPECT_TRUE(has(p, R"(<h1 class="page-title">ada</h1>)"));
  EXPECT_TRUE(has(p, "ada · editor · signs in with local"));
  EXPECT_TRUE(has(p, "Here is your token. It is shown once and cannot be recovered."));
  EXPECT_TRUE(has(p, ">quillfern_pat_abc</pre>"));
  // Either form passes: the option has to be offered, whether or not it is the selected one.
  EXPECT_TRUE(has(p, R"(<option value="system" selected>system</option>)") ||
              has(p, R"(<option value="system">system</option>)"));
  EXPECT_TRUE(has(p, R"(action="/profile/password")"));
  EXPECT_TRUE(has(p, R"(Firefox on Linux <span class="chip chip-ok">this one</span>)"));
  // Ending the current session signs the caller out, so this button asks first; the button of the
  // other session, checked below, has no question attached.
  EXPECT_TRUE(has(
      p,
      R"(action="/profile/sessions/9/revoke" data-confirm="End this session? You will be signed out.")"));
  EXPECT_TRUE(has(p, R"(action="/profile/sessions/10/revoke">)"));
  EXPECT_TRUE(has(p, "5s ago"));
  EXPECT_TRUE(has(p, "ci <span class=\"mono muted\">…x1y2z3</span>"));
  EXPECT_TRUE(has(p, "2d ago by ada"));
  EXPECT_TRUE(has(p, R"(action="/profile/tokens/3/revoke")"));
  // A token that is already revoked stays in the list, dimmed, but offers no second revoke.
  EXPECT_FALSE(has(p, R"(action="/profile/tokens/5/revoke")"));
  EXPECT_TRUE(has(p, R"(<tr class="is-dim">)"));
  EXPECT_TRUE(has(p, "in 2d"));
  EXPECT_TRUE(has(p, "Capped at your own role. Shown once."));

  // A managed local account: the shared-account note instead of the form; a viewer: no tokens.
  d.user->managed = true;
  // Cleared together with the new token, because the data is used again and the page must now have
  // neither the token section nor the one-time display.
  d.can_issue = false;
  d.new_token.clear();
  Result<std::string> managed = templates().Execute("profile_content", d);
  ASSERT_TRUE(managed) << managed.error().text();
  EXPECT_FALSE(has(*managed, R"(action="/profile/password")"));
  EXPECT_TRUE(has(*managed, "This is a shared account"));
  EXPECT_FALSE(has(*managed, "API tokens"));
  EXPECT_FALSE(has(*managed, "Here is your token"));

  // A directory account: no password section at all.
  d.user = user(6, "lin", "viewer", "ldap");
  Result<std::string> dir = templates().Execute("profile_content", d);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_FALSE(has(*dir, "Change password"));
}

// The data is built from generic maps, with the keys the template looks up in place of a struct's
// member names. A misspelt key here would show as missing text in the page.
TEST(ContentTemplates, DirectoryPage) {
  auto map = [](std::map<std::string, Value, std::less<>> m) { return Value::Map(std::move(m)); };
  std::vector<Value> roles;
  // These are the real role options, turned into values one by one, so the selects are checked
  // against the roles the program offers.
  for (const RoleOption& r : roleOptions()) roles.push_back(tmpl::ToValue(r));
  Value config = map({{"Enabled", true},
                      {"Preset", "openldap"},
                      {"Host", "ldap.lan"},
                      {"Port", 636},
                      {"TLSMode", "ldaps"},
                      {"CACert", ""},
                      {"InsecureSkipVerify", false},
                      {"BindDN", "cn=svc"},
                      {"BaseDN", "dc=lan"},
                      {"UserFilter", "(uid=%s)"},
                      {"GroupFilter", ""},
                      {"AttrUsername", "uid"},
                      {"AttrDisplay", "cn"},
                      {"AttrEmail", "mail"},
                      {"AttrGroups", ""},
                      {"GroupCacheMinutes", 15},
                      {"DefaultRole", "operator"},
                      {"RequireGroup", true}});
  // A test run that stops half way: the connection worked and the user search failed. Groups is
  // empty too, which brings out the advice about no groups having come back.
  Value probe = map(
      {{"OK", false},
       {"Steps",
        Value::List(
            {map({{"Name", "Connect"}, {"OK", true}, {"Detail", "ldap.lan:636"}, {"Error", ""}}),
             map({{"Name", "Find user"},
                  {"OK", false},
                  {"Detail", ""},
                  {"Error", "no such <user>"}})})},
       {"DN", "uid=ada,dc=lan"},
       {"Groups", Value::List({})},
       {"Role", "operator"},
       {"MatchedRule", "no rule matched; the default role applies"}});
  Value data =
      map({{"Config", config},
           {"Rules", Value::List({map({{"Pattern", "*Ops*"}, {"Role", "editor"}})})},
           {"Roles", Value::List(roles)},
           {"Presets", Value::List({map({{"Name", "ad"}, {"Label", "Active Directory"}}),
                                    map({{"Name", "openldap"}, {"Label", "OpenLDAP / generic"}})})},
           {"HasBind", true},
           {"Probe", probe},
           {"TestUser", "ada"},
           {"Error", ""},
           {"Notice", "Saved. Test it before anyone relies on it."}});
  Result<std::string> page = templates().Execute("directory_content", data);
  ASSERT_TRUE(page) << page.error().text();
  const std::string& p = *page;
  EXPECT_TRUE(has(p, "<h2>Test result</h2>"));
  EXPECT_TRUE(has(p, "<code>ldap.lan:636</code>"));
  // Error text from a directory server is shown as text, so the angle brackets have to be escaped.
  EXPECT_TRUE(has(p, "<code>no such &lt;user&gt;</code>"));
  EXPECT_TRUE(has(p, "The user was found but no groups came back."));
  EXPECT_TRUE(has(p, "<code>memberOf</code>"));
  // The role and the rule that led to it are joined in one sentence with the name that was tested.
  EXPECT_TRUE(has(p, "ada would sign in as <strong>operator</strong> — no rule matched"));
  EXPECT_TRUE(has(p, R"(<option value="openldap" selected>OpenLDAP / generic</option>)"));
  EXPECT_TRUE(has(p, R"(<option value="ldaps" selected>LDAPS</option>)"));
  // HasBind tells the page only that a bind password is stored; the field shows a placeholder and
  // the password itself is not part of the data.
  EXPECT_TRUE(has(p, R"(placeholder="•••••••• — leave blank to keep it")"));
  EXPECT_TRUE(has(p, R"(name="require_group" value="1" checked>)"));
  EXPECT_TRUE(has(p, R"(formaction="/settings/directory/test")"));
  EXPECT_TRUE(has(p, R"(name="rule_pattern" value="*Ops*")"));
  // The stored rule maps "*Ops*" to editor, so its select has to open on that role. The blank row
  // after it is for adding another pattern.
  EXPECT_TRUE(has(p, R"(<option value="editor" selected>editor</option>)"));
  EXPECT_TRUE(has(p, R"(placeholder="add a pattern, e.g. *Infrastructure*")"));
  EXPECT_TRUE(has(p, "Clearing a pattern removes that rule."));
}

}  // namespace
}  // namespace quillfern::api
