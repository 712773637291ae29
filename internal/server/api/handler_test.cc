/*
 * Drives a complete handler over a temporary store by passing requests straight to ServeHTTP and
 * inspecting the recorded answers, with no sockets involved. The fixture builds the store and
 * handler for each test and adds one extra route whose answer is shaped by its query, which the
 * compression cases rely on. A peer class reaches the private router, client addresses and
 * auditor. Most cases sit in tables, so a new rule usually means a new row. The remaining tests
 * call helpers directly: static file typing, proxy parsing, viewer names, audit rows and the
 * choice between JSON and plain text.
 */
#include "internal/server/api/handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/fileserver.h"
#include "internal/platform/http/router.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/static.h"
#include "internal/server/api/viewer.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/account.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {

// Adds routes of the test's own to the handler's router, to show how the route table behaves.
class HandlerTestPeer {
 public:
  // Goes directly to router_ and not through routes_, which is the object built with guard_. The
  // returned Status lets a test assert that a conflicting pattern is refused.
  static Status Route(Handler& h, std::string_view pattern, http::Handler fn) {
    return h.router_.Handle(pattern, std::move(fn));
  }
  // Returned by reference to the handler's own object, so a later SetTrustedProxies shows through
  // it.
  static ClientAddresses& Clients(Handler& h) { return h.clients_; }
  static Auditor& Audit(Handler& h) { return h.audit_; }
};

namespace {

// Each test gets a fresh directory, store and handler, so policies, proxies and audit rows do not
// carry over from one test to another.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store::OpenOptions o;
    o.dir = root_ + "/data";
    o.log = [](std::string_view) {};
    Result<std::unique_ptr<store::Store>> s = store::Store::Open(o);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    // Only the required templates are given, so the handler falls back on the store's clock and on
    // a dispatcher and certificate manager of its own.
    HandlerOptions opts;
    opts.templates = &testing::templates();
    Result<std::unique_ptr<Handler>> h = NewHandler(*store_, std::move(opts));
    ASSERT_TRUE(h) << h.error().text();
    handler_ = std::move(*h);
    // An answer shaped by its query: status, type, length and a body of n bytes.
    ASSERT_TRUE(HandlerTestPeer::Route(
        *handler_, "/test/answer", [](http::ResponseWriter& w, http::Request& r) {
          const http::Values& q = r.Query();
          std::string body(static_cast<size_t>(atoiDefault(q.Get("n"), 0)), 'a');
          // Each header is set only when its key is in the query, so a case can test a missing
          // type or length as well as an odd one. All of them must be set before WriteHeader,
          // which sends the header.
          if (q.Has("type")) w.header().Set("Content-Type", q.Get("type"));
          if (q.Has("len")) w.header().Set("Content-Length", q.Get("len"));
          if (q.Has("enc")) w.header().Set("Content-Encoding", q.Get("enc"));
          w.WriteHeader(static_cast<int>(atoiDefault(q.Get("status"), 200)));
          (void)w.Write(body);
        }));
  }
  // The handler goes first because it holds references into the store. GoogleTest calls this even
  // when an ASSERT in SetUp failed, so store_ may still be null.
  void TearDown() override {
    handler_.reset();
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(root_);
  }

  struct Answer {
    int status = 0;
    http::Header header;
    std::string body;
  };

  // One request through the whole chain. headers: "Name: value" lines.
  Answer serve(std::string_view method, std::string_view target,
               std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
               bool tls = false, std::string_view peer = "192.0.2.7:5555") {
    Result<http::Request> r = http::Request::Make(method, target);
    EXPECT_TRUE(r) << target;
    // The defaults describe a plain request to port 8080 from an outside peer; a test overrides
    // only what it is about.
    r->host = "monitor:8080";
    r->remote_addr = std::string(peer);
    r->tls = tls;
    for (const auto& [k, v] : headers) {
      // The chain reads the host from the request's own field and not from the header map, so a
      // "Host" entry has to be diverted there.
      if (k == "Host") {
        r->host = std::string(v);
      } else {
        r->header.Add(k, v);
      }
    }
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.status(), rec.sent_header(), rec.body()};
  }

  // Publishes a whole policy each time, so arguments left out go back to their defaults: a later
  // call without a host name clears the one set before.
  void setPolicy(bool redirect, std::string listen, bool hsts = false, int64_t max_age = 0,
                 std::string hostname = "") {
    store::TLSSettings s;
    s.listen = std::move(listen);
    s.hostname = std::move(hostname);
    s.hsts = hsts;
    s.hsts_max_age = max_age;
    handler_->SetHTTPSRedirect(redirect, s);
  }

  std::string root_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Handler> handler_;
};

// Spells the values out again instead of calling SecurityHeaders(), so an accidental change there
// fails here. A deliberate change has to be made in both places.
void expectSecurityHeaders(const http::Header& h, std::string_view what) {
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(h.Get("Referrer-Policy"), "same-origin") << what;
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
      << what;
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of the
  // zlib format.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  // zlib declares next_in as a non-const pointer by default, hence the cast; inflate only reads
  // from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int rc = Z_OK;
  // Each round yields at most 4096 bytes, and avail_out tells how much of the buffer stayed
  // unused. inflate keeps returning Z_OK until the trailer has been checked. A stream that was cut
  // short ends the loop with an error code, which the Z_STREAM_END check below reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST_F(HandlerTest, RouteTable) {
  auto say = [](const std::string& text) {
    // The text is captured by value because the returned handler outlives the argument it was made
    // from.
    return [text](http::ResponseWriter& w, http::Request& r) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(text + " " + std::string(r.PathValue("id")));
    };
  };
  // Registered before the literal ones, yet the literal segments win (a prefix that no real
  // route uses, so the table is the test's own).
  ASSERT_TRUE(HandlerTestPeer::Route(*handler_, "GET /api/v1/widgets/{id}", say("alert")));
  ASSERT_TRUE(HandlerTestPeer::Route(*handler_, "GET /api/v1/widgets/rules", say("rules")));
  ASSERT_TRUE(HandlerTestPeer::Route(*handler_, "GET /api/v1/widgets/episodes", say("episodes")));
  ASSERT_TRUE(HandlerTestPeer::Route(*handler_, "DELETE /api/v1/widgets/{id}", say("delete")));
  // The same pattern twice conflicts.
  EXPECT_FALSE(HandlerTestPeer::Route(*handler_, "GET /api/v1/widgets/{n}", say("again")));

  // The trailing space shows that the literal route ran: it has no {id}, so PathValue gives
  // nothing after the space.
  EXPECT_EQ(serve("GET", "/api/v1/widgets/rules").body, "rules ");
  EXPECT_EQ(serve("GET", "/api/v1/widgets/episodes").body, "episodes ");
  EXPECT_EQ(serve("GET", "/api/v1/widgets/abc").body, "alert abc");
  // No HEAD route was registered; the GET pattern serves it.
  Answer head = serve("HEAD", "/api/v1/widgets/12");
  EXPECT_EQ(head.status, 200);

  // The request has neither "Sec-Fetch-Site" nor "Origin", so it passes the cross-site guard and
  // the 405 comes from the router. "Allow" merges the methods of both patterns for this path and
  // adds HEAD because GET is there.
  Answer post = serve("POST", "/api/v1/widgets/12");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "DELETE, GET, HEAD");
  expectSecurityHeaders(post.header, "405");

  Answer missing = serve("GET", "/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  expectSecurityHeaders(missing.header, "404");
}

TEST_F(HandlerTest, HTTPSRedirect) {
  EXPECT_FALSE(handler_->Policy().redirect);  // the zero policy before any is published
  setPolicy(true, ":8443");
  // The rows cover a port replaced, the default port dropped, IPv6 brackets restored or kept, a
  // listen address without a port, and the two path prefixes that stay on plain HTTP.
  struct {
    std::string_view host;
    std::string_view target;
    std::string_view listen;
    std::string_view want;  // "" : served, not redirected
  } cases[] = {
      {"192.0.2.10:8080", "/hosts?sort=cpu", ":8443", "https://192.0.2.10:8443/hosts?sort=cpu"},
      {"192.0.2.10:8080", "/hosts?sort=cpu", ":443", "https://192.0.2.10/hosts?sort=cpu"},
      {"[fd00::5]:8080", "/", ":443", "https://[fd00::5]/"},
      {"[fd00::5]:8080", "/", "0.0.0.0:8443", "https://[fd00::5]:8443/"},
      {"[fd00::5]", "/x", ":8443", "https://[fd00::5]:8443/x"},
      {"monitor", "/a%20b", "no-port", "https://monitor/a%20b"},
      {"monitor:8080", "/settings", ":8443", "https://monitor:8443/settings"},
      {"monitor:8080", "/api/v1/metrics", ":8443", ""},
      {"monitor:8080", "/settings/tls/options", ":8443", ""},
  };
  for (const auto& c : cases) {
    setPolicy(true, std::string(c.listen));
    Answer a = serve("GET", c.target, {{"Host", c.host}});
    if (c.want.empty()) {
      // What the router answers depends on the path, so only the absence of a redirect is checked.
      EXPECT_NE(a.status, 307) << c.target;  // answered by the router, not redirected
      EXPECT_EQ(a.header.Get("Location"), "") << c.target;
      continue;
    }
    EXPECT_EQ(a.status, 307) << c.host << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.want);
    // The redirect carries no security headers.
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "");
  }

  // The configured host name wins; a host that is not plausible is refused, not looped.
  setPolicy(true, ":8443", false, 0, "monitor.example.net");
  // The request's own host does not appear in the target, because a configured host name is used
  // in its place.
  EXPECT_EQ(serve("GET", "/", {{"Host", "evil"}}).header.Get("Location"),
            "https://monitor.example.net:8443/");
  setPolicy(true, ":8443");
  // The space makes the host implausible, so no target can be built. The empty host below fails
  // the same check by its length.
  Answer implausible = serve("GET", "/", {{"Host", "a b"}});
  EXPECT_EQ(implausible.status, 400);
  // Refused before routing, it still carries the security headers.
  EXPECT_EQ(implausible.header.Get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(implausible.header.Get("Content-Security-Policy").empty());
  EXPECT_EQ(serve("GET", "/", {{"Host", ""}}).status, 400);

  // HTTPS requests, over TLS or through a proxy, pass.
  EXPECT_EQ(serve("GET", "/x", {}, true).status, 404);
  // A 404 proves that the request went past the redirect to the router, which has no such path.
  // The forwarded scheme is recognised whatever its letter case.
  EXPECT_EQ(serve("GET", "/x", {{"X-Forwarded-Proto", "HTTPS"}}).status, 404);
}

// Three conditions must hold together for the header: the request counts as HTTPS, HSTS is on, and
// the age is above zero. Each negative check below breaks just one of them. The redirect is off
// throughout, which shows that HSTS does not depend on it.
TEST_F(HandlerTest, HSTS) {
  setPolicy(false, ":443", true, 86400);
  EXPECT_EQ(serve("GET", "/x", {}, true).header.Get("Strict-Transport-Security"), "max-age=86400");
  EXPECT_EQ(
      serve("GET", "/x", {{"X-Forwarded-Proto", "HTTPS"}}).header.Get("Strict-Transport-Security"),
      "max-age=86400");
  EXPECT_FALSE(serve("GET", "/x").header.Has("Strict-Transport-Security"));
  setPolicy(false, ":443", true, 0);
  EXPECT_FALSE(serve("GET", "/x", {}, true).header.Has("Strict-Transport-Security"));
  setPolicy(false, ":443", false, 86400);
  EXPECT_FALSE(serve("GET", "/x", {}, true).header.Has("Strict-Transport-Security"));
}

TEST_F(HandlerTest, CrossSiteGuard) {
  const std::string json_refusal =
      "{\"error\":\"this request came from another site, so it was not carried out\"}";
  // Pins the exact length, so a reworded message has to be changed here on purpose.
  EXPECT_EQ(json_refusal.size(), 74u);
  // An empty site or origin means that the header is not sent. The rows show the order of
  // judgement: "same-origin" passes despite a foreign "Origin", "same-site" is refused despite a
  // matching one, and an unknown value such as "weird" falls back on "Origin".
  struct {
    std::string_view method;
    std::string_view path;
    std::string_view site;
    std::string_view origin;
    std::string_view host;
    bool refused;
  } cases[] = {
      {"POST", "/api/v1/x", "same-site", "http://monitor:8080", "monitor:8080", true},
      {"POST", "/api/v1/x", "cross-site", "", "monitor:8080", true},
      {"POST", "/api/v1/x", "same-origin", "http://evil.example", "monitor:8080", false},
      {"POST", "/api/v1/x", "none", "http://evil.example", "monitor:8080", false},
      {"POST", "/api/v1/x", "", "", "monitor:8080", false},
      {"DELETE", "/api/v1/x", "", "null", "monitor:8080", true},
      {"PUT", "/api/v1/x", "", "http://MONITOR:8080", "monitor:8080", false},
      {"PUT", "/api/v1/x", "", "https://monitor:8080", "monitor:8080", false},
      {"PUT", "/api/v1/x", "", "http://monitor", "monitor:8080", true},
      {"PATCH", "/api/v1/x", "weird", "http://evil.example", "monitor:8080", true},
      {"GET", "/api/v1/x", "cross-site", "http://evil.example", "monitor:8080", false},
      {"OPTIONS", "/api/v1/x", "cross-site", "", "monitor:8080", false},
      {"get", "/api/v1/x", "cross-site", "", "monitor:8080", true},  // methods are exact
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string_view, std::string_view>> h{{"Host", c.host}};
    if (!c.site.empty()) h.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    Result<http::Request> r = http::Request::Make(c.method, c.path);
    r->host = std::string(c.host);
    r->remote_addr = "192.0.2.7:5555";
    for (auto& [k, v] : h)
      if (k != "Host") r->header.Add(k, v);
    // Sent with every row so that the refusal is seen to stay uncompressed even for a client that
    // accepts gzip. The 74-byte body has no trailing newline either.
    r->header.Add("Accept-Encoding", "gzip");
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    if (c.refused) {
      EXPECT_EQ(rec.status(), 403) << c.method << " " << c.site << " " << c.origin;
      EXPECT_EQ(rec.body(), json_refusal);  // exact, no newline, never compressed
      EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
      expectSecurityHeaders(rec.sent_header(), "refusal");
    } else {
      // The guard let the request through, and what the router then says about the path is not
      // this test's concern.
      EXPECT_NE(rec.status(), 403) << c.method << " " << c.site << " " << c.origin;
    }
  }
  // A page request is refused in plain text.
  Answer page = serve("POST", "/alerts/bulk", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "this request came from another site, so it was not carried out\n");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // A page request whose caller asks for JSON alone is refused in JSON.
  EXPECT_EQ(serve("POST", "/alerts/bulk",
                  {{"Origin", "http://evil.example"}, {"Accept", "application/json"}})
                .body,
            json_refusal);
  // Naming HTML next to JSON is enough to get the plain-text form.
  EXPECT_EQ(serve("POST", "/alerts/bulk",
                  {{"Origin", "http://evil.example"}, {"Accept", "application/json, text/html"}})
                .header.Get("Content-Type"),
            "text/plain; charset=utf-8");
}

TEST_F(HandlerTest, Compression) {
  // In these queries %3B decodes to ";", "+" to a space and %2B to "+", so the first two types
  // arrive as "Application/JSON; charset=utf-8". Those rows also straddle the threshold: a
  // declared length of 1399 stays plain and 1400 is compressed.
  struct {
    std::string query;
    std::string_view accept;
    bool compressed;
  } cases[] = {
      {"type=Application/JSON%3B+charset=utf-8&len=1399&n=1399", "gzip", false},
      {"type=Application/JSON%3B+charset=utf-8&len=1400&n=1400", "gzip", true},
      {"type=application/json&n=10", "gzip", true},  // no declared length
      {"type=text/html&n=3000", "gzip, deflate", true},
      {"type=text/css&n=3000", "br;q=1, gzip;q=0.5", true},
      {"type=application/javascript&n=3000", "gzip", true},
      {"type=text/plain&n=3000", "gzip", true},
      {"type=image/svg%2Bxml&n=3000", "gzip", true},
      {"type=image/png&n=3000", "gzip", false},
      {"n=3000", "gzip", false},  // no type when the header went out
      {"type=text/html&n=3000", "GZIP", false},
      {"type=text/html&n=3000", "", false},
      {"type=text/html&len=abc&n=3000", "gzip", false},
      {"type=text/html&status=304", "gzip", false},
      {"type=text/html&status=204", "gzip", false},
      {"type=text/html&n=3000&enc=br", "gzip", false},
  };
  for (const auto& c : cases) {
    Answer a = serve("GET", "/test/answer?" + c.query, {{"Accept-Encoding", c.accept}});
    // Compared with "gzip" and not just tested for presence, because the last row sets "br" itself
    // and that value must survive untouched.
    EXPECT_EQ(a.header.Get("Content-Encoding") == "gzip", c.compressed)
        << c.query << " " << c.accept;
    if (!c.compressed) continue;
    EXPECT_EQ(a.header.Get("Vary"), "Accept-Encoding");
    // A length declared for the plain body would be wrong for the compressed one, so it must be
    // gone even where the route set it.
    EXPECT_FALSE(a.header.Has("Content-Length"));
    // The expected size is read back from the query. rfind is needed because "len=" also ends in
    // "n=": in "len=1400&n=1400" the last match is the body size. This works because "n" comes
    // last in each compressed row.
    EXPECT_EQ(
        gunzip(a.body),
        std::string(static_cast<size_t>(atoiDefault(c.query.substr(c.query.rfind("n=") + 2), 0)),
                    'a'));
  }
}

TEST_F(HandlerTest, StaticFiles) {
  const AssetHashes& hashes = assetHashes();
  ASSERT_TRUE(hashes.contains("/static/favicon.svg"));
  std::optional<std::string_view> icon = staticFiles().Read("favicon.svg");
  ASSERT_TRUE(icon);
  // The hash is computed again here with OpenSSL: SHA-256 gives 32 bytes, or 64 hex digits, of
  // which the first 10 are used.
  unsigned char digest[32];
  EVP_Digest(icon->data(), icon->size(), digest, nullptr, EVP_sha256(), nullptr);
  const std::string hash =
      encoding::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 32)).substr(0, 10);
  EXPECT_EQ(hashes.at("/static/favicon.svg"), hash);
  EXPECT_EQ(assetURL("/static/favicon.svg"), "/static/favicon.svg?v=" + hash);
  // A path without a known hash comes back unchanged, and so does one that lacks the leading slash
  // of the map's keys.
  EXPECT_EQ(assetURL("/static/none.js"), "/static/none.js");
  EXPECT_EQ(assetURL("static/favicon.svg"), "static/favicon.svg");

  // The value of "v" is not compared with the hash; being non-empty is enough for the long
  // lifetime, where 31536000 seconds are 365 days. A missing or empty "v" gives 60 seconds.
  Answer versioned = serve("GET", "/static/favicon.svg?v=anything");
  EXPECT_EQ(versioned.status, 200);
  EXPECT_EQ(versioned.body, *icon);
  EXPECT_EQ(versioned.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(versioned.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(versioned.header.Get("ETag"), "\"" + hash + "\"");
  EXPECT_FALSE(versioned.header.Has("Last-Modified"));
  expectSecurityHeaders(versioned.header, "static");
  EXPECT_EQ(serve("GET", "/static/favicon.svg").header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(serve("GET", "/static/favicon.svg?v=").header.Get("Cache-Control"),
            "public, max-age=60");
  // Under 1400 bytes: not compressed.
  EXPECT_FALSE(serve("GET", "/static/favicon.svg", {{"Accept-Encoding", "gzip"}})
                   .header.Has("Content-Encoding"));

  // The tag must match in its strong form, in its weak form and as the second entry of a list.
  for (std::string inm : {"\"" + hash + "\"", "W/\"" + hash + "\"", "\"x\", \"" + hash + "\""}) {
    Answer a = serve("GET", "/static/favicon.svg?v=" + hash, {{"If-None-Match", inm}});
    EXPECT_EQ(a.status, 304) << inm;
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.header.Has("Cache-Control"));
  }
  // Byte ranges include both ends, so 0-3 is four bytes.
  Answer range = serve("GET", "/static/favicon.svg", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "<svg");

  EXPECT_EQ(serve("GET", "/static/none.js").status, 404);
  EXPECT_EQ(serve("GET", "/static/").status, 404);
  // The path has a route but not for POST, hence 405 and not 404.
  EXPECT_EQ(serve("POST", "/static/favicon.svg").status, 405);
}

TEST_F(HandlerTest, StaticTypes) {
  // Scripts and style sheets get their type from the path, whatever the file server would say.
  AssetHashes hashes{{"/static/app.js", "0123456789"}};
  const embed::FS tree({{"app.js", "export const x = 1;\n"}, {"site.css", "body{}\n"}});
  // Called directly, outside the request chain, over a small tree made in memory. The style sheet
  // has no entry in the hash map and still gets its type.
  http::Handler h = cacheAssets(hashes, http::FileServer(tree, "/static/"));
  for (auto [path, type] : {std::pair{"/static/app.js", "application/javascript; charset=utf-8"},
                            std::pair{"/static/site.css", "text/css; charset=utf-8"}}) {
    Result<http::Request> r = http::Request::Make("GET", path);
    http::ResponseRecorder rec;
    h(rec, *r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), type);
  }
}

TEST_F(HandlerTest, TrustedProxies) {
  // Blank entries are skipped and spaces around entries are trimmed, so this untidy list yields
  // three networks.
  Result<std::vector<IPNet>> nets = ParseTrustedProxies(" 10.0.0.0/8, 192.168.1.5,, ,fd00::/64");
  ASSERT_TRUE(nets) << nets.error().text();
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_EQ((*nets)[0].String(), "10.0.0.0/8");
  EXPECT_EQ((*nets)[1].String(), "192.168.1.5/32");
  EXPECT_EQ((*nets)[2].String(), "fd00::/64");
  // IPv4 addresses written in IPv6 form are reduced to plain IPv4. The prefix loses the 96 bits of
  // the mapping, so /104 becomes 104 - 96 = /8.
  EXPECT_EQ(ParseTrustedProxies("::ffff:192.168.1.5")->front().String(), "192.168.1.5/32");
  EXPECT_EQ(ParseTrustedProxies("::ffff:10.0.0.0/104")->front().String(), "10.0.0.0/8");
  EXPECT_TRUE(ParseTrustedProxies("")->empty());
  EXPECT_TRUE(ParseTrustedProxies(" , ,")->empty());
  // One bad entry fails the whole list, even after a good one, and the message quotes the entry.
  // 33 is over the 32 bits of an IPv4 address.
  EXPECT_EQ(ParseTrustedProxies("10.0.0.1, 192.168.1.5/33").error().text(),
            "trusted_proxies: \"192.168.1.5/33\" is neither an address nor a CIDR block");
  EXPECT_EQ(ParseTrustedProxies("proxy.local").error().text(),
            "trusted_proxies: \"proxy.local\" is neither an address nor a CIDR block");

  EXPECT_FALSE(HandlerTestPeer::Clients(*handler_).trustsProxy("10.1.2.3"));  // none trusted yet
  // Moves the parsed networks into the handler, so nets must not be read after this line.
  handler_->SetTrustedProxies(std::move(*nets));
  EXPECT_TRUE(HandlerTestPeer::Clients(*handler_).trustsProxy("10.1.2.3"));
  EXPECT_TRUE(HandlerTestPeer::Clients(*handler_).trustsProxy("::ffff:10.1.2.3"));
  EXPECT_TRUE(HandlerTestPeer::Clients(*handler_).trustsProxy("fd00::1"));
  // A /64 fixes the first four groups, and here the fourth is 1 instead of 0.
  EXPECT_FALSE(HandlerTestPeer::Clients(*handler_).trustsProxy("fd00:0:0:1::1"));
  EXPECT_FALSE(HandlerTestPeer::Clients(*handler_).trustsProxy("11.0.0.1"));
  EXPECT_FALSE(HandlerTestPeer::Clients(*handler_).trustsProxy("not-an-ip"));

  // Builds a bare request and asks for the client address directly, without going through the
  // chain. An empty second argument leaves the header out.
  auto ip = [&](std::string_view peer, std::string_view xff) {
    Result<http::Request> r = http::Request::Make("GET", "/");
    r->remote_addr = std::string(peer);
    if (!xff.empty()) r->header.Set("X-Forwarded-For", xff);
    return HandlerTestPeer::Clients(*handler_).clientIP(*r);
  };
  EXPECT_EQ(ip("10.0.0.1:4000", " 203.0.113.9 , 10.0.0.1"), "203.0.113.9");
  EXPECT_EQ(ip("198.51.100.4:4000", "203.0.113.9, 10.0.0.1"), "198.51.100.4");
  EXPECT_EQ(ip("10.0.0.1:4000", " , 203.0.113.9"), "10.0.0.1");
  EXPECT_EQ(ip("[fd00::7]:4000", "2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(ip("10.0.0.1:4000", ""), "10.0.0.1");
  // An address that does not split into host and port is returned as it stands, and the forwarded
  // header is not used.
  EXPECT_EQ(ip("@unix", "203.0.113.9"), "@unix");
}

TEST_F(HandlerTest, ViewersAndAudit) {
  Result<http::Request> r = http::Request::Make("POST", "/login");
  r->remote_addr = "192.0.2.7:5555";
  EXPECT_EQ(actor(*r), "unknown");
  EXPECT_FALSE(viewerOf(*r));
  // No viewer is attached yet, so the row is credited to the client address, although actor() says
  // "unknown" for the same request.
  HandlerTestPeer::Audit(*handler_).audit(*r, "auth.login_failed", "", "alice");
  model::User u;
  u.username = "alice";
  u.role = "editor";
  Viewer v;
  v.user = u;
  v.session = model::Session{};
  // Attaches the viewer to the request itself, so the same request now gives a name to actor() and
  // to the next audit row.
  withViewer(*r, v);
  EXPECT_EQ(actor(*r), "alice");
  EXPECT_EQ(viewerOf(*r)->role(), "editor");
  HandlerTestPeer::Audit(*handler_).audit(*r, "auth.password_changed", "", "");
  Viewer console;
  console.break_glass = true;
  Viewer token;
  token.token = true;
  token.token_role = "operator";
  EXPECT_EQ(console.role(), "admin");
  EXPECT_EQ(console.name(), "console admin");
  EXPECT_EQ(token.role(), "operator");
  EXPECT_EQ(token.name(), "api token");
  EXPECT_EQ(Viewer{}.role(), "");
  // This form has no request to work from, so the caller names who is responsible, here an
  // address.
  HandlerTestPeer::Audit(*handler_).auditf("agent.enrolled", "", "web-1", "192.0.2.8");

  // Audit rows are read back through the settings history, with the event in the key column. They
  // come newest first, which is why the expected list runs opposite to the calls above.
  Result<std::vector<store::SettingChange>> rows =
      store::StoredSettings(*store_).SettingHistory(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *rows) got.emplace_back(c.key, c.changed_by);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"agent.enrolled", "192.0.2.8"},
                                                              {"auth.password_changed", "alice"},
                                                              {"auth.login_failed", "192.0.2.7"}}));

  // A write that fails is logged; the caller goes on.
  std::vector<std::string> lines;
  diag::SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  // Closing the store makes the next audit write fail. TearDown closes it a second time and
  // ignores the result.
  ASSERT_TRUE(store_->Close());
  HandlerTestPeer::Audit(*handler_).auditf("auth.logout", "", "", "bob");
  // The sink refers to the local vector, so it has to be removed before the test ends.
  diag::SetLogSinkForTest({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("quillfern-server: could not write an audit row for auth.logout: "),
            std::string::npos)
      << lines[0];
}

// Under "/api/" the path alone decides, even against an "Accept" of text/html. Elsewhere the
// header must ask for JSON without HTML, in lower case. "/apiv1" shows that the slash belongs to
// the prefix.
TEST(WantsJSON, PathAndAccept) {
  struct {
    const char* path;
    const char* accept;
    bool want;
  } cases[] = {
      {"/api/v1/hosts", "", true},
      {"/api/v1/hosts", "text/html", true},
      {"/hosts", "application/json", true},
      {"/hosts", "application/json, text/html", false},
      {"/hosts", "Application/JSON", false},
      {"/hosts", "", false},
      {"/apiv1", "", false},
  };
  for (const auto& c : cases) {
    Result<http::Request> r = http::Request::Make("GET", c.path);
    // An empty string in the table stands for a request with no "Accept" header at all.
    if (*c.accept) r->header.Set("Accept", c.accept);
    EXPECT_EQ(wantsJSON(*r), c.want) << c.path << " " << c.accept;
  }
}

}  // namespace
}  // namespace quillfern::api
