// Sign-in and the page frame of the real binary: the setup banner of a fresh data directory,
// first-run setup, sign-in with "next", sign-out, wrong passwords and the lockout, the console
// credential, and the frame's title, navigation by role and static links.
#include <gtest/gtest.h>

#include <set>

#include "internal/platform/http/http.h"
#include "re2/re2.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kPassword = "a long enough e2e passphrase";
constexpr std::string_view kConsoleUser = "root";
constexpr std::string_view kConsolePass = "console-e2e-pass-91c3";

class Web : public ::testing::Test {
 protected:
  HTTPResponse get(std::string_view path, HTTPClient* c = nullptr) {
    Result<HTTPResponse> r = (c ? *c : client_).Get(server_.BaseURL() + std::string(path));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse postForm(std::string_view path, std::string body, HTTPClient* c = nullptr) {
    Result<HTTPResponse> r = (c ? *c : client_)
                                 .Post(server_.BaseURL() + std::string(path), std::move(body),
                                       {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse login(std::string_view user, std::string_view pass, std::string_view next = "",
                     HTTPClient* c = nullptr) {
    return postForm("/login", formBody({{"username", user}, {"password", pass}, {"next", next}}),
                    c);
  }

  // The token of the setup banner, which must stand in the log as seven messages.
  std::string setupToken() {
    std::optional<std::string> line = server_.WaitForLog("/setup?token=");
    EXPECT_TRUE(line) << server_.Log();
    if (!line) return "";
    std::vector<std::string> m = server_.Messages();
    auto at = std::find(m.begin(), m.end(), *line);
    EXPECT_TRUE(at - m.begin() >= 3 && m.end() - at >= 4) << server_.Log();
    if (at - m.begin() >= 3 && m.end() - at >= 4) {
      EXPECT_EQ(*(at - 3), "");
      EXPECT_EQ(*(at - 2), "  Quillfern has no accounts yet. Create the first administrator at:");
      EXPECT_EQ(*(at - 1), "");
      EXPECT_EQ(*(at + 1), "");
      EXPECT_EQ(*(at + 2),
                "  This token is valid until this process restarts, and can be used once.");
      EXPECT_EQ(*(at + 3), "");
    }
    std::string token;
    EXPECT_TRUE(RE2::FullMatch(*line, R"(      /setup\?token=([A-Za-z0-9_-]{32}))", &token))
        << *line;
    return token;
  }

  // Runs first-run setup as "owner" and returns the answer.
  HTTPResponse setup(const std::string& token, std::string_view password = kPassword) {
    return postForm("/setup", formBody({{"token", token},
                                        {"username", "owner"},
                                        {"display_name", "The Owner"},
                                        {"email", ""},
                                        {"password", password}}));
  }

  // Whether the client holds a non-empty session cookie (Netscape cookie-file lines: the name
  // and the value are the last two fields).
  static bool hasSessionCookie(const HTTPClient& c) {
    for (const std::string& line : c.Cookies()) {
      const size_t value = line.rfind('\t');
      const size_t name = line.rfind('\t', value - 1);
      if (value == std::string::npos || name == std::string::npos) continue;
      if (line.compare(name + 1, value - name - 1, "quillfern_session") == 0 &&
          value + 1 < line.size()) {
        return true;
      }
    }
    return false;
  }

  ServerProcess server_;
  HTTPClient client_;
};

TEST_F(Web, FreshDataDirectoryRunsSetup) {
  server_.WriteConfig();
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  const std::string token = setupToken();
  ASSERT_EQ(token.size(), 32u);

  // Before setup every page sends the browser there, and JSON callers get 503.
  EXPECT_EQ(get("/").Header("Location"), "/setup");
  EXPECT_EQ(get("/login").Header("Location"), "/setup");
  EXPECT_EQ(get("/api/v1/me").status, 503);
  HTTPResponse page = get("/setup?token=" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Set up Quillfern</title>"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + token + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script src="), std::string::npos);  // the bare frame loads none

  // A short password keeps the token; a wrong token is refused; the right one signs in.
  HTTPResponse short_pw = setup(token, "short");
  EXPECT_EQ(short_pw.status, 303);
  EXPECT_EQ(short_pw.Header("Location").rfind("/setup?token=" + token + "&err=", 0), 0u);
  // Another first character, whatever the token's own (a token may begin with "x").
  HTTPResponse wrong = setup((token[0] == 'x' ? "y" : "x") + token.substr(1));
  EXPECT_EQ(wrong.Header("Location").rfind("/setup?err=that+setup+token+is+not+the+current", 0), 0u)
      << wrong.Header("Location");
  HTTPResponse done = setup(token);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("Location"), "/");
  EXPECT_TRUE(hasSessionCookie(client_));
  EXPECT_NE(done.Header("Set-Cookie").find("HttpOnly"), std::string::npos);
  EXPECT_NE(done.Header("Set-Cookie").find("SameSite=Lax"), std::string::npos);

  HTTPResponse me = get("/api/v1/me");
  EXPECT_EQ(me.body,
            "{\"break_glass\":false,\"display_name\":\"The Owner\",\"email\":\"\","
            "\"provider\":\"local\",\"role\":\"admin\",\"username\":\"owner\"}\n");
  HTTPResponse home = get("/");
  EXPECT_EQ(home.status, 200);

  // Once used, the token is spent and the setup pages send people to sign in.
  HTTPClient other;
  EXPECT_EQ(postForm("/setup",
                     formBody({{"token", token}, {"username", "second"}, {"password", kPassword}}),
                     &other)
                .Header("Location"),
            "/login");
  EXPECT_EQ(get("/setup", &other).Header("Location"), "/login");

  // A restart on the same data directory prints no banner.
  ASSERT_EQ(server_.Stop(), 0);
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  std::vector<std::string> after = server_.Messages();
  EXPECT_EQ(std::count_if(
                after.begin(), after.end(),
                [](const std::string& m) { return m.find("/setup?token=") != std::string::npos; }),
            0)
      << server_.Log();
  EXPECT_EQ(get("/api/v1/me").status, 200);  // the session survived the restart
}

class SignedUp : public Web {
 protected:
  void SetUp() override {
    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                            "\nadmin_password=" + std::string(kConsolePass) + "\n",
                        0600);
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    ASSERT_EQ(setup(setupToken()).Header("Location"), "/");
    // A viewer, made through the users page.
    HTTPResponse made = postForm("/settings/users", formBody({{"username", "vera"},
                                                              {"display_name", "Vera"},
                                                              {"role", "viewer"},
                                                              {"password", kPassword}}));
    ASSERT_EQ(made.Header("Location"), "/settings/users?notice=Created+vera.") << made.body;
  }
};

TEST_F(SignedUp, SignInWithNextAndSignOut) {
  HTTPClient browser;
  // An unidentified visitor is sent to sign in with the address it asked for.
  HTTPResponse challenged = get("/alerts?state=open", &browser);
  EXPECT_EQ(challenged.Header("Location"), "/login?next=%2Falerts%3Fstate%3Dopen");
  HTTPResponse page = get(challenged.Header("Location"), &browser);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"next\" value=\"/alerts?state=open\""), std::string::npos);

  // A wrong password returns to the form with the message and the address kept.
  HTTPResponse failed = login("vera", "wrong password!", "/alerts?state=open", &browser);
  EXPECT_EQ(failed.Header("Location"),
            "/login?err=that+username+and+password+do+not+match&next=%2Falerts%3Fstate%3Dopen");
  EXPECT_FALSE(hasSessionCookie(browser));

  HTTPResponse ok = login("vera", kPassword, "/alerts?state=open", &browser);
  EXPECT_EQ(ok.Header("Location"), "/alerts?state=open");
  EXPECT_TRUE(hasSessionCookie(browser));
  EXPECT_EQ(get("/login", &browser).Header("Location"), "/");

  // Sign-out ends the session; the old cookie identifies nobody.
  HTTPResponse out = postForm("/logout", "", &browser);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/login");
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(get("/", &browser).Header("Location"), "/login");

  // A next address of another site is dropped.
  HTTPClient second;
  EXPECT_EQ(login("vera", kPassword, "//evil.example/", &second).Header("Location"), "/");
  HTTPClient third;
  EXPECT_EQ(login("vera", kPassword, "/\\evil.example/", &third).Header("Location"), "/");
}

TEST_F(SignedUp, WrongPasswordsLockTheAddressOut) {
  HTTPClient browser;
  const std::string lockout = "/login?err=too+many+failed+attempts%3B+try+again+shortly";
  // Five failures are free; the sixth starts a back-off. (A slow machine may let a back-off
  // run out between two attempts, which only makes the next failure count again.)
  int attempts = 0;
  std::string location;
  while (attempts < 12 && location != lockout) {
    location = login("vera", "wrong password " + std::to_string(attempts), "", &browser)
                   .Header("Location");
    ++attempts;
  }
  EXPECT_EQ(location, lockout);
  EXPECT_GE(attempts, 7);
  // While it lasts, the right password is refused in the same words.
  EXPECT_EQ(login("vera", kPassword, "", &browser).Header("Location"), lockout);
  EXPECT_FALSE(hasSessionCookie(browser));
}

TEST_F(SignedUp, ConsoleCredential) {
  HTTPClient console;
  HTTPResponse a = login(kConsoleUser, kConsolePass, "", &console);
  EXPECT_EQ(a.Header("Location"), "/settings/users");
  HTTPResponse users = get("/settings/users", &console);
  ASSERT_EQ(users.status, 200);
  EXPECT_NE(users.body.find("You are signed in as the console administrator"), std::string::npos);
  EXPECT_NE(users.body.find("console credential"), std::string::npos);
  EXPECT_EQ(get("/api/v1/me", &console).body,
            "{\"break_glass\":true,\"role\":\"admin\",\"username\":\"console admin\"}\n");
}

TEST_F(SignedUp, FrameTitleNavigationAndAssets) {
  HTTPResponse home = get("/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("<title>Quillfern — Overview</title>"), std::string::npos);
  EXPECT_NE(home.body.find("<div class=\"topbar-title\">Overview</div>"), std::string::npos);
  EXPECT_NE(home.body.find("<span class=\"viewer-name\">owner</span>"), std::string::npos);
  EXPECT_NE(home.body.find(">Admin</div>"), std::string::npos);

  // The frame's nav entries, in order; the Admin group only for administrators.
  const std::vector<std::string> common = {
      "/",       "/hosts",        "/endpoints",     "/certificates", "/dashboards", "/availability",
      "/alerts", "/alerts/rules", "/alerts/quality"};
  const std::vector<std::string> admin = {"/settings", "/settings/users", "/settings/channels",
                                          "/settings/tls"};
  auto navLinks = [](const std::string& body) {
    std::vector<std::string> out;
    re2::StringPiece in(body);
    std::string href;
    while (RE2::FindAndConsume(&in, R"#(<a class="nav-item[^"]*" href="([^"]*)")#", &href)) {
      out.push_back(href);
    }
    return out;
  };
  std::vector<std::string> want = common;
  want.insert(want.end(), admin.begin(), admin.end());
  EXPECT_EQ(navLinks(home.body), want);

  HTTPClient vera;
  ASSERT_EQ(login("vera", kPassword, "/hosts", &vera).Header("Location"), "/hosts");
  HTTPResponse hosts = get("/hosts", &vera);
  ASSERT_EQ(hosts.status, 200);
  EXPECT_NE(hosts.body.find("<title>Quillfern — Hosts</title>"), std::string::npos);
  EXPECT_EQ(navLinks(hosts.body), common);
  EXPECT_EQ(hosts.body.find(">Admin</div>"), std::string::npos);
  EXPECT_NE(hosts.body.find("class=\"nav-item active\" href=\"/hosts\""), std::string::npos);
  EXPECT_EQ(get("/settings/users", &vera).status, 403);

  // Every static link carries the file's 10-digit content version (its ETag) and is served as
  // immutable.
  std::set<std::string> seen;
  re2::StringPiece in(home.body);
  std::string path, version;
  while (RE2::FindAndConsume(&in, R"#((?:href|src)="(/static/[^"?]+)\?v=([0-9a-f]+)")#", &path,
                             &version)) {
    seen.insert(path);
    EXPECT_EQ(version.size(), 10u) << path;
    HTTPResponse file = get(path + "?v=" + version);
    EXPECT_EQ(file.status, 200) << path;
    EXPECT_EQ(file.Header("ETag"), "\"" + version + "\"") << path;
    EXPECT_EQ(file.Header("Cache-Control"), "public, max-age=31536000, immutable") << path;
  }
  for (const char* p : {"/static/favicon.svg", "/static/theme.css", "/static/quillfern.css",
                        "/static/shell.js", "/static/chart.js", "/static/dashboard.js",
                        "/static/vendor/uPlot.min.js", "/static/vendor/uPlot.min.css"}) {
    EXPECT_TRUE(seen.count(p)) << p;
  }
}

}  // namespace
}  // namespace quillfern::e2e
