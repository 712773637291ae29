/*
 * Exercises the HTTP layer's string parsers and formatters, then the Request and response helpers
 * built on them, by comparing results with literal expected values. Small tests run a table of
 * inputs through one function, while the Request tests set headers and a body first and then read
 * them back through accessors. The Malformed tests at the end take the same decoders through
 * mutation::ForEach and check properties, such as round trips, instead of fixed answers. Tests
 * share no state, but order matters inside those that read a body, because reading consumes it.
 */
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "internal/platform/http/test_client.h"
#include "internal/platform/mutation/mutation.h"

namespace quillfern::http {
namespace {

TEST(Header, CaseInsensitiveAndCanonical) {
  Header h;
  h.Add("content-type", "text/plain");
  h.Add("X-MULTI", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  // Add stores the name in canonical form, so the listing shows Content-Type although content-type
  // went in.
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string_view>{"a", "b"}));
  // Set drops both earlier values, a and b, where Add would have made c a third.
  h.Set("x-multi", "c");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string_view>{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(CanonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
  // A space cannot occur in a header name, so the key comes back untouched instead of being half
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// Pairs keep input order and duplicates. A segment without an equals sign becomes a key with an
// empty value, and the empty segment between two ampersands is skipped. A semicolon spoils its
// whole segment: a=1;b=2&c=3 keeps just c.
TEST(Query, Parse) {
  struct {
    const char* in;
    std::vector<Values::Pair> want;
    // Independent of want: a malformed pair is dropped and reported, yet the good pairs around it
    // are still returned. bad=%zz&ok=1 gives both ok=1 and an error.
    bool error;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, false},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, false},
      {"q=x+y%21", {{"q", "x y!"}}, false},
      {"flag&&empty=", {{"flag", ""}, {"empty", ""}}, false},
      {"bad=%zz&ok=1", {{"ok", "1"}}, true},
      {"bad=%2&ok=1", {{"ok", "1"}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, true},
      {"%41=%42", {{"A", "B"}}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an error from one case cannot carry over into the next.
    std::optional<Error> err;
    Values v = ParseQuery(c.in, &err);
    EXPECT_EQ(v.Pairs(), c.want) << c.in;
    EXPECT_EQ(err.has_value(), c.error) << c.in;
  }
}

TEST(Query, EscapeRoundTrip) {
  // The é is two bytes in UTF-8, and each byte is escaped separately as %C3 and %A9.
  EXPECT_EQ(QueryEscape("two words&=/é"), "two+words%26%3D%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%2Bc"), "a b+c");
  // In a path a plus is an ordinary character, so it survives here, while the query form above
  // turns it into a space. Mixing the two decoders would corrupt paths.
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_FALSE(PathUnescape("%g0").has_value());
  Values v;
  v.Add("z", "last");
  v.Add("a", "x y");
  v.Add("a", "&");
  // Encode sorts by key, which puts z last although it was added first. Values under one key stay
  // in insertion order, so x y precedes the ampersand.
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&z=last");
}

// Unlike the query parser, this one has no error result: a pair with an invalid name, an empty
// name or a backslash in its value just disappears, and its neighbours are kept. Quotes around a
// value are removed.
TEST(Cookies, Parse) {
  struct {
    const char* in;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  quillfern_session=abc-DEF_123  ", {{"quillfern_session", "abc-DEF_123"}}},
      {"q=\"quoted value\"", {{"q", "quoted value"}}},
      {"bad name=1; ok=2", {{"ok", "2"}}},
      {"bad=a\\b; ok=2", {{"ok", "2"}}},
      {"empty=; =novalue", {{"empty", ""}}},
      {";;a=1;;", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Cookie& k : ParseCookies(c.in)) got.emplace_back(k.name, k.value);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Cookies, String) {
  Cookie c;
  c.name = "quillfern_session";
  c.value = "tok";
  c.path = "/";
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  c.expires = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(
      c.String(),
      "quillfern_session=tok; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly; Secure; "
      "SameSite=Lax");
  // The semicolon and the quote are removed from the value, leaving a bc, and the remaining space
  // forces quotes around it. A negative max_age means delete now and is written as Max-Age=0,
  // whereas the cookies that leave it unset write no Max-Age.
  Cookie gone{.name = "x", .value = "a b;\"c", .max_age = -1};
  EXPECT_EQ(gone.String(), "x=\"a bc\"; Max-Age=0");
  Cookie bad{.name = "bad name", .value = "v"};
  // An invalid name yields an empty string, not a partial cookie; SetCookie callers depend on this
  // case adding no header.
  EXPECT_EQ(bad.String(), "");
  Cookie aged{.name = "n", .value = "v", .domain = ".example.test", .max_age = 60};
  // The leading dot of the domain is stripped on output.
  EXPECT_EQ(aged.String(), "n=v; Domain=example.test; Max-Age=60");
}

// The scheme matches in any case and the credentials split at the first colon, so a password may
// itself contain colons, as in a:b. A lone colon is valid and gives two empty strings.
TEST(Basic, Parse) {
  struct {
    const char* in;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic YWRtaW46c2VjcmV0", std::pair<std::string, std::string>{"admin", "secret"}},
      {"basic YWRtaW46c2VjcmV0", std::pair<std::string, std::string>{"admin", "secret"}},
      {"Basic YWRtaW46YTpi", std::pair<std::string, std::string>{"admin", "a:b"}},
      {"Basic Og==", std::pair<std::string, std::string>{"", ""}},
      {"Basic YWRtaW4=", std::nullopt},           // no colon
      {"Basic !!!!", std::nullopt},               // not base64
      {"Basic YWRtaW46c2VjcmV0=", std::nullopt},  // bad length
      {"Bearer abc", std::nullopt},
      {"Basic", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<BasicCredentials> got = ParseBasicAuth(c.in);
    // Must be an ASSERT: the block below dereferences c.want whenever got is set, so the two have
    // to agree first.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->username, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(MediaType, Parse) {
  Result<MediaType> m = ParseMediaType("Application/JSON; Charset=UTF-8");
  ASSERT_TRUE(m);
  // The type and the parameter names are lower-cased, but a parameter value keeps its case: UTF-8
  // stays as written.
  EXPECT_EQ(m->type, "application/json");
  EXPECT_EQ(m->params.at("charset"), "UTF-8");
  m = ParseMediaType(R"(form-data; name="file"; filename="a \"q\".json")");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "form-data");
  EXPECT_EQ(m->params.at("filename"), "a \"q\".json");
  m = ParseMediaType("attachment; filename*=UTF-8''%E2%82%AC.txt");
  ASSERT_TRUE(m);
  // The extended form filename* is percent-decoded and stored under plain filename, so callers
  // look up one key for both spellings. The three escapes become the three bytes E2 82 AC.
  EXPECT_EQ(m->params.at("filename"), "\xE2\x82\xAC.txt");
  EXPECT_FALSE(ParseMediaType("text/html; charset").has_value());
  // A repeated parameter is an error even though the syntax of each one is fine; neither the first
  // nor the last wins.
  EXPECT_FALSE(ParseMediaType("a/b; x=1; x=2").has_value());
  EXPECT_FALSE(ParseMediaType("").has_value());
}

// Text before the first delimiter is ignored, and a part whose disposition is not form-data is
// left out without failing the form.
TEST(Multipart, FieldsAndFiles) {
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"apply\"\r\n\r\n"
      "1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\config.json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"a\":\r\n1}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n\r\n"
      "x\r\n"
      "--XyZ--\r\n";
  Result<MultipartForm> f = ParseMultipart(body, "XyZ");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->values.Get("apply"), "1");
  // A part with no content is still a submitted field, so Has must be true, in contrast to the
  // skipped part below.
  EXPECT_TRUE(f->values.Has("empty"));
  EXPECT_EQ(f->values.Get("empty"), "");
  EXPECT_FALSE(f->values.Has("skipped"));
  ASSERT_EQ(f->files.count("file"), 1u);
  const FormFile& file = f->files.at("file").front();
  // Undoing the quoted escapes gives C:\dir\config.json, and the directory part is then cut at the
  // last backslash.
  EXPECT_EQ(file.filename, "config.json");
  // The CRLF just before a delimiter belongs to the delimiter, so it is absent here, while the
  // CRLF inside the content is kept.
  EXPECT_EQ(file.content, "{\"a\":\r\n1}");
  EXPECT_EQ(file.header.Get("Content-Type"), "application/json");
}

TEST(Multipart, LineFeedsOnlyAndErrors) {
  Result<MultipartForm> f =
      ParseMultipart("--b\nContent-Disposition: form-data; name=\"k\"\n\nv\n--b--\n", "b");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->values.Get("k"), "v");

  struct {
    const char* body;
    const char* why;
  } bad[] = {
      {"no boundary here", "missing first delimiter"},
      {"--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv", "unterminated part"},
      {"--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--", "malformed header"},
      {"--bxx\r\n\r\nv\r\n--b--", "boundary must end its line"},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseMultipart(c.body, "b").has_value()) << c.why;

  // Builds five parts to show that max_parts is inclusive: 5 is accepted and 4 is not. The closing
  // delimiter does not count as a part.
  std::string many;
  for (int i = 0; i < 5; ++i)
    many += "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  many += "--b--";
  EXPECT_TRUE(ParseMultipart(many, "b", {.max_parts = 5}).has_value());
  EXPECT_FALSE(ParseMultipart(many, "b", {.max_parts = 4}).has_value());
}

// The colon is required but either side of it may be empty. Brackets around an IPv6 host are
// removed on splitting.
TEST(HostPort, Split) {
  struct {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {":443", "", "443"},
      {"[fd00::5]:8080", "fd00::5", "8080"},
      {"monitor:", "monitor", ""},
  };
  for (const auto& c : ok) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // An unbracketed host with several colons is refused because the port boundary would be
  // ambiguous, and nothing may stand between the closing bracket and the colon.
  for (const char* bad : {"monitor", "fd00::5", "[fd00::5]", "a:b:c", "[::1]x:1"})
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  // Joining restores the brackets because the host contains a colon, so the result can be split
  // again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a", "80"), "a:80");
}

// The result is rooted even for empty or relative input, and a trailing slash is preserved.
// Dot-dot at the root is discarded, so /../x becomes /x.
TEST(Path, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},           {"", "/"},         {"/a/b", "/a/b"}, {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"}, {"/../x", "/x"},  {"/static/", "/static/"},
      {"a", "/a"},          {"/a/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Dates, FormatAndParse) {
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Three spellings of one instant must parse to the same time point. The two-digit year 94 is
  // read as 1994, and the last form pads the day with a space.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    std::optional<std::chrono::system_clock::time_point> p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
}

TEST(Request, Target) {
  Result<Request> r = Request::Make("GET", "/hosts/a%20b?sort=cpu&x=%41");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/hosts/a b");
  // path is decoded for use while raw_path keeps the escapes as sent, which is the only way to
  // tell an escaped slash from a real one.
  EXPECT_EQ(r->raw_path, "/hosts/a%20b");
  EXPECT_EQ(r->raw_query, "sort=cpu&x=%41");
  EXPECT_EQ(r->Query().Get("x"), "A");
  r = Request::Make("GET", "http://monitor:8080?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "monitor:8080");
  // The absolute URL has a query directly after the authority, so the missing path is filled in as
  // a slash; target still holds the original text.
  EXPECT_EQ(r->path, "/");
  EXPECT_EQ(r->raw_query, "x=1");
  EXPECT_EQ(r->target, "http://monitor:8080?x=1");
  EXPECT_FALSE(Request::Make("GET", "relative").has_value());
  // A broken escape in the path fails the whole request target.
  EXPECT_FALSE(Request::Make("GET", "/bad%zz").has_value());
}

// Attached values are keyed by their C++ type. Storing an int leaves the Viewer alone, a second
// Viewer replaces the first, and a type never set gives a null pointer.
TEST(Request, AttachedValues) {
  struct Viewer {
    std::string name;
  };
  Request r;
  EXPECT_EQ(r.Value<Viewer>(), nullptr);
  r.SetValue(Viewer{"ada"});
  r.SetValue(42);
  r.SetValue(Viewer{"grace"});
  ASSERT_NE(r.Value<Viewer>(), nullptr);
  EXPECT_EQ(r.Value<Viewer>()->name, "grace");
  EXPECT_EQ(*r.Value<int>(), 42);
}

TEST(Request, CookiesAndBasic) {
  Request r = testing::NewRequest("GET", "/");
  r.header.Add("Cookie", "a=1; quillfern_session=tok");
  r.header.Add("Cookie", "b=2");
  r.header.Set("Authorization", "Basic YWRtaW46c2VjcmV0");
  EXPECT_EQ(r.CookieValue("quillfern_session"), "tok");
  EXPECT_EQ(r.CookieValue("b"), "2");
  EXPECT_FALSE(r.CookieValue("missing").has_value());
  // Cookies are gathered across both Cookie headers: two from the first and one from the second.
  EXPECT_EQ(r.Cookies().size(), 3u);
  ASSERT_TRUE(r.BasicAuth());
  EXPECT_EQ(r.BasicAuth()->password, "secret");
}

// The body limit: reads up to the limit succeed, the read past it fails and marks the
// connection for closing; the prefix before the limit stays readable.
TEST(Request, BodyLimit) {
  Request r;
  r.SetBody(std::string(10, 'x'));
  r.LimitBody(4);
  Result<std::string_view> a = r.ReadBody(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "xxx");
  // Three of the four allowed bytes are used, so asking for 100 returns the one left. A short read
  // is a success; the limit error comes with the next read.
  Result<std::string_view> b = r.ReadBody(100);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "x");
  EXPECT_FALSE(r.close_connection());
  Result<std::string_view> c = r.ReadBody(100);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kBodyTooLarge));
  EXPECT_TRUE(r.close_connection());

  Request exact;
  exact.SetBody("1234");
  exact.LimitBody(4);
  ASSERT_TRUE(exact.Body());
  // Body() has already consumed the four bytes. A body exactly as long as its limit ends normally
  // and does not count as too large.
  EXPECT_EQ(*exact.ReadBody(10), "");  // end of body, not an error
  EXPECT_FALSE(exact.close_connection());

  Request over;
  over.SetBody("12345");
  over.LimitBody(4);
  // Body() is all or nothing: with 5 bytes against a limit of 4 it fails instead of returning the
  // first four.
  ASSERT_FALSE(over.Body());
  EXPECT_TRUE(over.close_connection());

  // The server kept only a prefix: the rest cannot be read whatever the limit.
  Request cut;
  // The second argument marks the body as truncated. The three kept bytes can be read, and the
  // read after them reports kBodyTooLarge where a complete body would report its end.
  cut.SetBody("123", true);
  ASSERT_TRUE(cut.ReadBody(3));
  Result<std::string_view> rest = cut.ReadBody(1);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(kBodyTooLarge));
  Request cut2;
  cut2.SetBody("123", true);
  EXPECT_FALSE(cut2.Body());
}

TEST(Request, Form) {
  Request r = testing::NewRequest("POST", "/alerts/bulk?next=%2Falerts&op=query");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.SetBody("op=ack&ids=1&ids=2&note=two+words");
  EXPECT_EQ(r.FormValue("op"), "ack");  // the body before the query
  // Form merges body and query, so a key found just in the query is still visible, whereas the
  // PostForm accessors look at the body alone.
  EXPECT_EQ(r.FormValue("next"), "/alerts");
  EXPECT_EQ(r.PostFormValue("next"), "");
  EXPECT_EQ(r.Form().GetAll("ids").size(), 2u);
  EXPECT_EQ(r.PostForm().Get("note"), "two words");
  // The accessors above have already parsed the form and consumed the body, so a later explicit
  // call must still succeed.
  EXPECT_TRUE(r.ParseForm());

  Request get = testing::NewRequest("GET", "/x?a=1");
  get.header.Set("Content-Type", "application/x-www-form-urlencoded");
  get.SetBody("a=2");
  EXPECT_EQ(get.FormValue("a"), "1");  // GET bodies are not forms

  Request bad = testing::NewRequest("POST", "/x");
  bad.header.Set("Content-Type", "application/x-www-form-urlencoded");
  bad.SetBody("a=%zz&b=1");
  EXPECT_FALSE(bad.ParseForm());
  // After a failed parse the valid pairs remain available, so handlers that need strictness must
  // check ParseForm themselves.
  EXPECT_EQ(bad.FormValue("b"), "1");

  Request big = testing::NewRequest("POST", "/x");
  big.header.Set("Content-Type", "application/x-www-form-urlencoded");
  big.SetBody("a=1");
  big.LimitBody(2);
  Status st = big.ParseForm();
  ASSERT_FALSE(st);
  // The three-byte body exceeds the limit of 2, and ParseForm passes on the body error itself,
  // letting a caller tell oversize from bad syntax.
  EXPECT_TRUE(st.error().Is(kBodyTooLarge));
  EXPECT_TRUE(big.close_connection());
}

TEST(Request, MultipartForm) {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"hostname\"\r\n\r\nweb-1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"../../etc/cfg.json\"\r\n\r\n{}\r\n"
      "--B--\r\n";
  Request r = testing::NewRequest("POST", "/settings/import?hostname=query");
  r.header.Set("Content-Type", "multipart/form-data; boundary=B");
  r.SetBody(body);
  // FormValue parses a multipart body without an explicit call, and the body's web-1 again wins
  // over the query's value.
  EXPECT_EQ(r.FormValue("hostname"), "web-1");
  Result<const FormFile*> f = r.GetFormFile("file");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->filename, "cfg.json");
  EXPECT_EQ((*f)->content, "{}");
  Result<const FormFile*> none = r.GetFormFile("other");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kMissingFile));

  Request big = testing::NewRequest("POST", "/x");
  big.header.Set("Content-Type", "multipart/form-data; boundary=B");
  big.SetBody(body);
  // The size limit is inclusive. The same request then parses with one byte more allowed, so a
  // refusal for size must neither consume the body nor be remembered as the result.
  EXPECT_FALSE(big.ParseMultipartForm(body.size() - 1));
  EXPECT_TRUE(big.ParseMultipartForm(body.size()));

  Request plain = testing::NewRequest("POST", "/x");
  plain.header.Set("Content-Type", "application/x-www-form-urlencoded");
  Status st = plain.ParseMultipartForm(1 << 20);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotMultipart));
}

TEST(Responses, PlainErrorRedirectCookie) {
  ResponseRecorder w;
  Request r = testing::NewRequest("GET", "/");
  // Stale on purpose: a length set for some other body would contradict the error text, so
  // PlainError has to remove it.
  w.header().Set("Content-Length", "99");
  PlainError(w, 400, "invalid id");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "invalid id\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));

  ResponseRecorder nf;
  NotFound(nf, r);
  EXPECT_EQ(nf.status(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");

  ResponseRecorder rd;
  Redirect(rd, r, "/login?next=%2F&a=<b>", 303);
  EXPECT_EQ(rd.status(), 303);
  EXPECT_EQ(rd.sent_header().Get("Location"), "/login?next=%2F&a=<b>");
  // The target goes into Location unchanged but is HTML-escaped in the body, where raw angle
  // brackets would become markup.
  EXPECT_NE(rd.body().find("&lt;b&gt;"), std::string::npos);

  ResponseRecorder post;
  Request pr = testing::NewRequest("POST", "/");
  Redirect(post, pr, "/x", 303);
  // The short HTML body accompanies the GET redirect above; for a POST it is left empty.
  EXPECT_EQ(post.body(), "");

  ResponseRecorder ck;
  SetCookie(ck, Cookie{.name = "a", .value = "1"});
  SetCookie(ck, Cookie{.name = "bad name", .value = "1"});
  // The cookie with the invalid name adds no header at all, not an empty one.
  EXPECT_EQ(ck.header().Values("Set-Cookie"), (std::vector<std::string_view>{"a=1"}));
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(599), "");
}

// Malformed outside input to each decoder gives an error or a value that keeps its invariants.
TEST(Malformed, QueryAndEscapes) {
  mutation::ForEach(
      {"a=1&b=%20x+y&c=&d", "q=%E2%82%AC&redirect=%2Fhosts%3Fpage%3D2&x=a%2Bb",
       "/hosts/web%2F1/a%20b"},
      {"%", "%2", "%zz", "+", "&", "=", ";", "%00", "%25"},
      [](const std::string& in) {
        std::optional<Error> first;
        // An error is acceptable for these inputs; what matters is that the pairs which were kept
        // are well formed.
        Values v = ParseQuery(in, &first);
        // What was read writes back as a query that reads the same.
        std::optional<Error> again_error;
        Values again = ParseQuery(v.Encode(), &again_error);
        EXPECT_FALSE(again_error) << mutation::Escape(in);
        // Encodings are compared instead of Pairs() because Encode sorts by key, so z=1&a=2 would
        // come back in another order.
        EXPECT_EQ(again.Encode(), v.Encode()) << mutation::Escape(in);
        for (const bool query : {true, false}) {
          Result<std::string> u = query ? QueryUnescape(in) : PathUnescape(in);
          if (u) {
            // Unescaping cannot lengthen its input: an escape shrinks from three bytes to one and
            // other bytes map one to one.
            EXPECT_LE(u->size(), in.size());
          }
          const std::string e = query ? QueryEscape(in) : PathEscape(in);
          Result<std::string> back = query ? QueryUnescape(e) : PathUnescape(e);
          // Escaped output must decode for arbitrary bytes, and the result is dereferenced next.
          // An ASSERT here leaves the lambda, not the whole test.
          ASSERT_TRUE(back) << mutation::Escape(in);
          EXPECT_EQ(*back, in);
        }
      },
      1000);
}

TEST(Malformed, TargetsAndPaths) {
  mutation::ForEach({"/hosts/12/metrics?range=1h&tab=cpu", "http://monitor:8080/a/../b?x=1", "*",
                     "/static//app.js?v=%2e%2e"},
                    {"/", "..", ".", "%2e", "%2f", "?", "#", "//", "http://", "https://"},
                    [](const std::string& in) {
                      Result<Request> r = Request::Make("GET", in);
                      if (r) (void)r->Query();
                      const std::string clean = CleanPath(in);
                      // Guards front(), which is undefined on an empty string.
                      ASSERT_FALSE(clean.empty());
                      EXPECT_EQ(clean.front(), '/') << mutation::Escape(in);
                      // Cleaning must be idempotent; otherwise a path compared after one pass
                      // could change meaning on a second.
                      EXPECT_EQ(CleanPath(clean), clean) << mutation::Escape(in);
                      EXPECT_EQ(clean.find("/../"), std::string::npos) << mutation::Escape(in);
                      (void)SplitHostPort(in);
                      (void)ParseHTTPDate(in);
                    });
}

TEST(Malformed, CookiesCredentialsAndMediaTypes) {
  mutation::ForEach(
      {"quillfern_session=abc123; theme=\"dark\"; x", "Basic dXNlcjpwYXNz", "Bearer abc.def",
       "text/html; charset=UTF-8", "form-data; name=\"file\"; filename*=UTF-8''a%20b.txt",
       "multipart/form-data; boundary=\"----x y\""},
      {";", "=", "\"", "\\", ",", "Basic ", "*=", "'", "%"}, [](const std::string& in) {
        for (const Cookie& c : ParseCookies(in)) {
          // String() returns nothing for a name that is not a token, so this has to hold before
          // the round trip below can.
          ASSERT_TRUE(IsToken(c.name)) << mutation::Escape(in);
          std::vector<Cookie> back = ParseCookies(c.String());
          // Parsed cookies carry just a name and value, so String() writes no attributes; a Path
          // or Max-Age would be read back as an extra cookie.
          ASSERT_EQ(back.size(), 1u) << mutation::Escape(in);
          EXPECT_EQ(back[0].name, c.name);
          EXPECT_EQ(back[0].value, c.value);
        }
        (void)ParseBasicAuth(in);
        Result<MediaType> mt = ParseMediaType(in);
        if (mt) {
          EXPECT_FALSE(mt->type.empty()) << mutation::Escape(in);
        }
      });
}

TEST(Malformed, MultipartBodies) {
  const std::string body =
      "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nweb-1\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../c.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n--b0--\r\n";
  std::string lf = body;
  // Erasing one character at i removes the CR and leaves the LF there, so the search can resume at
  // the same index. The result is the same form with bare LF line ends.
  for (size_t i = lf.find("\r\n"); i != std::string::npos; i = lf.find("\r\n", i)) lf.erase(i, 1);
  mutation::ForEach({body, lf}, {"--b0", "--b0--", "\r\n", "\n", "\r\n\r\n", ":", " "},
                    [](const std::string& in) {
                      Result<MultipartForm> f = ParseMultipart(in, "b0", {.max_parts = 50});
                      // Rejection is a valid outcome; the checks below apply to forms that were
                      // accepted.
                      if (!f) return;
                      for (const auto& [name, files] : f->files) {
                        for (const FormFile& file : files) {
                          EXPECT_FALSE(file.filename.empty());
                          // No separator of either kind may survive in a filename, whatever the
                          // mutation did to ../c.json.
                          EXPECT_EQ(file.filename.find_first_of("/\\"), std::string::npos);
                        }
                      }
                    });
}

}  // namespace
}  // namespace quillfern::http
