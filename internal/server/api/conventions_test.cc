/*
 * Checks the shared JSON and form helpers directly on requests and recorded answers, without a
 * running server. A small record type with its own decoder and writer stands for the records of
 * real routes, so the templates are tried through the same lookup that routes rely on. Failures of
 * reading are passed on to the function that answers them, which ties each kind of error to its
 * status and text. The body limit is tried on both sides of its edge.
 */
#include "internal/server/api/conventions.h"

#include <gtest/gtest.h>

#include <map>

namespace quillfern::api {
namespace {

// An empty content type leaves the header out altogether, which is how the missing-header case is
// made.
http::Request jsonRequest(std::string_view content_type, std::string body) {
  http::Request r;
  r.method = "POST";
  EXPECT_TRUE(r.SetTarget("/api/v1/x"));
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.SetBody(std::move(body));
  return r;
}

struct Sample {
  std::string name;
  int64_t count = 0;
};
// readJSON finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Sample. A field missing from the body keeps its earlier value.
Status Decode(const boost::json::value& v, Sample& s) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "name", s.name));
  QF_TRY(json::ReadField(*o, "count", s.count));
  return {};
}
// Reached from writeValue's last branch, also by argument-dependent lookup.
void WriteJSON(json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("name").String(s.name);
  w.Key("count").Int(s.count);
  w.EndObject();
}

TEST(Conventions, WriteJSON) {
  http::ResponseRecorder rec;
  writeJSON(rec, 201, std::vector<Sample>{{"<script>&", 2}});
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body(), "[{\"name\":\"\\u003cscript\\u003e\\u0026\",\"count\":2}]\n");
  EXPECT_EQ(rec.sent_header().Get("Content-Length"), std::to_string(rec.body().size()));

  http::ResponseRecorder map;
  writeJSON(map, 200,
            std::map<std::string, std::optional<int>>{{"b", 1}, {"B", std::nullopt}, {"a", 3}});
  // Keys are ordered by byte, so "B" (0x42) comes before "a" (0x61), and the empty optional is
  // written as null.
  EXPECT_EQ(map.body(), "{\"B\":null,\"a\":3,\"b\":1}\n");

  http::ResponseRecorder err;
  writeError(err, 404, "host not found");
  EXPECT_EQ(err.status(), 404);
  EXPECT_EQ(err.body(), "{\"error\":\"host not found\"}\n");
}

TEST(Conventions, ContentType) {
  for (const char* ok :
       {"application/json", "Application/JSON ; charset=utf-8", " application/json"}) {
    http::Request r = jsonRequest(ok, "{}");
    EXPECT_TRUE(requireJSONContentType(r)) << ok;
  }
  // The near misses share a beginning with the accepted type, so a prefix comparison would wrongly
  // let them through.
  for (const char* bad : {"", "application/json-patch+json", "text/plain", "application/jsonx"}) {
    http::Request r = jsonRequest(bad, "{}");
    Sample s;
    Status st = readJSON(r, s);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(kNotJSON));
    http::ResponseRecorder rec;
    jsonError(rec, st.error());
    EXPECT_EQ(rec.status(), 415);
    EXPECT_EQ(rec.body(), "{\"error\":\"this endpoint takes application/json\"}\n");
    // The type is refused before any of the body is read, so the connection can stay open.
    EXPECT_FALSE(r.close_connection());
  }
}

TEST(Conventions, ReadJSON) {
  struct {
    std::string body;
    int status;  // 0: decoded
    std::string name;
  } cases[] = {
      {"{\"NAME\":\"a\",\"name\":\"b\",\"other\":[1]}", 0,
       "b"},                                            // exact key first, unknown ignored
      {"{\"Name\":\"c\"}", 0, "c"},                     // else without regard to case
      {"{\"name\":\"d\"} and then some text", 0, "d"},  // what follows is not read
      {"null", 0, "keep"},                              // leaves the record unchanged
      {"", 400, ""},
      {"{\"name\":", 400, ""},
      {"{\"count\":\"many\"}", 400, ""},
      {"[1]", 400, ""},
  };
  for (const auto& c : cases) {
    http::Request r = jsonRequest("application/json", c.body);
    // The preset name shows whether a null body really left the record alone.
    Sample s{"keep", 0};
    Status st = readJSON(r, s);
    if (c.status == 0) {
      ASSERT_TRUE(st) << c.body << ": " << st.error().text();
      EXPECT_EQ(s.name, c.name);
      continue;
    }
    ASSERT_FALSE(st) << c.body;
    http::ResponseRecorder rec;
    jsonError(rec, st.error());
    EXPECT_EQ(rec.status(), c.status) << c.body;
    // Broken syntax and a value of the wrong type give the same text; the decoder's own message
    // stays hidden.
    EXPECT_EQ(rec.body(), "{\"error\":\"invalid JSON\"}\n");
  }
}

TEST(Conventions, BodyLimit) {
  // One string value filling exactly 4 MiB is read; one byte more is too large.
  auto body = [](size_t total) { return "\"" + std::string(total - 2, 'x') + "\""; };
  http::Request exact = jsonRequest("application/json", body(kMaxJSONBody));
  std::string s;
  ASSERT_TRUE(readJSON(exact, s));
  EXPECT_EQ(s.size(), kMaxJSONBody - 2);
  EXPECT_FALSE(exact.close_connection());

  http::Request over = jsonRequest("application/json", body(kMaxJSONBody + 1));
  Status st = readJSON(over, s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kBodyTooLarge));
  // Finding the extra byte meant reading past the limit, which gives up the connection.
  EXPECT_TRUE(over.close_connection());
  http::ResponseRecorder rec;
  jsonError(rec, st.error());
  EXPECT_EQ(rec.status(), 413);
  EXPECT_EQ(rec.body(), "{\"error\":\"that request body is larger than the 4 MiB limit\"}\n");

  // A number running across the limit is not cut short at it.
  http::Request number = jsonRequest("application/json", std::string(kMaxJSONBody + 3, '7'));
  boost::json::value v;
  // The first 4 MiB of digits are a valid number by themselves; without the check for a cut
  // number, a shortened value would be returned as if complete.
  EXPECT_TRUE(readJSON(number, v).error().Is(kBodyTooLarge));

  // A chunked body over the route's limit reaches the handler cut off at a chunk boundary,
  // short of 4 MiB: still too large, whether what was kept reads as JSON or not.
  const std::string cut_bodies[] = {"{\"name\":\"" + std::string(kMaxJSONBody - 1000, 'x'),
                                    std::string(kMaxJSONBody - 1000, '7')};
  for (const std::string& kept : cut_bodies) {
    http::Request cut = jsonRequest("application/json", "");
    cut.SetBody(kept, /*truncated=*/true);
    // The unfinished string fails to parse while the digits parse well, so the two bodies take the
    // two different paths to the same error.
    Status cut_st = readJSON(cut, v);
    ASSERT_FALSE(cut_st) << kept.substr(0, 10);
    EXPECT_TRUE(cut_st.error().Is(kBodyTooLarge)) << kept.substr(0, 10);
  }

  // A value that ends well before the limit is read whatever follows.
  http::Request early =
      jsonRequest("application/json", "{\"name\":\"e\"}" + std::string(kMaxJSONBody, ' '));
  Sample sample;
  // The object takes 12 bytes and blanks carry the body past the limit. It parses from the part
  // already read and is not a number, so nothing asks whether the body goes on.
  ASSERT_TRUE(readJSON(early, sample));
  EXPECT_EQ(sample.name, "e");
}

TEST(Conventions, PathIDAndAtoi) {
  // The two long numbers lie on either side of the largest signed 64-bit value. " 5" fails because
  // a path segment is not trimmed, while atoiDefault below accepts blanks around 42.
  struct {
    const char* segment;
    std::optional<int64_t> want;
  } ids[] = {{"007", 7},
             {"-3", -3},
             {"1e3", std::nullopt},
             {"", std::nullopt},
             {"9223372036854775808", std::nullopt},
             {"9223372036854775807", INT64_MAX},
             {" 5", std::nullopt}};
  for (const auto& c : ids) {
    http::Request r;
    r.SetPathValue("id", c.segment);
    Result<int64_t> id = pathID(r, "id");
    // A failure is turned into an empty optional so that both outcomes compare with one
    // expectation.
    EXPECT_EQ(id ? std::optional<int64_t>(*id) : std::nullopt, c.want) << c.segment;
  }
  EXPECT_EQ(atoiDefault(" 42 ", 1), 42);
  EXPECT_EQ(atoiDefault("-7", 1), -7);
  EXPECT_EQ(atoiDefault("4x", 1), 1);
  EXPECT_EQ(atoiDefault("", 9), 9);
}

TEST(Conventions, RedirectWithError) {
  // The second target already has a query, so "&" joins the message. In the third, "ü" is escaped
  // as its two UTF-8 bytes, C3 and BC, and "~" stays as it is.
  struct {
    const char* target;
    const char* message;
    const char* want;
  } cases[] = {
      {"/settings/users", "name taken", "/settings/users?err=name+taken"},
      {"/alerts?state=open", "not open", "/alerts?state=open&err=not+open"},
      {"/x", "a&b=c/ü~", "/x?err=a%26b%3Dc%2F%C3%BC~"},
  };
  for (const auto& c : cases) {
    Result<http::Request> r = http::Request::Make("POST", "/form");
    http::ResponseRecorder rec;
    redirectWithError(rec, *r, c.target, c.message);
    EXPECT_EQ(rec.status(), 303);
    EXPECT_EQ(rec.sent_header().Get("Location"), c.want);
  }
}

}  // namespace
}  // namespace quillfern::api
