// The alert lifecycle of the real binary, on open alert instances written into fleet.db beside
// it: the JSON actions with their answers and event rows, the episode's acknowledgement time and
// its manual close, the close guards, the action forms with their return addresses, the
// maintenance window routes and forms, host parents under both prefixes, and quick silences.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Exercises alert actions through two doors, JSON calls and HTML forms, and compares the answer
// with what the server stored. A test plants an alert with openInstance, acts on it through call
// or form, then reads the database over fleet_ with value, text or lastEvent. The JSON side
// answers with a status and a body, while the form side mostly answers 303 and puts errors in the
// query of the return address. Steps inside a test build on each other, and literal ids in paths
// and queries depend on the order in which rows were made.
constexpr int64_t kMinuteMS = 60'000;
constexpr int64_t kHourMS = 60 * kMinuteMS;

// Holds one server, one client and one side connection per test, with an account for each of the
// three roles used: operator for alert actions and maintenance, editor for host parents, viewer
// for refusals and reading close reasons. GoogleTest makes a new object per test, so instance ids
// restart at 1.
class Alerts : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      otto_ = makeAccount(s, "otto", "operator");
      edie_ = makeAccount(s, "edie", "editor");
      vic_ = makeAccount(s, "vic", "viewer");
      // The tests count on ids 1, 2 and 3 in this order.
      for (const char* name : {"web-01", "db-01", "db-02"}) {
        ASSERT_TRUE(store::Hosts(s).CreateHost(name));
      }
    });
    // The store is filled before the start, and the side connection opens only once the server is
    // up.
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
    ASSERT_TRUE(
        fleet_.ExecScript("PRAGMA foreign_keys = ON;"
                          "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) "
                          "VALUES (100, 'CPU usage high', 'cpu.usage_pct', 1, 1)"));
  }

  // An open instance of rule 100 on host 1 (web-01) in its first episode, which is open.
  int64_t openInstance(std::string_view state, std::string_view label = "") {
    const int64_t id = ++instances_;
    // Instance and episode refer to each other, so the instance is inserted first without an
    // episode and linked by the update at the end. Both take the same id. The id is also in
    // entity_id ("v:1:/d2" for the second), which keeps instances of the one rule on the one host
    // apart.
    Status st = fleet_.ExecScript(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, entity_label, "
        "discovered_at, state, state_since, last_eval_at) VALUES ({0}, 100, 'volume', "
        "'v:1:/d{0}', 1, {1}, 1, '{2}', 1, 1);"
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state) "
        "VALUES ({0}, {0}, 100, 1, 1, '{2}');"
        "UPDATE alert_instance SET current_episode_id = {0} WHERE id = {0}",
        id, label.empty() ? "NULL" : "'" + std::string(label) + "'", state));
    // A non-fatal check, because a function that returns a value cannot use ASSERT_TRUE.
    EXPECT_TRUE(st) << st.error().text();
    return id;
  }
  // Reads one integer. A failed query is recorded and gives -1, which no count or time expected
  // here equals.
  int64_t value(const std::string& sql) {
    Result<int64_t> n = fleet_.QueryValue<int64_t>(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
    return n ? *n : -1;
  }
  // The same for one string, with an empty string on failure.
  std::string text(const std::string& sql) {
    Result<std::string> t = fleet_.QueryValue<std::string>(sql);
    EXPECT_TRUE(t) << sql << ": " << (t ? "" : t.error().text());
    return t ? *t : "";
  }
  // The newest event row of the instance as "kind|actor|to_state|detail", with "from_state"
  // and "value" checked to be NULL.
  std::string lastEvent(int64_t id) {
    // In SQL, joining NULL to a string gives NULL, so the nullable columns are replaced by "-"
    // first; an unack without detail reads "unack|otto|warning|-". A set from_state or value adds
    // a suffix that breaks the exact comparison in the caller. The newest row is the one with the
    // highest id, so events within the same millisecond still have an order.
    return text(fmt::format(
        "SELECT kind || '|' || COALESCE(actor, '-') || '|' || COALESCE(to_state, '-') || '|' || "
        "COALESCE(detail, '-') || CASE WHEN from_state IS NULL AND value IS NULL THEN '' "
        "ELSE '|from or value set' END FROM alert_event WHERE instance_id = {} "
        "ORDER BY id DESC LIMIT 1",
        id));
  }

  // For the JSON routes; an omitted body is sent as an empty string.
  HTTPResponse call(std::string method, std::string_view path, const std::string& session,
                    std::string body = "") {
    return sessionCall(client_, server_, std::move(method), path, std::move(body), session);
  }
  // For the HTML form routes; the body has to be form-encoded already.
  HTTPResponse form(std::string_view path, std::string body, const std::string& session) {
    return sessionForm(client_, server_, path, std::move(body), session);
  }

  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  std::string otto_, edie_, vic_;
  int64_t instances_ = 0;
};

TEST_F(Alerts, AcknowledgeAndTakeItBack) {
  const int64_t id = openInstance("warning");
  const std::string path = fmt::format("/api/v1/alerts/{}/ack", id);

  // With sticky false the acknowledgement gives way if the alert gets worse, which the event
  // detail spells out in brackets.
  HTTPResponse acked = call("POST", path, otto_, R"({"comment":"on it","sticky":false})");
  ASSERT_EQ(acked.status, 200) << acked.body;
  boost::json::object a = parseJSON(acked.body).as_object();
  EXPECT_EQ(a.at("id").as_int64(), id);
  EXPECT_EQ(a.at("ack_by").as_string(), "otto");
  EXPECT_EQ(a.at("ack_comment").as_string(), "on it");
  EXPECT_FALSE(a.at("ack_sticky").as_bool());
  EXPECT_TRUE(a.at("ack_expires_at").is_null());
  EXPECT_EQ(a.at("hostname").as_string(), "web-01");
  EXPECT_EQ(a.at("rule_name").as_string(), "CPU usage high");
  EXPECT_EQ(a.at("episode_started_at").as_int64(), 1);
  const int64_t ack_at = a.at("ack_at").as_int64();
  // The answer and the episode must carry the same time, not two readings of the clock.
  EXPECT_EQ(value(fmt::format("SELECT acked_at FROM alert_episode WHERE id = {}", id)), ack_at);
  // The label is empty, so the event names the host; from_state and value stay NULL.
  EXPECT_EQ(lastEvent(id), "ack|otto|warning|on it (will re-notify if it escalates)");
  // Exactly one event exists at this point, so the query needs no ordering. A NULL in any of the
  // three columns would turn the whole text into NULL and fail.
  EXPECT_EQ(text(fmt::format("SELECT entity_label || ' ' || rule_name || ' ' || episode_id "
                             "FROM alert_event WHERE instance_id = {}",
                             id)),
            fmt::format("web-01 CPU usage high {}", id));

  // A second acknowledgement replaces the first; the episode keeps its first time.
  ASSERT_TRUE(
      fleet_.ExecScript(fmt::format("UPDATE alert_episode SET acked_at = 5 WHERE id = {}", id)));
  // The expiry is the start of the year 2100 in UTC, in milliseconds.
  HTTPResponse again =
      call("POST", path, otto_, R"({"comment":"still on it","expires_at":4102444800000})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(jsonText(again, "ack_comment"), "still on it");
  // sticky was left out of this request, and the default is true.
  EXPECT_TRUE(parseJSON(again.body).at("ack_sticky").as_bool());
  EXPECT_EQ(parseJSON(again.body).at("ack_expires_at").as_int64(), 4102444800000);
  EXPECT_EQ(value(fmt::format("SELECT acked_at FROM alert_episode WHERE id = {}", id)), 5);
  EXPECT_EQ(lastEvent(id), "ack|otto|warning|still on it");

  // Taking back uses the same path with DELETE and clears the time and the name.
  HTTPResponse taken = call("DELETE", path, otto_);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_TRUE(parseJSON(taken.body).at("ack_at").is_null());
  EXPECT_EQ(jsonText(taken, "ack_by"), "");
  EXPECT_TRUE(parseJSON(taken.body).at("ack_sticky").as_bool());  // as the last ack left it
  EXPECT_EQ(lastEvent(id), "unack|otto|warning|-");
}

TEST_F(Alerts, RefusedActions) {
  const int64_t warning = openInstance("warning", "/data on web-01");
  const int64_t ok = openInstance("ok");
  const int64_t closed = openInstance("critical");
  const int64_t pending = openInstance("pending");
  // closed_at is set to 1 so that the check after the loop can look for closed_at > 1 and find
  // only closes made by the requests.
  ASSERT_TRUE(fleet_.ExecScript(
      fmt::format("UPDATE alert_instance SET closed_at = 1 WHERE id = {}", closed)));
  const std::string not_open = R"({"error":"this alert is not open"})";
  struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    // The exact body without its final newline, which the loop adds.
    std::string want;
  } cases[] = {
      {"POST", "/api/v1/alerts/99/ack", R"({"comment":"  "})", 400,
       R"({"error":"an acknowledgement needs a comment saying who is on it and why"})"},
      {"POST", "/api/v1/alerts/99/ack", R"({"comment":"x"})", 404,
       R"({"error":"alert not found"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/ack", ok), R"({"comment":"x"})", 409, not_open},
      {"POST", fmt::format("/api/v1/alerts/{}/ack", closed), R"({"comment":"x"})", 409, not_open},
      {"POST", "/api/v1/alerts/abc/ack", R"({"comment":"x"})", 400, R"({"error":"invalid id"})"},
      {"POST", "/api/v1/alerts/abc/reopen", "", 400, R"({"error":"invalid id"})"},
      {"DELETE", "/api/v1/alerts/1x/snooze", "", 400, R"({"error":"invalid id"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/ack", warning), "{", 400,
       R"({"error":"invalid JSON"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/snooze", warning), R"({"until":1})", 400,
       R"({"error":"pick a time in the future to snooze until"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/snooze", warning), R"({"minutes":0})", 400,
       R"({"error":"say how long to snooze for"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/snooze", ok), R"({"minutes":5})", 409, not_open},
      {"POST", fmt::format("/api/v1/alerts/{}/close", warning), R"({"reason_code":"other"})", 400,
       R"({"error":"this close reason requires a comment"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/close", warning), R"({"reason_code":"nope"})", 400,
       R"({"error":"pick a close reason"})"},
      {"POST", fmt::format("/api/v1/alerts/{}/close", closed), R"({"reason_code":"fixed"})", 409,
       not_open},
      {"POST", fmt::format("/api/v1/alerts/{}/reopen", warning), "", 409,
       R"({"error":"this alert is not closed"})"},
      {"DELETE", "/api/v1/alerts/99/snooze", "", 404, R"({"error":"alert not found"})"},
  };
  // The cases also fix the order of checks: for the unknown alert 99 a blank comment gives 400 and
  // a good one 404, so the comment is judged before the alert is looked up. An id must be a number
  // to its end, so "1x" is refused like "abc".
  for (const auto& c : cases) {
    HTTPResponse r = call(c.method, c.path, otto_, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.method << " " << c.path << " " << c.body;
  }
  // A refusal must leave no trace, neither an event row nor a changed column. This has to be
  // checked before the last request of the test, which succeeds and writes both.
  EXPECT_EQ(value("SELECT COUNT(*) FROM alert_event"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM alert_instance WHERE ack_at IS NOT NULL OR "
                  "snooze_until IS NOT NULL OR closed_at > 1"),
            0);

  // A body that is not JSON, a viewer, and a pending alert, which counts as open.
  HTTPRequest plain;
  plain.method = "POST";
  plain.url = server_.BaseURL() + fmt::format("/api/v1/alerts/{}/ack", warning);
  plain.headers = {{"Cookie", "quillfern_session=" + otto_}, {"Content-Type", "text/plain"}};
  plain.body = "comment=x";
  EXPECT_EQ(client_.Do(plain)->status, 415);
  // The body is valid, so only the role stands in the way.
  EXPECT_EQ(call("POST", fmt::format("/api/v1/alerts/{}/ack", warning), vic_, R"({"comment":"x"})")
                .status,
            403);
  // Shows that the "not open" refusals above depend on the state: "ok" is refused, "pending" is
  // accepted.
  EXPECT_EQ(call("POST", fmt::format("/api/v1/alerts/{}/ack", pending), otto_, R"({"comment":"x"})")
                .status,
            200);
}

TEST_F(Alerts, SnoozeAndEndIt) {
  const int64_t id = openInstance("critical", "/data on web-01");
  const std::string path = fmt::format("/api/v1/alerts/{}/snooze", id);
  // The extra 30 seconds absorb the time the request takes: a little under 90.5 minutes remain
  // when the server computes the length, so the detail says 90m and not 89m.
  const int64_t until = nowMillis() + 90 * kMinuteMS + 30'000;
  HTTPResponse snoozed =
      call("POST", path, otto_, fmt::format(R"({{"until":{},"reason":"lunch"}})", until));
  ASSERT_EQ(snoozed.status, 200) << snoozed.body;
  EXPECT_EQ(parseJSON(snoozed.body).at("snooze_until").as_int64(), until);
  EXPECT_EQ(jsonText(snoozed, "snooze_by"), "otto");
  EXPECT_EQ(jsonText(snoozed, "snooze_reason"), "lunch");
  EXPECT_EQ(lastEvent(id), "snooze|otto|critical|snoozed for 90m: lunch");
  // This instance has a label, so the event carries it in place of the host name.
  EXPECT_EQ(text(fmt::format("SELECT entity_label FROM alert_event WHERE instance_id = {}", id)),
            "/data on web-01");

  // The server reads its clock somewhere between the two readings taken here, so the end must lie
  // between before + 30 minutes and the later reading + 30 minutes.
  const int64_t before = nowMillis();
  HTTPResponse by_minutes = call("POST", path, otto_, R"({"minutes":30})");
  ASSERT_EQ(by_minutes.status, 200) << by_minutes.body;
  const int64_t until2 = parseJSON(by_minutes.body).at("snooze_until").as_int64();
  EXPECT_GE(until2, before + 30 * kMinuteMS);
  EXPECT_LE(until2, nowMillis() + 30 * kMinuteMS);
  // The new snooze replaces the old one whole; "lunch" does not survive it. The event detail keeps
  // its colon and blank even without a reason.
  EXPECT_EQ(jsonText(by_minutes, "snooze_reason"), "");
  EXPECT_EQ(lastEvent(id), "snooze|otto|critical|snoozed for 30m: ");

  HTTPResponse ended = call("DELETE", path, otto_);
  ASSERT_EQ(ended.status, 200) << ended.body;
  // Ending the snooze empties the column; the event has no detail.
  EXPECT_TRUE(parseJSON(ended.body).at("snooze_until").is_null());
  EXPECT_EQ(lastEvent(id), "unsnooze|otto|critical|-");
}

TEST_F(Alerts, CloseWithItsGuardAndReopen) {
  struct {
    const char* body;
    // The expected distance from closed_at to reopen_not_before.
    int64_t guard_ms;
    // The last column of the close event. Without a comment two blanks remain after the colon, one
    // on each side of the empty text.
    const char* detail;
  } cases[] = {
      {R"({"reason_code":"fixed","comment":"rebooted"})", 900'000,
       "fixed: rebooted (muted for 900s, was critical)"},
      {R"({"reason_code":"fixed","guard_seconds":-1})", 900'000,
       "fixed:  (muted for 900s, was critical)"},
      {R"({"reason_code":"fixed","guard_seconds":0})", 0, "fixed:  (muted for 0s, was critical)"},
      {R"({"reason_code":"false_positive"})", 0, "false_positive:  (muted for 0s, was critical)"},
      {R"({"reason_code":"other","comment":"see ticket 12","guard_seconds":60})", 60'000,
       "other: see ticket 12 (muted for 60s, was critical)"},
  };
  // A missing or negative guard takes the default of the reason, 900 s for "fixed" and 0 for
  // "false_positive", while an explicit 0 is kept. Each round closes an alert of its own, so the
  // first case is alert 1, which the reopening below uses.
  for (const auto& c : cases) {
    const int64_t id = openInstance("critical");
    HTTPResponse closed = call("POST", fmt::format("/api/v1/alerts/{}/close", id), otto_, c.body);
    ASSERT_EQ(closed.status, 200) << c.body << ": " << closed.body;
    boost::json::object a = parseJSON(closed.body).as_object();
    const int64_t closed_at = a.at("closed_at").as_int64();
    // A guard of 0 still sets reopen_not_before, equal to closed_at.
    EXPECT_EQ(a.at("reopen_not_before").as_int64() - closed_at, c.guard_ms) << c.body;
    EXPECT_EQ(a.at("closed_by").as_string(), "otto");
    EXPECT_EQ(a.at("close_state").as_string(), "critical");
    EXPECT_EQ(a.at("state").as_string(), "critical");  // the state stays the evaluator's
    EXPECT_EQ(lastEvent(id), std::string("close|otto|critical|") + c.detail);
    // The episode ended by hand at the close.
    EXPECT_EQ(text(fmt::format("SELECT resolution || ' ' || close_reason_code || ' ' || "
                               "(resolved_at = {}) FROM alert_episode WHERE id = {}",
                               closed_at, id)),
              std::string("manual_close ") + a.at("close_reason_code").as_string().c_str() + " 1");
  }

  // Reopening keeps the record of the close, and the ended episode.
  HTTPResponse reopened = call("POST", "/api/v1/alerts/1/reopen", otto_);
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  boost::json::object a = parseJSON(reopened.body).as_object();
  EXPECT_TRUE(a.at("closed_at").is_null());
  EXPECT_TRUE(a.at("reopen_not_before").is_null());
  EXPECT_EQ(a.at("close_reason_code").as_string(), "fixed");
  EXPECT_EQ(a.at("close_state").as_string(), "critical");
  EXPECT_EQ(a.at("close_comment").as_string(), "rebooted");
  EXPECT_EQ(lastEvent(1), "reopen|otto|critical|reopened by hand");
  // Reopening the alert does not reopen its episode.
  EXPECT_EQ(value("SELECT COUNT(*) FROM alert_episode WHERE id = 1 AND resolved_at IS NOT NULL"),
            1);

  // The list can be read by a viewer, who may not act on alerts.
  HTTPResponse reasons = call("GET", "/api/v1/alerts/close-reasons", vic_);
  ASSERT_EQ(reasons.status, 200);
  boost::json::array list = parseJSON(reasons.body).as_array();
  ASSERT_EQ(list.size(), 6u);
  // Compared as text, which also fixes the order of the keys. The guard is given in seconds here,
  // 3600 for an hour, while the alert columns hold milliseconds.
  EXPECT_EQ(boost::json::serialize(list.at(5)),
            R"({"code":"other","label":"Other","guard_seconds":3600,"requires_comment":true})");
  EXPECT_EQ(list.at(0).at("code").as_string(), "fixed");
}

TEST_F(Alerts, ActionForms) {
  const int64_t id = openInstance("warning");
  const std::string ack = fmt::format("/alerts/{}/ack", id);
  // The query part that several cases expect, with blanks encoded as "+".
  const std::string needs = "err=an+acknowledgement+needs+a+comment+saying+who+is+on+it+and+why";
  // Errors a person can correct go back as a redirect, while a wrong path gets a plain 400. The
  // return address /alerts?view=rules takes the error after "&", /hosts/1 after "?", and a missing
  // address or one that starts with "//" becomes /alerts.
  struct {
    std::string path;
    std::string body;
    int status;
    std::string location;  // or the plain answer
  } cases[] = {
      {ack, formBody({{"comment", " "}, {"back", "/alerts?view=rules"}}), 303,
       "/alerts?view=rules&" + needs},
      {ack, formBody({{"comment", " "}, {"back", "/hosts/1"}}), 303, "/hosts/1?" + needs},
      {ack, formBody({{"comment", " "}}), 303, "/alerts?" + needs},
      {ack, formBody({{"comment", " "}, {"back", "//elsewhere/x"}}), 303, "/alerts?" + needs},
      {fmt::format("/alerts/{}/wave", id), "", 400, "unknown action\n"},
      {"/alerts/one/ack", "", 400, "invalid id\n"},
      {"/alerts/99/reopen", formBody({{"back", "/hosts/1"}}), 303, "/hosts/1?err=not+found"},
  };
  for (const auto& c : cases) {
    HTTPResponse r = form(c.path, c.body, otto_);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // The last field holds a Location for redirects and a body for the rest, so the status decides
    // what it is compared with.
    if (c.status == 303) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.path << " " << c.body;
    } else {
      EXPECT_EQ(r.body, c.location) << c.path;
    }
  }
  // None of the refused forms may have written an event; the successful ones come after this
  // check.
  EXPECT_EQ(value("SELECT COUNT(*) FROM alert_event"), 0);

  // The form sends sticky as "0", which has the same effect as false in JSON. Success returns to
  // the bare address without a message.
  HTTPResponse acked =
      form(ack, formBody({{"comment", "looking"}, {"sticky", "0"}, {"back", "/hosts/1"}}), otto_);
  EXPECT_EQ(acked.status, 303);
  EXPECT_EQ(acked.Header("Location"), "/hosts/1");
  EXPECT_EQ(lastEvent(id), "ack|otto|warning|looking (will re-notify if it escalates)");

  // A snooze without a usable length is an hour long.
  for (const char* minutes : {"", "0", "soon"}) {
    // Taken before the request, so that the stored end can be held between two clock readings an
    // hour ahead.
    const int64_t before = nowMillis();
    HTTPResponse r = form(fmt::format("/alerts/{}/snooze", id),
                          formBody({{"minutes", minutes}, {"reason", "deploy"}}), otto_);
    EXPECT_EQ(r.Header("Location"), "/alerts") << minutes;
    const int64_t until =
        value(fmt::format("SELECT snooze_until FROM alert_instance WHERE id = {}", id));
    EXPECT_GE(until, before + kHourMS) << minutes;
    EXPECT_LE(until, nowMillis() + kHourMS) << minutes;
  }
  // The first 26 characters end with the first word of the detail. The length and the reason after
  // it are not compared.
  EXPECT_EQ(lastEvent(id).substr(0, 26), "snooze|otto|warning|snooze");
  // An empty body has no return address, so both forms lead to /alerts.
  EXPECT_EQ(form(fmt::format("/alerts/{}/unsnooze", id), "", otto_).Header("Location"), "/alerts");
  EXPECT_EQ(form(fmt::format("/alerts/{}/unack", id), "", otto_).Header("Location"), "/alerts");
  // Both columns are tested in one query, so the count is 1 only if neither form left its mark
  // behind.
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM alert_instance WHERE id = {} AND "
                              "ack_at IS NULL AND snooze_until IS NULL",
                              id)),
            1);

  // The form gives the guard in minutes and allows blanks around it: " 5 " becomes 5 * 60'000 =
  // 300'000 ms.
  HTTPResponse closed = form(
      fmt::format("/alerts/{}/close", id),
      formBody({{"reason_code", "expected"}, {"comment", "planned"}, {"guard_minutes", " 5 "}}),
      otto_);
  EXPECT_EQ(closed.Header("Location"), "/alerts");
  EXPECT_EQ(value(fmt::format("SELECT reopen_not_before - closed_at FROM alert_instance "
                              "WHERE id = {}",
                              id)),
            300'000);
  // A closed alert refuses another close, so it has to be reopened before the next form.
  EXPECT_EQ(form(fmt::format("/alerts/{}/reopen", id), "", otto_).Header("Location"), "/alerts");
  // A guard that is not a number falls back to the default of the reason, which for "expected" is
  // a day: 24 * 3'600'000 = 86'400'000 ms.
  HTTPResponse default_guard =
      form(fmt::format("/alerts/{}/close", id),
           formBody({{"reason_code", "expected"}, {"guard_minutes", "x"}}), otto_);
  EXPECT_EQ(default_guard.Header("Location"), "/alerts");
  EXPECT_EQ(value(fmt::format("SELECT reopen_not_before - closed_at FROM alert_instance "
                              "WHERE id = {}",
                              id)),
            86'400'000);
  // The role is refused with a status of its own, not with a redirect.
  EXPECT_EQ(form(fmt::format("/alerts/{}/ack", id), formBody({{"comment", "x"}}), vic_).status,
            403);
}

TEST_F(Alerts, MaintenanceRoutesAndForms) {
  // No windows give an empty array, not null. A viewer may not even read the list.
  EXPECT_EQ(call("GET", "/api/v1/maintenance", otto_).body, "[]\n");
  EXPECT_EQ(call("GET", "/api/v1/maintenance", vic_).status, 403);

  const int64_t now = nowMillis();
  // The request tries to choose id and created_by; the answer shows that both are ignored, the id
  // being 1 and the creator the session's user. The mode is left out and becomes suppress_notify.
  // The times lie an hour on either side of now, which the listing below relies on.
  HTTPResponse made = call(
      "POST", "/api/v1/maintenance", otto_,
      fmt::format(R"({{"id":77,"name":"Patch night","matcher_kind":"tag","matcher_value":"db",)"
                  R"("starts_at":{},"ends_at":{},"created_by":"mallory","comment":"kernel"}})",
                  now - kHourMS, now + kHourMS));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body,
            fmt::format(R"({{"id":1,"name":"Patch night","matcher_kind":"tag",)"
                        R"("matcher_value":"db","mode":"suppress_notify","starts_at":{},)"
                        R"("ends_at":{},"rrule":"","created_by":"otto","comment":"kernel"}})"
                        "\n",
                        now - kHourMS, now + kHourMS));
  // The expected text goes between JSON quotes in the loop, so quotes inside it are written with
  // their backslash. A window whose end equals its start is refused too.
  struct {
    std::string body;
    std::string want;
  } refused[] = {
      {R"({"name":" ","starts_at":1,"ends_at":2})", "a maintenance window needs a name"},
      {R"({"name":"x","starts_at":2,"ends_at":2})",
       "a maintenance window has to end after it starts"},
      {R"({"name":"x","starts_at":1,"ends_at":2,"mode":"no_collect"})",
       "no_collect needs an agent control channel, which does not exist yet; use "
       "suppress_detect"},
      {R"({"name":"x","starts_at":1,"ends_at":2,"rrule":"FREQ=HOURLY"})",
       "only FREQ=DAILY and FREQ=WEEKLY recurrence is supported, got \\\"FREQ=HOURLY\\\""},
  };
  for (const auto& c : refused) {
    HTTPResponse r = call("POST", "/api/v1/maintenance", otto_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.want + "\"}\n") << c.body;
  }
  // An unknown matcher kind fails with a longer message, of which only the beginning is compared.
  HTTPResponse region = call("POST", "/api/v1/maintenance", otto_,
                             R"({"name":"x","starts_at":1,"ends_at":2,"matcher_kind":"region"})");
  EXPECT_EQ(region.status, 400);
  EXPECT_TRUE(contains(region.body, R"({"error":"create maintenance window: )")) << region.body;

  // The forms read their times as UTC to the minute.
  HTTPResponse weekly = form("/maintenance",
                             formBody({{"name", "Backups"},
                                       {"starts_at", " 2030-01-05T03:04 "},
                                       {"ends_at", "2030-01-05T05:04"},
                                       {"matcher_kind", "host"},
                                       {"matcher_value", "db-01"},
                                       {"mode", "suppress_detect"},
                                       {"rrule", "FREQ=WEEKLY;BYDAY=SA"}}),
                             otto_);
  EXPECT_EQ(weekly.status, 303);
  EXPECT_EQ(weekly.Header("Location"), "/alerts");
  // The refused requests used up no id, so this window is number 2. 2030-01-05T03:04 UTC is
  // 1893812640000 ms, and the end two hours later adds 7'200'000. An absent comment is stored as
  // NULL.
  EXPECT_EQ(text("SELECT starts_at || ' ' || ends_at || ' ' || created_by || ' ' || rrule || ' ' "
                 "|| mode || ' ' || (comment IS NULL) FROM maintenance_window WHERE id = 2"),
            "1893812640000 1893819840000 otto FREQ=WEEKLY;BYDAY=SA suppress_detect 1");
  // The field lists differ in length, because a missing field and a blank one are both to be
  // reported as required. 30 February has the right shape but is no date, and a blank in place of
  // the "T" is not accepted.
  struct {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string err;
  } bad_forms[] = {
      {{{"name", "x"}, {"ends_at", "2030-01-05T05:04"}}, "starts_at+is+required"},
      {{{"name", "x"}, {"starts_at", "2030-01-05T03:04"}, {"ends_at", " "}}, "ends_at+is+required"},
      {{{"name", "x"}, {"starts_at", "2030-02-30T03:04"}, {"ends_at", "2030-03-01T00:00"}},
       "cannot+read+%222030-02-30T03%3A04%22+as+a+date+and+time+like+2024-03-08T14%3A30"},
      {{{"name", "x"}, {"starts_at", "2030-01-05 03:04"}, {"ends_at", "2030-01-05T05:04"}},
       "cannot+read+%222030-01-05+03%3A04%22+as+a+date+and+time+like+2024-03-08T14%3A30"},
      {{{"name", ""}, {"starts_at", "2030-01-05T03:04"}, {"ends_at", "2030-01-05T05:04"}},
       "a+maintenance+window+needs+a+name"},
  };
  for (const auto& c : bad_forms) {
    std::string body;
    for (const auto& [k, v] : c.fields) {
      // The first pair gets no "&" in front. Names and values are escaped here, so the table can
      // hold them as a user would type them.
      body += (body.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    HTTPResponse r = form("/maintenance", body, otto_);
    EXPECT_EQ(r.status, 303) << body;
    EXPECT_EQ(r.Header("Location"), "/alerts?err=" + c.err) << body;
  }

  HTTPResponse listed = call("GET", "/api/v1/maintenance", otto_);
  ASSERT_EQ(listed.status, 200);
  boost::json::array windows = parseJSON(listed.body).as_array();
  // Two windows, so none of the refused requests and forms stored anything.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.at(0).at("name").as_string(), "Backups");  // the latest start first
  EXPECT_FALSE(windows.at(0).at("active").as_bool());
  // Patch night began an hour before now and ends an hour after it.
  EXPECT_TRUE(windows.at(1).at("active").as_bool());
  EXPECT_TRUE(listed.body.starts_with(R"([{"id":2,"name":"Backups",)")) << listed.body;
  // The comment stored as NULL is listed as an empty string.
  EXPECT_TRUE(contains(listed.body, R"("comment":"","active":false},{"id":1,)")) << listed.body;

  EXPECT_EQ(call("DELETE", "/api/v1/maintenance/x", otto_).body, "{\"error\":\"invalid id\"}\n");
  EXPECT_EQ(call("DELETE", "/api/v1/maintenance/1", otto_).status, 204);
  // Deleting a window that is already gone succeeds as well, so a repeated request does no harm.
  EXPECT_EQ(call("DELETE", "/api/v1/maintenance/1", otto_).status, 204);
  // The form reports a bad id in words of its own, different from the JSON route's "invalid id".
  HTTPResponse bad_delete = form("/maintenance/x/delete", "", otto_);
  EXPECT_EQ(bad_delete.Header("Location"), "/alerts?err=parsing+%22x%22%3A+invalid+syntax");
  HTTPResponse deleted = form("/maintenance/2/delete", "", otto_);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.Header("Location"), "/alerts");
  // Shows that both the JSON delete and the form delete removed their window.
  EXPECT_EQ(call("GET", "/api/v1/maintenance", otto_).body, "[]\n");
}

TEST_F(Alerts, HostParentsUnderBothPrefixes) {
  // The body with a single parent_host_id sets one parent. Host 3 is db-02.
  HTTPResponse one = call("PUT", "/api/v1/hosts/1/parents", edie_, R"({"parent_host_id":3})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(parseJSON(one.body).at("parent_host_id").as_int64(), 3);
  EXPECT_EQ(jsonText(one, "hostname"), "web-01");

  // When both fields are sent the list wins: the answer names its first entry, 2, and not the
  // single 3. This call goes through the other prefix and replaces the parent set before.
  HTTPResponse two = call("PUT", "/api/v1/servers/1/parents", edie_,
                          R"({"parent_host_ids":[2,3],"parent_host_id":3})");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(parseJSON(two.body).at("parent_host_id").as_int64(), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);

  // The list [2,1] holds one good parent, yet the host itself in second place is enough to refuse
  // the whole request.
  struct {
    std::string path;
    std::string body;
    int status;
    std::string want;
  } refused[] = {
      {"/api/v1/hosts/1/parents", R"({"parent_host_ids":[2,1]})", 400,
       R"({"error":"a host cannot be its own parent"})"},
      {"/api/v1/servers/1/parents", R"({"parent_host_id":1})", 400,
       R"({"error":"a host cannot be its own parent"})"},
      {"/api/v1/hosts/x/parents", "{}", 400, R"({"error":"invalid id"})"},
      {"/api/v1/hosts/77/parents", "{}", 404, R"({"error":"host not found"})"},
  };
  for (const auto& c : refused) {
    HTTPResponse r = call("PUT", c.path, edie_, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.path << " " << c.body;
  }
  // The first 3 is fine and the second fails, by which time the old parents may already have been
  // replaced. The count below is still 2, so a failure partway must restore the former set.
  HTTPResponse twice =
      call("PUT", "/api/v1/hosts/1/parents", edie_, R"({"parent_host_ids":[3,3]})");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(contains(twice.body, R"({"error":"add parent 3: )")) << twice.body;
  // Every refusal kept the parents.
  EXPECT_EQ(value("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);
  // Operators act on alerts but may not change parents.
  EXPECT_EQ(call("PUT", "/api/v1/hosts/1/parents", otto_, "{}").status, 403);

  // An empty list is a valid request and removes the parents; it is not treated as a missing
  // field.
  HTTPResponse none = call("PUT", "/api/v1/servers/1/parents", edie_, R"({"parent_host_ids":[]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(parseJSON(none.body).at("parent_host_id").is_null());
  EXPECT_EQ(value("SELECT COUNT(*) FROM host_parent"), 0);
}

TEST_F(Alerts, QuickSilences) {
  struct {
    std::string kind;
    std::string value;
    // A length in units such as h, m or s; "1d" is refused. The longest allowed is 168h, seven
    // days. The message words it in whole units: 24h is "1 day", but 1h30m is "90 minutes".
    std::string length;
    // A usable address starts with one "/" and has no second slash or backslash after it, no
    // control character and at most 512 characters. "/" with 511 letters is just accepted, with
    // 512 it is replaced by /alerts.
    std::string back;
    // The outcome goes into "ok" or "err", joined with "&" when the address already has a query.
    std::string location;
  } cases[] = {
      {"host", "web-01", "2h", "/alerts", "/alerts?ok=Silenced+web-01+for+2+hours"},
      {"host", "web-01", "2h", "/alerts?view=rules",
       "/alerts?view=rules&ok=Silenced+web-01+for+2+hours"},
      {" tag ", " db ", " 90m ", "/hosts/2", "/hosts/2?ok=Silenced+hosts+tagged+db+for+90+minutes"},
      {"rule", "100", "168h", "/alerts", "/alerts?ok=Silenced+rule+100+for+7+days"},
      {"host_group", "edge", "1h30m", "/alerts",
       "/alerts?ok=Silenced+host+group+edge+for+90+minutes"},
      {"", "", "24h", "/alerts", "/alerts?ok=Silenced+everything+for+1+day"},
      {"all", "", "8h", "/alerts", "/alerts?ok=Silenced+everything+for+8+hours"},
      {"host", "web-01", "1d", "/alerts?view=rules",
       "/alerts?view=rules&err=that+is+not+a+length+of+time"},
      {"host", "web-01", "0s", "/alerts", "/alerts?err=a+silence+needs+a+length"},
      {"host", "web-01", "169h", "/alerts",
       "/alerts?err=169+hours+is+longer+than+a+one-click+silence+goes%3B+schedule+a+maintenance+"
       "window+instead%2C+where+the+dates+are+visible"},
      // Return addresses that are not safe local paths go to the alert list.
      {"host", "web-01", "1d", "//x", "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "/\\x", "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "alerts", "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "/" + std::string(512, 'a'),
       "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "/hosts\n/x", "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "/\t/x", "/alerts?err=that+is+not+a+length+of+time"},
      {"host", "web-01", "1d", "/" + std::string(511, 'a'),
       "/" + std::string(511, 'a') + "?err=that+is+not+a+length+of+time"},
  };
  // Counts the cases that expect success, to be compared with the number of stored windows.
  int64_t stored = 0;
  for (const auto& c : cases) {
    HTTPResponse r = form("/maintenance/quick",
                          formBody({{"kind", c.kind},
                                    {"value", c.value},
                                    {"comment", " deploy "},
                                    {"for", c.length},
                                    {"back", c.back}}),
                          otto_);
    EXPECT_EQ(r.status, 303) << c.length << " " << c.back;
    EXPECT_EQ(r.Header("Location"), c.location) << c.length << " " << c.back;
    // The expected address decides, so a refused silence that was stored anyway would make the
    // totals differ.
    if (contains(c.location, "ok=")) ++stored;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM maintenance_window"), stored);
  // Window 3 comes from the third case, whose kind, value and length have blanks around them; they
  // are stored trimmed, as is the comment. 90 minutes are 5'400'000 ms.
  EXPECT_EQ(text("SELECT name || '|' || matcher_kind || '|' || matcher_value || '|' || mode || "
                 "'|' || created_by || '|' || comment || '|' || (ends_at - starts_at) "
                 "FROM maintenance_window WHERE id = 3"),
            "Silenced hosts tagged db for 90 minutes|tag|db|suppress_notify|otto|deploy|5400000");
  // Two cases silence everything, one with an empty kind and one with "all". Both are stored as
  // "all", with NULL for the empty value.
  EXPECT_EQ(value("SELECT COUNT(*) FROM maintenance_window WHERE matcher_kind = 'all' AND "
                  "matcher_value IS NULL AND rrule IS NULL"),
            2);

  // The length is good, so the failure comes from creating the window. This runs after the counts
  // and stores nothing.
  HTTPResponse region =
      form("/maintenance/quick", formBody({{"kind", "region"}, {"for", "1h"}, {"back", "/alerts"}}),
           otto_);
  EXPECT_TRUE(region.Header("Location").starts_with("/alerts?err=create+maintenance+window%3A+"))
      << region.Header("Location");
  // A viewer may not silence anything, not even with a valid length.
  EXPECT_EQ(form("/maintenance/quick", formBody({{"for", "1h"}}), vic_).status, 403);
}

}  // namespace
}  // namespace quillfern::e2e
