/*
 * Exercises the webhook channel through the registry and the Notifier interface, mostly against a
 * local HTTP receiver that records what arrives. The tests are tables of cases: send() runs one
 * delivery and returns the result with the error text, and the receiver shows what was really on
 * the wire. Where part of an error comes from a library, the expected text ends in "*" and only
 * the part before it is compared.
 */
#include "internal/server/notify/webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/server/netguard/netguard.h"
#include "internal/server/notify/receiver_testing.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::Receiver;

// Fetches the notifier by its type name, so every test using it also depends on the registration.
// A missing one aborts the program, since there would be nothing to return a reference to.
const Notifier& webhook() {
  const Notifier* n = Lookup("webhook");
  EXPECT_NE(n, nullptr);
  if (n == nullptr) std::abort();
  return *n;
}

// Starts a receiver or aborts, so callers can use the pointer without a check. The caller owns the
// receiver.
std::unique_ptr<Receiver> receiver(http::Handler h, const Receiver::Options& o = {}) {
  auto rx = Receiver::Start(std::move(h), o);
  EXPECT_TRUE(rx) << (rx ? "" : rx.error().text());
  if (!rx) std::abort();
  return std::move(*rx);
}

// The time is fixed so that samples built separately serialise to the same JSON, which the body
// comparison in the sending test needs.
Message sample() {
  return SampleMessage("https://mon.example", std::chrono::sys_seconds(1'787'000'000s));
}

// One send of the sample message; the result and the error text ("" on success).
std::pair<Result, std::string> send(const Config& cfg, const Message& m = sample()) {
  // A new Result for each send: a response code of 0 afterwards shows that Send did not write one.
  // The empty stop token passed below can never request a stop.
  Result res;
  Status st = webhook().Send({}, cfg, m, res);
  return {res, st ? "" : st.error().text()};
}

TEST(Webhook, Registered) {
  const Notifier& n = webhook();
  EXPECT_EQ(n.Type(), "webhook");
  EXPECT_EQ(n.Label(), "Webhook");
  EXPECT_EQ(dynamic_cast<const RateLimited*>(&n), nullptr);  // not paced
  EXPECT_EQ(SecretFields(n), (std::set<std::string, std::less<>>{"secret_header"}));

  const auto* fielder = dynamic_cast<const Fielder*>(&n);
  ASSERT_NE(fielder, nullptr);
  std::vector<Field> fields = fielder->Fields();
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  // Compares keys and kinds in order, not as a set. Fields() sets required and the choices by
  // position, so the order matters there too.
  for (const Field& f : fields) keys.push_back(f.key + ":" + f.kind);
  EXPECT_EQ(keys, (std::vector<std::string>{"url:text", "method:choice", "headers:textarea",
                                            "secret_header:password", "secret_header_name:text",
                                            "insecure_skip_verify:bool"}));
  EXPECT_TRUE(fields[0].required);
  EXPECT_EQ(fields[1].default_value, "POST");
  EXPECT_EQ(fields[4].default_value, "Authorization");
  // Each call gives a fresh copy.
  fields[1].choices.clear();
  EXPECT_EQ(fielder->Fields()[1].choices, (std::vector<std::string>{"POST", "PUT", "PATCH"}));
}

TEST(Webhook, ParseHeaders) {
  struct {
    const char* in;
    Headers want;
    const char* want_error;  // nullptr: parses
  } cases[] = {
      {"", {}, nullptr},
      {"\n  \n", {}, nullptr},
      {"X-One: b: c", {{"X-One", "b: c"}}, nullptr},
      {"x-one:", {{"x-one", ""}}, nullptr},
      {"  A : 1 \r\n B:2", {{"A", "1"}, {"B", "2"}}, nullptr},
      {"A: 1\nB: 2\nA: 3", {{"A", "3"}, {"B", "2"}}, nullptr},
      {"A: 1\na: 2", {{"A", "1"}, {"a", "2"}}, nullptr},  // only exactly equal names replace
      {"X-One: 1\n\nbad line", {}, "header line 3 is not \"Name: value\": \"bad line\""},
      {": value", {}, "header line 1 has no name"},
      {"A: 1\n  : x\nnope", {}, "header line 2 has no name"},  // the first bad line ends it
  };
  for (const auto& c : cases) {
    quillfern::Result<Headers> got = parseHeaders(c.in);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }

  // Headers of a few megabytes (a JSON body may hold four) read in one pass: 200,000 names
  // compared with every name before them took minutes.
  std::string many;
  for (int i = 0; i < 200'000; ++i) many += "X-" + std::to_string(i) + ": v\n";
  // Repeats the eighth name. Its value must change at index 7 and no pair be added, so the size
  // stays at 200,000 and X-199999 stays last.
  many += "X-7: last";
  quillfern::Result<Headers> got = parseHeaders(many);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 200'000u);
  EXPECT_EQ((*got)[7], (std::pair<std::string, std::string>{"X-7", "last"}));
  EXPECT_EQ(got->back().first, "X-199999");
}

TEST(Webhook, Validate) {
  // The cases follow the order of the checks in Validate: empty, unparsable, wrong scheme, no
  // host, bad header line. Each failing address passes all the checks before its own.
  struct {
    const char* url;
    const char* headers;
    const char* want;  // "": valid; a trailing "*" matches any rest
  } cases[] = {
      {"http://10.0.0.5:8080/hook", "", ""},
      {"  HTTPS://hooks.internal/x  ", "Authorization: Bearer t", ""},
      {"", "", "a webhook needs a URL"},
      {" \t ", "", "a webhook needs a URL"},
      {"http://exa mple/", "", "that URL will not parse: *"},
      {"ftp://files.internal/x", "", "the URL must start with http:// or https://, not \"ftp\""},
      {"hooks.internal/x", "", "the URL must start with http:// or https://, not \"\""},
      {"https:///path", "", "that URL has no host"},
      {"http://h/", "X-One: 1\n\nbad line", "header line 3 is not \"Name: value\": \"bad line\""},
  };
  for (const auto& c : cases) {
    Config cfg{{"url", c.url}, {"headers", c.headers}};
    Status st = webhook().Validate(cfg);
    std::string want = c.want;
    if (want.empty()) {
      // The text after << is evaluated only when the expectation fails, so the error is not read
      // from a valid status.
      EXPECT_TRUE(st) << c.url << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.url;
    // The wording after the prefix belongs to the URL library. The test asks only that there is
    // some, so that the user learns more than that parsing failed.
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text();
      EXPECT_GT(st.error().text().size(), want.size()) << "the parser's own message";
    } else {
      EXPECT_EQ(st.error().text(), want) << c.url;
    }
  }
}

TEST(Webhook, Describe) {
  // The first case must lose the user, password, query and fragment but keep port 8443. "not a
  // url" does not parse and "/relative/only" parses without a host; both come back unchanged.
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:pw@hooks.internal:8443/p/q?token=abc#frag", "https://hooks.internal:8443/p/q"},
      {"http://10.0.0.5/hook", "http://10.0.0.5/hook"},
      {"not a url", "not a url"},
      {"/relative/only", "/relative/only"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook().Describe({{"url", c.url}}), c.want) << c.url;
}

TEST(Webhook, SendsTheMessageWithTheChosenMethodAndHeaders) {
  auto rx = receiver(testing::Answering(204));
  const std::string url = rx->URL("http", "/hook?x=1");
  struct {
    // Empty want_headers means that only the method, target and body are checked for that case.
    Config cfg;
    const char* want_method;
    Headers want_headers;  // checked beside the rest of what arrived
  } cases[] = {
      {{{"url", url}}, "POST", {{"Content-Type", "application/json"}, {"User-Agent", "quillfern"}}},
      {{{"url", url}, {"method", "PUT"}}, "PUT", {}},
      {{{"url", url}, {"method", "PATCH"}}, "PATCH", {}},
      {{{"url", url},
        {"headers", "X-One: b: c\nx-two:\ncontent-type: text/plain\nUser-Agent: probe/1"}},
       "POST",
       {{"X-One", "b: c"},
        {"X-Two", ""},
        {"Content-Type", "text/plain"},
        {"User-Agent", "probe/1"}}},
      // The secret goes under "Authorization" when no name is given...
      {{{"url", url}, {"secret_header", "s3cret"}, {"secret_header_name", ""}},
       "POST",
       {{"Authorization", "s3cret"}}},
      // ... and replaces a header line of the same name.
      {{{"url", url},
        {"headers", "X-Token: other\nAuthorization: Basic x"},
        {"secret_header", "s3cret"},
        {"secret_header_name", "x-token"}},
       "POST",
       {{"X-Token", "s3cret"}, {"Authorization", "Basic x"}}},
  };
  // Built apart from the sends, so that what arrives is compared with the serialiser's own output.
  const std::string want_body = *MessageJSON(sample());
  size_t n = 0;
  for (const auto& c : cases) {
    auto [res, err] = send(c.cfg);
    EXPECT_EQ(err, "");
    EXPECT_EQ(res.response_code, 204);
    EXPECT_EQ(res.detail, "");
    // One receiver serves all the cases and keeps their requests. Waiting for the n-th makes sure
    // that back() below is this case's request and not the one before it.
    ASSERT_TRUE(rx->WaitFor(++n, 5s));
    const testing::Received got = rx->Requests().back();
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.target, "/hook?x=1");
    EXPECT_EQ(got.body, want_body);
    for (const auto& [name, value] : c.want_headers) {
      // Values gives the list of values under a name. Comparing it with a list of one proves that
      // a later setting replaced the earlier one and was not sent beside it.
      EXPECT_EQ(got.header.Values(name), std::vector<std::string_view>{value}) << name;
    }
  }
}

TEST(Webhook, Answers) {
  // Two limits are at work. The detail keeps up to 2048 bytes before trimming, so two spaces and
  // 4998 letters leave 2046. The error quotes only the first line, cut after 200 characters with
  // an ellipsis: the 404 case has 300 letters in the detail and 200 in the error.
  struct {
    int status;
    std::string body;
    std::string want_detail;
    std::string want_error;
  } cases[] = {
      {200, " ok \n", "ok", ""},
      {201, "  " + std::string(4998, 'x'), std::string(2046, 'x'), ""},  // 2048 bytes, trimmed
      {302, "", "", ""},  // no Location: an answer below 400 all the same
      {429, "slow down\nretry later", "slow down\nretry later",
       "it answered 429 Too Many Requests: slow down"},
      {404, std::string(300, 'n'), std::string(300, 'n'),
       "it answered 404 Not Found: " + std::string(200, 'n') + "\u2026"},
      {500, "", "", "it answered 500 Internal Server Error: no message"},
  };
  for (const auto& c : cases) {
    // The answer is fixed when a receiver starts, so each case needs its own.
    auto rx = receiver(testing::Answering(c.status, c.body));
    auto [res, err] = send({{"url", rx->URL("http", "/hook")}});
    EXPECT_EQ(res.response_code, c.status);
    EXPECT_EQ(res.detail, c.want_detail) << c.status;
    EXPECT_EQ(err, c.want_error);
  }
}

TEST(Webhook, FailuresBeforeAnAnswerComeWithoutAResult) {
  auto rx = receiver(testing::Answering(204));
  const std::string url = rx->URL("http", "/hook");
  Message broken = sample();
  // JSON has no NaN, so serialising this message fails and the address is not even looked at.
  broken.value = std::numeric_limits<double>::quiet_NaN();
  // Each case stops Send at another point: the body, the address, the method, the header lines,
  // and last the HTTP client, which refuses a bad header name or value. Those last errors read
  // "could not reach it" although nothing was sent, and they name the address without its path.
  struct {
    Config cfg;
    Message msg;
    std::string want;  // a trailing "*" matches any rest
  } cases[] = {
      {{{"url", url}}, broken, "json: unsupported value: NaN"},
      {{{"url", " " + url}}, sample(), "could not build the request: *"},
      {{{"url", url}, {"method", "PO ST"}},
       sample(),
       "could not build the request: invalid method \"PO ST\""},
      {{{"url", url}, {"headers", "X-One: 1\n\nbad line"}},
       sample(),
       "header line 3 is not \"Name: value\": \"bad line\""},
      {{{"url", url}, {"headers", "Bad Name: x"}},
       sample(),
       "could not reach it: POST " + rx->URL("http", "") +
           ": invalid header field name \"Bad Name\""},
      // A secret value cannot smuggle in a header of its own.
      {{{"url", url}, {"secret_header", "t\r\nX-Injected: 1"}},
       sample(),
       "could not reach it: POST " + rx->URL("http", "") +
           ": invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    auto [res, err] = send(c.cfg, c.msg);
    std::string want = c.want;
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(err.starts_with(want)) << err;
    } else {
      EXPECT_EQ(err, want);
    }
    // Still the initial 0: no failure on this way may leave a response code behind.
    EXPECT_EQ(res.response_code, 0);
  }
  // Checked once after all the cases: not one of them may have reached the receiver, whatever
  // error it gave.
  EXPECT_EQ(rx->Count(), 0u);
}

TEST(Webhook, SelfSignedReceiverNeedsSkipVerify) {
  auto cert = testing::SelfSigned();
  ASSERT_TRUE(cert) << cert.error().text();
  Receiver::Options o;
  o.certificate = *cert;
  auto rx = receiver(testing::Answering(204), o);
  // The flag is matched by exact spelling: "yes" and "true" turn verification off, while "Yes",
  // "off" and a missing key leave it on, and the self-signed certificate is then refused.
  struct {
    const char* skip;  // nullptr: absent
    bool reached;
  } cases[] = {{"yes", true}, {"true", true}, {"Yes", false}, {"off", false}, {nullptr, false}};
  for (const auto& c : cases) {
    Config cfg{{"url", rx->URL("https", "/hook/SECRET")}};
    if (c.skip != nullptr) cfg["insecure_skip_verify"] = c.skip;
    auto [res, err] = send(cfg);
    const char* label = c.skip != nullptr ? c.skip : "(absent)";
    if (c.reached) {
      EXPECT_EQ(err, "") << label;
      EXPECT_EQ(res.response_code, 204);
    } else {
      // Only the scheme, host and port may appear, since the path of a webhook address can itself
      // be a secret. The rest of the text comes from the TLS failure and is not compared.
      EXPECT_TRUE(err.starts_with("could not reach it: POST " + rx->URL("https", "") + ": "))
          << label << ": " << err;
      EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
      EXPECT_EQ(res.response_code, 0);
    }
  }
}

TEST(Webhook, GuardedAddressIsRefusedBeforeAnyByteIsSent) {
  // Calls Send directly because send() hands back only the error's text, and this test also needs
  // the error's identity.
  Result res;
  Status st = webhook().Send({}, {{"url", "http://169.254.169.254/latest/meta-data/SECRET"}},
                             sample(), res);
  ASSERT_FALSE(st);
  // The address names no port, yet the error shows 80: the default is filled in for the message.
  EXPECT_TRUE(st.error().text().starts_with(
      "could not reach it: POST http://169.254.169.254:80: refused to connect to "
      "169.254.169.254: "))
      << st.error().text();
  // The cause must survive the "could not reach it" wrapping, so that callers can tell a refused
  // address from a network failure without reading the text.
  EXPECT_TRUE(st.error().Is(netguard::kBlocked));
  EXPECT_EQ(st.error().text().find("SECRET"), std::string::npos);
  EXPECT_EQ(res.response_code, 0);
}

}  // namespace
}  // namespace quillfern::notify
