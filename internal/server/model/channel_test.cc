/*
 * Pins the texts and JSON that routes and deliveries produce. Tables of small cases feed
 * ValidateRoute, Describe and WriteJSON and mostly compare complete strings, so a changed word,
 * key order or escape fails here. The route tests also read JSON back through json::Decode and
 * Decode, to show which keys are taken and how a wrong type is reported.
 */
#include "internal/server/model/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

// Rows with a text in want must fail with exactly that text. A value of blanks or tabs counts as
// missing, while "all" accepts an empty value and an unused one alike.
TEST(Route, Validate) {
  struct {
    const char* kind;
    const char* value;
    const char* want;  // "" when valid
  } cases[] = {
      {"all", "", ""},
      {"all", "anything at all", ""},
      {"host", "web-*", ""},
      {"host", "   ", "a host route needs a value"},
      {"tag", "", "a tag route needs a value"},
      {"rule", "\t\n", "a rule route needs a value"},
      {"host_group", "", "a host_group route needs a value"},
      {"host_group", "prod", ""},
      {"severity", "warning", ""},
      {"severity", "critical", ""},
      {"severity", "ok", ""},
      // Case and blanks count for severities.
      {"severity", "Warning", "severity must be warning, critical or ok"},
      {"severity", " ok", "severity must be warning, critical or ok"},
      {"severity", "", "severity must be warning, critical or ok"},
      {"Host", "web",
       "unknown matcher \"Host\" (known: all, host, tag, rule, severity, host_group)"},
      {"", "", "unknown matcher \"\" (known: all, host, tag, rule, severity, host_group)"},
  };
  for (const auto& c : cases) {
    Status st = ValidateRoute(Route{.kind = c.kind, .value = c.value});
    if (std::string(c.want).empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // status that holds none.
      EXPECT_TRUE(st) << c.kind << " " << c.value << ": " << st.error().text();
    } else {
      // An assertion, not an expectation, because the next line reads the error.
      ASSERT_FALSE(st) << c.kind << " " << c.value;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

// The "pager" row shows the fallback for an unknown kind: the kind, a space and the value. The
// loop at the end relies on that form.
TEST(Route, DescribeEveryKind) {
  struct {
    const char* kind;
    const char* value;
    const char* want;
  } cases[] = {
      {"all", "ignored", "everything"},
      {"host", "web-*", "host is web-*"},
      {"tag", "prod", "host is tagged prod"},
      {"rule", "CPU*", "rule is CPU*"},
      {"severity", "critical", "severity is critical"},
      {"host_group", "db", "host group is db"},
      {"pager", "x", "pager x"},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Route{.kind = c.kind, .value = c.value}.Describe()), c.want);
  }
  // Every offered kind has a description of its own and passes validation with a value.
  std::vector<std::string> kinds(MatcherKinds().begin(), MatcherKinds().end());
  // The order is compared too, so a new or moved kind has to be changed here as well.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"all", "host", "tag", "rule", "severity", "host_group"}));
  for (std::string_view k : MatcherKinds()) {
    // "ok" is a valid severity and a non-blank value for the other kinds, so one value suits the
    // whole list.
    const Route r{.kind = std::string(k), .value = "ok"};
    EXPECT_TRUE(ValidateRoute(r)) << k;
    // A kind without its own description would fall back to, say, "tag ok" and fail here.
    EXPECT_NE(r.Describe(), std::string(k) + " ok") << k;
  }
}

TEST(Route, JSONForm) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  WriteJSON(w, Route{.id = 0, .kind = "all", .value = "", .ord = 3});
  // Compared with the route before it, this shows that id is left out only at 0, that an empty
  // value is still written, and that ord never appears.
  WriteJSON(w, Route{.id = 12, .kind = "tag", .value = "<prod>", .ord = 1});
  w.EndArray();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out,
            R"([{"kind":"all","value":""},{"id":12,"kind":"tag","value":"\u003cprod\u003e"}])");

  // Reading it back: present keys replace, absent ones keep the record's values, ord is not read.
  auto v = json::Parse(R"([{"kind":"host","value":"db-*","ord":9,"extra":true},{"id":5}])");
  ASSERT_TRUE(v);
  std::vector<Route> routes;
  ASSERT_TRUE(json::Decode(*v, routes));
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], (Route{.id = 0, .kind = "host", .value = "db-*", .ord = 0}));
  // Built from a default Route, since {"id":5} must leave the other members at their defaults.
  Route want;
  want.id = 5;
  EXPECT_EQ(routes[1], want);

  // A number where text is expected must carry json::kInvalid, which callers can test without
  // matching the message.
  auto bad = json::Parse(R"({"kind":7})");
  ASSERT_TRUE(bad);
  Route r;
  Status st = Decode(*bad, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(json::kInvalid));
  auto notObject = json::Parse(R"("all")");
  ASSERT_TRUE(notObject);
  EXPECT_FALSE(Decode(*notObject, r));
}

// The two rows separate absent from zero: a duration_ms set to 0 is written, an unset one is left
// out. Attempt 0 and an empty kind are written regardless.
TEST(Delivery, JSONForm) {
  struct {
    const char* name;
    Delivery d;
    const char* want;
  } cases[] = {
      {"every field",
       Delivery{.id = 9,
                .instance_id = 4,
                .episode_id = 5,
                .channel_id = 2,
                .channel_name = "ops",
                .kind = "problem",
                .ts = 1000,
                .status = "failed",
                .attempt = 3,
                .error = "answered 503",
                .response_code = 503,
                .duration_ms = 0},
       R"({"id":9,"instance_id":4,"episode_id":5,"channel_id":2,"channel_name":"ops",)"
       R"("kind":"problem","ts":1000,"status":"failed","attempt":3,"error":"answered 503",)"
       R"("response_code":503,"duration_ms":0})"},
      // A drop of a deleted channel: no optional value and no error.
      {"absent and empty left out",
       [] {
         Delivery d;
         d.id = 1;
         d.channel_name = "gone";
         d.ts = 5;
         d.status = "dropped";
         return d;
       }(),
       R"({"id":1,"channel_name":"gone","kind":"","ts":5,"status":"dropped","attempt":0})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    WriteJSON(w, c.d);
    EXPECT_TRUE(w.ok()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillfern::model
