// The notification channel pages and JSON routes of the real binary with the console
// credential: the masked channel objects and their key order, the validation texts, deletes,
// the delivery records and the template preview; the forms with their redirects; a webhook
// test send reaching a receiver of our own on 127.0.0.1 with the webhook's headers and body;
// and the webhook's secret sealed in fleet.db and absent from the log.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/http.h"
#include "internal/server/notify/receiver_testing.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Sends JSON calls and HTML forms to a running server under the console login and compares bodies,
// redirects and stored rows with exact text. Channels point at a receiver inside the test process,
// so a test send can be checked at both ends: the server's answer and the request that arrived.
// Each test begins with an empty database, where channel ids count up from 1. Steps within a test
// build on those before them, through such ids and the number of requests received, and cannot be
// reordered freely.
constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-channels-7c1d";
// An unusual value on purpose: finding it in a page, a database column or the log can only mean
// that the secret came through.
constexpr std::string_view kSecret = "sekrit-header-value-2f9a";
// Kept apart from kSecret because header lines are treated differently: masked in the JSON, but
// shown for editing on the channel's page.
constexpr std::string_view kHeaderToken = "Bearer header-line-token-81c3";
// The same eight bullets stand for the header lines and for the secret, so the mask does not tell
// a value's length.
constexpr std::string_view kBullets = "••••••••";

// SetUp leaves a running server and receiver for each test. The request helpers record a transport
// failure and return an empty response, so a test carries on to its own checks instead of
// dereferencing an error.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rx = notify::testing::Receiver::Start([](http::ResponseWriter& w, http::Request& r) {
      // Two lines of text, so the test can show that the reported error keeps just the first. Any
      // other path is answered with 200.
      if (r.path == "/refuse") return http::PlainError(w, 403, "no such hook\nsecond line");
      http::PlainError(w, 200, "ok");
    });
    ASSERT_TRUE(rx) << rx.error().text();
    receiver_ = std::move(*rx);
    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HeaderList console(HeaderList more = {}) {
    // Added to whatever headers the caller gives, so form posts and JSON calls carry their content
    // type and the login together.
    more.emplace_back("Authorization",
                      "Basic " + encoding::Base64Encode(std::string(kConsoleUser) + ":" +
                                                        std::string(kConsolePass)));
    return more;
  }
  HTTPResponse get(std::string_view path) {
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(path), console());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // The client does not follow redirects: callers read the 303 and its Location, which is where
  // the forms put their notice or error.
  HTTPResponse form(std::string_view path, std::string body) {
    Result<HTTPResponse> r =
        client_.Post(server_.BaseURL() + std::string(path), std::move(body),
                     console({{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse json(std::string method, std::string_view path, std::string body = "") {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = server_.BaseURL() + std::string(path);
    // Must stay ahead of the move below, since it looks at the body to decide whether a JSON
    // content type is sent.
    req.headers = console(body.empty() ? HeaderList{} : kJSON);
    req.body = std::move(body);
    Result<HTTPResponse> r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // The JSON body of a webhook channel to the receiver at path.
  std::string webhookBody(std::string_view name, std::string_view path) {
    // The \n inside the raw string is a JSON escape, so the server sees two header lines. Name and
    // path are pasted in unescaped and must hold no quotes or backslashes.
    return R"({"name":")" + std::string(name) + R"(","type":"webhook","config":{"url":")" +
           receiver_->URL("http", path) + R"(","headers":"Authorization: )" +
           std::string(kHeaderToken) + R"(\nX-Team: ops","secret_header":")" +
           std::string(kSecret) + R"(","secret_header_name":"X-Token"}})";
  }

  // Declared before server_ and so destroyed after it: the receiver is still there while the
  // server shuts down.
  std::unique_ptr<notify::testing::Receiver> receiver_;
  ServerProcess server_;
  HTTPClient client_;
};

// Follows the JSON routes from an empty database through create, refusal, preview and delete. The
// ids written into the expected texts depend on this order.
TEST_F(Channels, JSONRoutes) {
  // The two empty lists differ: channels give an empty array, delivery records give null. Both
  // forms are pinned here because clients can tell them apart.
  EXPECT_EQ(get("/api/v1/channels").body, "[]\n");
  EXPECT_EQ(get("/api/v1/notifications").body, "null\n");

  HTTPResponse made = json("POST", "/api/v1/channels", webhookBody("Receiver", "/hook"));
  ASSERT_EQ(made.status, 201) << made.body;
  // Keys are in alphabetical order, inside "config" as well. "enabled" and "min_severity" were not
  // in the request, so true and "warning" are the defaults.
  const std::string object =
      R"({"config":{"headers":")" + std::string(kBullets) + R"(","secret_header":")" +
      std::string(kBullets) + R"(","secret_header_name":"X-Token","url":")" +
      receiver_->URL("http", "/hook") +
      R"("},"config_error":"","enabled":true,"id":1,"last_error":"","last_sent_at":null,)"
      R"("last_status":"","min_severity":"warning","name":"Receiver","type":"webhook"})";
  // The create answers with the same object that a later read gives, masked already, so the secret
  // is not echoed even once.
  EXPECT_EQ(made.body, object + "\n");
  EXPECT_EQ(get("/api/v1/channels/1").body, object + "\n");
  EXPECT_EQ(get("/api/v1/channels").body, "[" + object + "]\n");

  // An empty want marks the case whose message goes on with text that is not pinned; there the
  // loop checks the beginning alone. The blank URL and blank name show that spaces do not count as
  // a value.
  struct {
    const char* name;
    std::string body;
    std::string want;
  } refused[] = {
      {"a name in use", webhookBody("Receiver", "/other"), ""},
      {"no address", R"({"name":"X","type":"webhook","config":{"url":"  "}})",
       R"({"error":"a webhook needs a URL"})"},
      {"another scheme", R"({"name":"X","type":"webhook","config":{"url":"ftp://h/x"}})",
       R"({"error":"the URL must start with http:// or https://, not \"ftp\""})"},
      {"no such type", R"({"name":"X","type":"pager"})",
       R"({"error":"unknown channel type \"pager\""})"},
      {"no name", R"({"name":" ","type":"webhook","config":{"url":"http://h/"}})",
       R"({"error":"a channel needs a name"})"},
      {"not JSON", "{", R"({"error":"invalid JSON"})"},
  };
  for (const auto& c : refused) {
    HTTPResponse a = json("POST", "/api/v1/channels", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(contains(a.body, "{\"error\":\"create channel: ")) << a.body;
    } else {
      EXPECT_EQ(a.body, c.want + "\n") << c.name;
    }
  }
  HTTPResponse disabled = json(
      "POST", "/api/v1/channels",
      R"({"name":"Off","type":"webhook","enabled":false,"config":{"url":"http://127.0.0.1:9/"}})");
  EXPECT_EQ(disabled.status, 201);
  // The id is 2, so none of the refused creates above left a channel behind or used up a number.
  EXPECT_TRUE(contains(disabled.body, "\"enabled\":false,\"id\":2,")) << disabled.body;

  HTTPResponse preview =
      json("POST", "/api/v1/notifications/preview", R"({"subject":"{{.Hostname}}","body":"x"})");
  EXPECT_EQ(preview.status, 200);
  // The preview fills the template with sample data, here the host name "web-01" that the test
  // sends use too.
  EXPECT_EQ(preview.body, "{\"body\":\"x\",\"ok\":true,\"subject\":\"web-01\"}\n");
  HTTPResponse broken = json("POST", "/api/v1/notifications/preview", R"({"subject":"{{.Nope}}"})");
  // A broken template is a result of the preview and not a failed request, hence 200 with "ok"
  // false and the reason in "error".
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(contains(broken.body, "{\"error\":\"the subject template failed: "));
  EXPECT_TRUE(contains(broken.body, "\"ok\":false}\n"));

  HTTPResponse bad_id = json("DELETE", "/api/v1/channels/one");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, "{\"error\":\"invalid id\"}\n");
  // Deleting twice gives 204 both times: the route does not report that the channel was already
  // gone, while the read below does.
  for (int i = 0; i < 2; ++i) {
    HTTPResponse del = json("DELETE", "/api/v1/channels/2");
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
  }
  EXPECT_EQ(get("/api/v1/channels/2").body, "{\"error\":\"no such channel\"}\n");
  // Query values that are not numbers are ignored instead of refused. The list is still null
  // because nothing has been sent in this test.
  EXPECT_EQ(get("/api/v1/notifications?limit=x&channel_id=y").body, "null\n");
}

// Templates typed into the preview that would build gigabytes, or take minutes to read, are
// answered at once with the template's error (or its text), and the server goes on serving.
TEST_F(Channels, PreviewOfRunawayTemplates) {
  // Starts with 16 bytes and doubles 32 times, which would end at 16 * 2^32 bytes, or 64 GiB.
  // After 16 doublings the value has 1048576 bytes, the size the expected error names, so the run
  // must be stopped about halfway.
  std::string doubling = "{{$x := \"0123456789abcdef\"}}";
  for (int i = 0; i < 32; ++i) doubling += "{{$x = print $x $x}}";
  std::string wide = "{{len (printf \"";
  std::string args;
  // Some 44 KB of template asks for 4000 fields of 1000000 characters, about 4 GB of output. The
  // len around the printf would print only a number, so the limit has to act on the intermediate
  // result.
  for (int i = 0; i < 4000; ++i) {
    wide += "%1000000d";
    args += " 1";
  }
  wide += "\"" + args + ")}}";
  // The first two must fail with the limit's message. The third is a valid template with 131072
  // blanks inside its action, and must give its normal output without taking long.
  struct {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"a doubled variable", doubling, "the arguments are larger than 1048576 bytes"},
      {"wide printf arguments", wide, "error calling printf: the result is larger than"},
      {"a long run of blanks", "{{print" + std::string(1 << 17, ' ') + "\"ok\"}}",
       "\"body\":\"ok\""},
  };
  for (const auto& c : cases) {
    // Serialized instead of pasted together, because the templates contain quotes that need
    // escaping.
    const std::string body = boost::json::serialize(boost::json::object{{"body", c.body}});
    HTTPResponse a = json("POST", "/api/v1/notifications/preview", body);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_TRUE(contains(a.body, c.want)) << c.name << ": " << a.body.substr(0, 300);
  }
  // A plain request after the three previews shows that the process survived them.
  EXPECT_EQ(get("/api/v1/channels").status, 200);
}

// One webhook channel taken through its whole life on the forms: refused, created, tested, edited,
// given routes and a template, and deleted. The receiver's request count runs on across these
// steps.
TEST_F(Channels, PagesAndAWebhookTestSend) {
  HTTPResponse list = get("/settings/channels");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(contains(list.body, "<title>Quillfern — Notification channels</title>"));
  EXPECT_TRUE(contains(list.body, "href=\"/settings/channels/new?type=webhook\">Add Webhook</a>"));
  // An unknown type has no form to show, so the answer leads back to the list with the reason in
  // the query.
  EXPECT_EQ(get("/settings/channels/new?type=pager").Header("Location"),
            "/settings/channels?err=pick+a+channel+type");
  HTTPResponse blank = get("/settings/channels/new?type=webhook");
  EXPECT_TRUE(contains(blank.body, "New Webhook channel"));
  EXPECT_TRUE(contains(blank.body, "name=\"secret_header_name\" value=\"Authorization\""));

  const std::string url = receiver_->URL("http", "/hook");
  const std::string headers = "Authorization: " + std::string(kHeaderToken) + "\nX-Team: ops";
  // The redirect keeps the chosen type, so the user lands on the same form again. Nothing is
  // stored: the next create still gets id 1.
  HTTPResponse refused = form("/settings/channels/new",
                              formBody({{"type", "webhook"}, {"name", "Receiver"}, {"url", ""}}));
  EXPECT_EQ(refused.Header("Location"),
            "/settings/channels/new?type=webhook&err=a+webhook+needs+a+URL");
  // The name is entered with blanks around it, and the edit page's title below shows it trimmed.
  HTTPResponse made = form("/settings/channels/new", formBody({{"type", "webhook"},
                                                               {"name", " Receiver "},
                                                               {"enabled", "1"},
                                                               {"min_severity", "critical"},
                                                               {"url", url},
                                                               {"method", "PUT"},
                                                               {"headers", headers},
                                                               {"secret_header", kSecret},
                                                               {"secret_header_name", "X-Token"}}));
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("Location"),
            "/settings/channels/1?notice=Saved.+Send+a+test+before+you+rely+on+it.");

  // The page shows and edits the header lines, never the secret.
  HTTPResponse edit = get("/settings/channels/1");
  ASSERT_EQ(edit.status, 200);
  EXPECT_TRUE(contains(edit.body, "<title>Quillfern — Edit Receiver</title>"));
  // Unlike the JSON object, which masks the header lines, the form needs their text so that they
  // can be edited.
  EXPECT_TRUE(contains(edit.body, "X-Team: ops</textarea>"));
  EXPECT_TRUE(contains(edit.body, "placeholder=\"•••••••• — leave blank to keep it\""));
  EXPECT_FALSE(contains(edit.body, kSecret));
  EXPECT_EQ(get("/settings/channels/7").status, 404);

  HTTPResponse sent = form("/settings/channels/1/test", "");
  EXPECT_EQ(sent.status, 303);
  EXPECT_EQ(sent.Header("Location"),
            "/settings/channels/1?test_ok=Sent.+Check+the+destination+%E2%80%94+if+nothing+"
            "arrived%2C+the+message+left+Quillfern+successfully+and+the+problem+is+downstream.");
  // Wait for the request before front(), which must not be called on an empty list.
  ASSERT_TRUE(receiver_->WaitFor(1, 5s));
  const notify::testing::Received got = receiver_->Requests().front();
  // The method chosen on the form is used for the send, and the headers below come from three
  // sources: the server itself, the two header lines, and the secret under its own name.
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/hook");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.header.Get("User-Agent"), "quillfern");
  EXPECT_EQ(got.header.Get("Authorization"), kHeaderToken);
  EXPECT_EQ(got.header.Get("X-Team"), "ops");
  EXPECT_EQ(got.header.Get("X-Token"), kSecret);
  boost::json::value body = parseJSON(got.body);
  ASSERT_TRUE(body.is_object()) << got.body;
  // A missing key or a value that is not a string gives "", so the comparison fails with a
  // readable message instead of an exception.
  auto text = [&](std::string_view key) {
    const boost::json::value* v = body.as_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  };
  EXPECT_EQ(text("kind"), "test");
  // The severity equals the channel's min_severity, which was saved as "critical" above.
  EXPECT_EQ(text("severity"), "critical");
  EXPECT_EQ(text("hostname"), "web-01");
  EXPECT_EQ(text("subject"), "[TEST] web-01 /var — Filesystem usage");
  // Parsing loses the order of the keys, so the raw text is checked as well; rfind with position 0
  // matches at the very start or not at all.
  EXPECT_EQ(got.body.rfind("{\"kind\":\"test\",\"severity\":\"critical\",\"subject\":", 0), 0u);

  // The attempt is in the delivery log and the channel's last status.
  HTTPResponse log = get("/api/v1/notifications?channel_id=1");
  boost::json::value rows = parseJSON(log.body);
  ASSERT_TRUE(rows.is_array()) << log.body;
  // Exactly one row: the refused form and the save left no record, only the send did.
  ASSERT_EQ(rows.as_array().size(), 1u);
  const boost::json::object& row = rows.as_array()[0].as_object();
  EXPECT_EQ(row.at("status").as_string(), "sent");
  EXPECT_EQ(row.at("response_code").as_int64(), 200);
  EXPECT_TRUE(contains(get("/api/v1/channels/1").body, "\"last_status\":\"sent\""));
  EXPECT_TRUE(contains(get("/settings/channels/1").body, "Recent delivery attempts"));

  // A far end that refuses: its words come back unedited.
  HTTPResponse saved =
      form("/settings/channels/1", formBody({{"name", "Receiver"},
                                             {"enabled", "1"},
                                             {"min_severity", "critical"},
                                             {"url", receiver_->URL("http", "/refuse")},
                                             {"headers", headers},
                                             {"secret_header", ""},
                                             {"secret_header_name", "X-Token"}}));
  // An empty secret_header on this form means "keep what is stored", not "clear it"; the second
  // request received below proves it by still carrying the secret.
  EXPECT_EQ(saved.Header("Location"), "/settings/channels/1?notice=Saved.");
  HTTPResponse failed = json("POST", "/api/v1/channels/1/test");
  EXPECT_EQ(failed.body, "{\"error\":\"it answered 403 Forbidden: no such hook\",\"ok\":false}\n");
  // The count includes the earlier successful send, so the refused one is the second request, at
  // index 1.
  ASSERT_TRUE(receiver_->WaitFor(2, 5s));
  EXPECT_EQ(receiver_->Requests()[1].header.Get("X-Token"), kSecret);  // the secret was kept

  // A route of kind "host" needs a value and is refused without one, whereas the empty kind posted
  // next removes all routing.
  HTTPResponse routes =
      form("/settings/channels/1/routes", formBody({{"route_kind", "host"}, {"route_value", ""}}));
  EXPECT_EQ(routes.Header("Location"), "/settings/channels/1?err=a+host+route+needs+a+value");
  routes = form("/settings/channels/1/routes", formBody({{"route_kind", ""}}));
  EXPECT_EQ(routes.Header("Location"),
            "/settings/channels/1?notice=Routing+cleared+%E2%80%94+this+channel+now+hears+"
            "everything+at+or+above+its+severity.");
  HTTPResponse tmpl =
      form("/settings/channels/1/template",
           formBody({{"subject_template", "{{.Hostname}}"}, {"body_template", ""}}));
  EXPECT_EQ(tmpl.Header("Location"), "/settings/channels/1?notice=Template+saved.");

  HTTPResponse del = form("/settings/channels/1/delete", "");
  EXPECT_EQ(del.Header("Location"), "/settings/channels?notice=Channel+deleted.");
  // On the pages an id that is not a number is a 404, while the JSON route answers 400 for it.
  EXPECT_EQ(form("/settings/channels/x/delete", "").status, 404);
  EXPECT_EQ(get("/api/v1/channels").body, "[]\n");
}

// The send comes before the checks so that the secret has really been used by then, and a log line
// written while sending would be caught too.
TEST_F(Channels, TheSecretIsSealedAndNeverLogged) {
  ASSERT_EQ(json("POST", "/api/v1/channels", webhookBody("Receiver", "/hook")).status, 201);
  ASSERT_EQ(json("POST", "/api/v1/channels/1/test").body, "{\"ok\":true}\n");

  // A second connection to the database file, opened while the server is still running, reads the
  // columns as they are stored and not as the routes present them.
  sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
  std::string plain, sealed;
  ASSERT_TRUE(db.Query("SELECT config_json, config_encrypted FROM notification_channel",
                       [&](const sqlite::Stmt& s) {
                         plain = s.Text(0);
                         sealed = s.Text(1);
                       }));
  // The sealed column begins with a version mark. An empty column, or no row at all, would fail
  // here, so the searches for the secret below cannot pass for lack of data.
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u) << sealed;
  EXPECT_FALSE(contains(sealed, kSecret));
  EXPECT_FALSE(contains(plain, kSecret));
  // The header's name is not a secret and stays readable, which also shows that the plain column
  // was really read.
  EXPECT_TRUE(contains(plain, "\"secret_header_name\":\"X-Token\"")) << plain;

  ASSERT_TRUE(server_.Stop());
  // Read after the stop, so the lines written while shutting down are searched as well.
  const std::string log = server_.Log();
  EXPECT_FALSE(contains(log, kSecret)) << log;
  EXPECT_FALSE(contains(log, kHeaderToken)) << log;
}

// The test sends of the running server: a receiver with a self-signed certificate is refused
// by the verifying client and reached with verification off; the cloud metadata address is
// refused by the address guard whatever the channel says.
TEST_F(Channels, TestSendsVerifyTLSAndPassTheGuard) {
  // No CA vouches for this certificate, so the outcome depends on the channel's
  // insecure_skip_verify setting alone.
  auto cert = notify::testing::SelfSigned();
  ASSERT_TRUE(cert) << cert.error().text();
  notify::testing::Receiver::Options o;
  o.certificate = *cert;
  // Answers 204 with no body, so the "Trusting" case also shows that a success other than 200
  // counts as sent.
  auto tls = notify::testing::Receiver::Start(
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, o);
  ASSERT_TRUE(tls) << tls.error().text();
  const std::string url = (*tls)->URL("https", "/hook");

  // The errors are compared by their beginning, as the rest is the wording of the failed
  // connection. The metadata URL names no port, yet its error shows ":80", the default of its
  // scheme.
  struct {
    const char* name;
    std::string config;
    bool ok;
    std::string error_starts;
  } cases[] = {
      {"Verifying", R"({"url":")" + url + R"("})", false, "could not reach it: POST https://"},
      {"Trusting", R"({"url":")" + url + R"(","insecure_skip_verify":"true"})", true, ""},
      {"Metadata", R"({"url":"http://169.254.169.254/latest/meta-data/"})", false,
       "could not reach it: POST http://169.254.169.254:80: refused to connect to "
       "169.254.169.254: "},
  };
  // An index loop because the position gives the channel's id: in the fresh database the case at i
  // becomes channel i + 1. This holds as long as every create succeeds, hence the ASSERT below.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    HTTPResponse made = json(
        "POST", "/api/v1/channels",
        R"({"name":")" + std::string(c.name) + R"(","type":"webhook","config":)" + c.config + "}");
    ASSERT_EQ(made.status, 201) << made.body;
    // Taken just before the send, so the check afterwards sees this attempt alone.
    const size_t before = (*tls)->Count();
    HTTPResponse sent = json("POST", "/api/v1/channels/" + std::to_string(i + 1) + "/test");
    EXPECT_EQ(sent.status, 200) << c.name;
    if (c.ok) {
      EXPECT_EQ(sent.body, "{\"ok\":true}\n") << c.name;
      EXPECT_EQ((*tls)->Count(), before + 1) << c.name;
    } else {
      EXPECT_TRUE(contains(sent.body, "{\"error\":\"" + c.error_starts)) << sent.body;
      EXPECT_TRUE(contains(sent.body, "\"ok\":false}\n")) << sent.body;
      // A refused certificate breaks off the handshake before any request, so the receiver counts
      // nothing and the webhook's content was never handed over.
      EXPECT_EQ((*tls)->Count(), before) << c.name;
    }
  }
  // Each attempt is in the delivery log, the refusals as failed.
  HTTPResponse log = get("/api/v1/notifications");
  // The attempt stopped by the address guard is recorded like any other, under the channel's name.
  EXPECT_TRUE(contains(log.body, "\"channel_name\":\"Metadata\",\"kind\":\"test\"")) << log.body;
  EXPECT_TRUE(contains(log.body, "\"status\":\"failed\"")) << log.body;
}

}  // namespace
}  // namespace quillfern::e2e
