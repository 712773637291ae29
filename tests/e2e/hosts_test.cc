// The host pages and the fleet overview of the real binary, on hosts, current states and alert
// episodes written into fleet.db beside it: the host list's search, sort, marks, page sizes and
// pager; adding a host with its install command and the enrolment note; the monitoring and
// delete forms; "/api/v1/overview" on an empty fleet and on a busy one; and the overview page.
#include "internal/server/store/hosts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "re2/re2.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Times in the tables and the JSON are milliseconds since the epoch, so these are subtracted
// straight from nowMillis().
constexpr int64_t kMinuteMS = 60'000;
constexpr int64_t kHourMS = 60 * kMinuteMS;

// Nothing runs in SetUp: a test calls start() first, since get(), form(), sql() and value() need
// the running server or the side connection that start() opens. The tests then work from two ends.
// They change rows behind the server's back through fleet_ and read the result over HTTP, or post
// a form and read the row back with value().
class Hosts : public ::testing::Test {
 protected:
  // Starts the server with the accounts and, before it starts, hosts web-01 .. web-<n>.
  void start(int n = 0, const std::function<void(store::Store&)>& more = {}) {
    server_.WriteConfig();
    // The accounts and hosts go in through the store layer, not plain SQL, so they get what the
    // server's own code gives them, such as the session strings kept in vic_ and edie_.
    withStore(server_, [&](store::Store& s) {
      vic_ = makeAccount(s, "vic", "viewer");
      edie_ = makeAccount(s, "edie", "editor");
      // Created in order in an empty table, host web-0i gets id i, and the tests rely on that when
      // they write "WHERE id = 3" or "/hosts/1". The two-digit padding makes name order equal
      // number order, so web-10 sorts after web-09.
      for (int i = 1; i <= n; ++i) {
        ASSERT_TRUE(store::Hosts(s).CreateHost(fmt::format("web-{:02d}", i)));
      }
      // Runs once the hosts exist and before the server is launched, which makes it the place for
      // settings that must be there at startup.
      if (more) more(s);
    });
    // The server's log is added to the failure text, as a process that does not come up leaves
    // nothing else to look at.
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
    // SQLite enforces foreign keys per connection and has them off by default. Without this,
    // inserts and deletes made through fleet_ would go unchecked, unlike what the schema asks for.
    ASSERT_TRUE(fleet_.ExecScript("PRAGMA foreign_keys = ON"));
  }
  // An ASSERT leaves only this helper, so after a failing script the test is marked failed but
  // runs on; the script in the message tells which one it was.
  void sql(const std::string& script) {
    Status st = fleet_.ExecScript(script);
    ASSERT_TRUE(st) << script << ": " << st.error().text();
  }
  // The host's current state, last seen `ago` ms before now.
  void current(int64_t id, int64_t ago, double cpu, double mem = 10, double disk = 10) {
    // REPLACE lets a test call this again for a host that already has a state. The age is turned
    // into a fixed time here, so the host goes on ageing while the test runs: 5'000 reads as "5s
    // ago" at first and more later. The load of 0.5 is what the list shows as "0.50".
    sql(
        fmt::format("INSERT OR REPLACE INTO host_current (host_id, cpu_pct, mem_pct, max_fs_pct, "
                    "max_fs_mount, load_1, uptime_seconds, last_seen, updated_at) "
                    "VALUES ({}, {}, {}, {}, '/', 0.5, 3600, {}, 1)",
                    id, cpu, mem, disk, nowMillis() - ago));
  }

  // The session is the string makeAccount returned, sent as the login cookie, so passing vic_ or
  // edie_ picks the role. The headers come by value, so adding the cookie does not touch the
  // caller's list. A failed request is recorded and yields a default response, which lets the test
  // go on to its own checks.
  HTTPResponse get(std::string_view path, const std::string& session, HeaderList headers = {}) {
    headers.emplace_back("Cookie", "quillfern_session=" + session);
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(path), headers);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse form(std::string_view path, std::string body, const std::string& session) {
    return sessionForm(client_, server_, path, std::move(body), session);
  }
  // On a failed query the result is -1, which no count or flag here can be, so the caller's
  // comparison fails as well instead of matching by chance.
  int64_t value(const std::string& query) {
    Result<int64_t> n = fleet_.QueryValue<int64_t>(query);
    EXPECT_TRUE(n) << query << ": " << (n ? "" : n.error().text());
    return n ? *n : -1;
  }

  // The host names of the list's rows, in order.
  static std::vector<std::string> rows(const std::string& page) {
    // Compiled once for all calls. The pattern needs the attributes in exactly this order, with
    // the host name as its one capture; if the row's markup changes, rows() returns too few names
    // and the list tests fail.
    static const RE2 kRow(
        R"re(<tr class="host-row[^"]*" data-host-id="\d+" data-tags="[^"]*" data-hostname="([^"]*)")re");
    std::vector<std::string> out;
    // FindAndConsume moves this view past each match, so the loop ends at the last row and the
    // names keep the page's order. The view points into page and copies nothing.
    re2::StringPiece in(page);
    std::string name;
    while (RE2::FindAndConsume(&in, kRow, &name)) out.push_back(name);
    return out;
  }
  // Counts matches that do not overlap, as the search resumes behind the last one. The part must
  // not be empty, because its length is what moves the search forward.
  static int count(std::string_view text, std::string_view part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
      ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the side connection and the client go before the
  // server object.
  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  // The session strings of the viewer and the editor, not their user names. Pages are read as
  // vic_, and changes are posted as edie_.
  std::string vic_, edie_;
};

TEST_F(Hosts, EmptyListAndAFruitlessSearch) {
  start();
  HTTPResponse empty = get("/hosts", vic_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(contains(empty.body, "<title>Quillfern — Hosts</title>"));
  EXPECT_TRUE(contains(empty.body, "No hosts yet."));
  EXPECT_TRUE(contains(empty.body, R"(<a href="/hosts/new">Add your first →</a>)"));
  EXPECT_FALSE(contains(empty.body, "status-badges")) << "no badges without a host";
  EXPECT_FALSE(contains(empty.body, "hosts-tbl"));

  // The query decodes to "<b>nope". It has to come back escaped in both places where the page
  // repeats it, the message and the search box. With a search given, the text about no match wins
  // over "No hosts yet.", even though the fleet is empty here too.
  HTTPResponse none = get("/hosts?q=%3Cb%3Enope", vic_);
  EXPECT_TRUE(contains(none.body, "No host matches “&lt;b&gt;nope”.")) << none.body;
  EXPECT_TRUE(contains(none.body, R"(<a href="/hosts">Clear the filter →</a>)"));
  EXPECT_TRUE(contains(none.body, R"(value="&lt;b&gt;nope")"));
}

// The CPU figures alone set the three statuses. Ascending status order puts the worst first, which
// gives web-02, web-03, web-01: neither id nor name order, so a list that was not sorted at all
// could not pass.
TEST_F(Hosts, DefaultSortMarksAndSearch) {
  start(3);
  current(1, 5'000, 10);  // up
  current(2, 5'000, 95);  // critical
  current(3, 5'000, 77);  // warning
  sql("UPDATE host SET tags = 'db, prod', ip_address = '10.0.0.7' WHERE id = 3");

  // An unknown sort key is no error: it falls back to the status sort, and the header links come
  // out as if no key had been given.
  for (const char* path : {"/hosts", "/hosts?sort=bogus"}) {
    HTTPResponse page = get(path, vic_);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(rows(page.body), (std::vector<std::string>{"web-02", "web-03", "web-01"})) << path;
    // The status header is the current ascending sort: marked, its link turns descending.
    EXPECT_TRUE(contains(page.body, "<a href=\"/hosts?dir=desc&amp;sort=status\">Status ↑</a>"))
        << path;
    // A column that is not the current sort links without "dir", since ascending is the default
    // and is left out of links.
    EXPECT_TRUE(contains(page.body, "<a href=\"/hosts?sort=cpu\">CPU</a>")) << path;
  }
  // The badges count the matched hosts per status; a count marks its badge.
  HTTPResponse all = get("/hosts", vic_);
  EXPECT_TRUE(contains(
      all.body, R"(<a class="hbadge" href="/hosts"><span class="hbadge-n">3</span> Total</a>)"));
  EXPECT_TRUE(contains(
      all.body,
      R"(<a class="hbadge chip chip-critical" href="/hosts?status=critical&amp;sort=status"><span class="hbadge-n">1</span> Critical</a>)"));
  // A status without hosts keeps its badge and link but gets "is-zero" in place of the colour
  // classes.
  EXPECT_TRUE(contains(
      all.body,
      R"(<a class="hbadge is-zero" href="/hosts?status=no_data&amp;sort=status"><span class="hbadge-n">0</span> No data</a>)"));

  // By CPU the order is 95, 77, 10. The next click on a descending column goes back to ascending,
  // so its link has no "dir".
  HTTPResponse desc = get("/hosts?sort=cpu&dir=desc", vic_);
  EXPECT_EQ(rows(desc.body), (std::vector<std::string>{"web-02", "web-03", "web-01"}));
  EXPECT_TRUE(contains(desc.body, "<a href=\"/hosts?sort=cpu\">CPU ↓</a>"));

  // A search by tag or address, kept by the sort links and the search form.
  for (const char* q : {"PROD", "10.0.0"}) {
    HTTPResponse found = get(std::string("/hosts?q=") + q + "&status=warning", vic_);
    EXPECT_EQ(rows(found.body), (std::vector<std::string>{"web-03"})) << q;
  }
  HTTPResponse found = get("/hosts?q=prod&sort=hostname", vic_);
  EXPECT_TRUE(contains(found.body,
                       "<a href=\"/hosts?dir=desc&amp;q=prod&amp;sort=hostname\">"
                       "Hostname / Tags ↑</a>"));
  // The hidden field carries the chosen sort into the next search. The Clear link below goes to
  // the bare list and so drops the sort along with the search.
  EXPECT_TRUE(contains(found.body, R"(<input type="hidden" name="sort" value="hostname">)"));
  EXPECT_TRUE(contains(found.body, R"(<a class="btn btn-sm btn-ghost" href="/hosts">Clear</a>)"));
  // Total stays the fleet's; the tags show as chips with their remove buttons.
  EXPECT_TRUE(contains(found.body, R"(<span class="hbadge-n">3</span> Total)"));
  // The tags were stored as "db, prod". The chip and its button hold "prod" without the blank
  // after the comma, so the list is split and trimmed.
  EXPECT_TRUE(contains(
      found.body,
      R"(<span class="tag">prod<button type="button" class="tag-x" data-tag-remove="prod")"));
}

// CreateHost alone leaves no current state, so the first page has to do without any figures: a
// status of unknown, "never" for the last report and a dash for the load. The second half adds a
// state to the same host and checks that those marks give way.
TEST_F(Hosts, AHostThatNeverReported) {
  start(1);
  HTTPResponse page = get("/hosts", vic_);
  EXPECT_TRUE(contains(
      page.body,
      R"(<span class="chip chip-offline">unknown</span> <span class="chip chip-offline" title="No report within 1.5x the expected interval">stale</span>)"))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<td class=\"col-seen\">never</td>"));
  EXPECT_TRUE(contains(page.body, R"(<span title="This platform has no load average">—</span>)"));
  EXPECT_TRUE(contains(page.body, R"(<canvas class="spark" id="sp-net-1")"));
  EXPECT_TRUE(contains(
      page.body,
      R"(<form method="post" action="/hosts/1/delete" data-confirm="Delete web-01 and all its metrics?">)"));

  current(1, 5'000, 10);
  HTTPResponse seen = get("/hosts", vic_);
  EXPECT_FALSE(contains(seen.body, ">stale</span>"));
  // The state was 5 s old when written, and the request comes a little later. The range up to 9
  // leaves room for a slow run.
  EXPECT_TRUE(RE2::PartialMatch(seen.body, "<td class=\"col-seen\">[5-9]s ago</td>")) << seen.body;
  EXPECT_TRUE(contains(seen.body, R"(<td class="num">0.50</td>)"));
}

TEST_F(Hosts, PagesAndThePager) {
  start(12);
  // One host stops matching "web", so the search below finds 11 of 12 and its totals differ from
  // the whole fleet's.
  sql("UPDATE host SET hostname = 'db-12' WHERE id = 12");
  // A page number out of range is moved to the nearest page: with 12 hosts at 10 a page, 99
  // becomes 2 and shows hosts 11 to 12, while 0 and "x" become 1. With 25 a page there is one
  // page, so page 2 becomes 1 and the page links go. The last case counts pages over the 11
  // matches, not over the 12 hosts, which leaves one row.
  struct {
    const char* query;
    size_t rows;
    const char* showing;
    const char* page;  // nullptr: no page links
  } cases[] = {
      {"", 12, "Showing 1–12 of 12 hosts", nullptr},
      {"?q=web", 11, "Showing 1–11 of 11 matching hosts", nullptr},
      {"?per=10", 10, "Showing 1–10 of 12 hosts", "Page 1 of 2"},
      {"?per=10&page=2", 2, "Showing 11–12 of 12 hosts", "Page 2 of 2"},
      {"?per=10&page=0", 10, "Showing 1–10 of 12 hosts", "Page 1 of 2"},
      {"?per=10&page=99", 2, "Showing 11–12 of 12 hosts", "Page 2 of 2"},
      {"?per=10&page=x", 10, "Showing 1–10 of 12 hosts", "Page 1 of 2"},
      {"?per=25&page=2", 12, "Showing 1–12 of 12 hosts", nullptr},
      {"?per=10&q=web&page=2", 1, "Showing 11–11 of 11 matching hosts", "Page 2 of 2"},
  };
  for (const auto& c : cases) {
    HTTPResponse r = get(std::string("/hosts") + c.query, vic_);
    EXPECT_EQ(rows(r.body).size(), c.rows) << c.query;
    EXPECT_TRUE(contains(r.body, c.showing)) << c.query;
    if (c.page != nullptr) {
      EXPECT_TRUE(contains(r.body, c.page)) << c.query;
    } else {
      EXPECT_FALSE(contains(r.body, "pager-page")) << c.query;
    }
  }
  HTTPResponse all = get("/hosts", vic_);
  // The links for other page sizes carry no page number, so a change of size starts again at page
  // 1. The size in use, 100 by default, is plain text and not a link.
  EXPECT_TRUE(contains(all.body, R"(Rows <a href="/hosts?per=10&amp;sort=status">10</a>)"));
  EXPECT_TRUE(contains(all.body, R"(<span class="pager-current">100</span>)"));

  HTTPResponse first = get("/hosts?per=10&sort=hostname", vic_);
  // At either end of the list the link becomes dimmed text, so both words stay in place on every
  // page.
  EXPECT_TRUE(contains(first.body, R"(<span class="is-dim">← Previous</span>)"));
  EXPECT_TRUE(
      contains(first.body, R"(<a href="/hosts?page=2&amp;per=10&amp;sort=hostname">Next →</a>)"));
  EXPECT_TRUE(contains(first.body, R"(<span class="pager-current">10</span>)"));
  HTTPResponse second = get("/hosts?per=10&sort=hostname&page=2", vic_);
  // By name, db-12 comes first, so page 1 holds db-12 and web-01 to web-09, and web-10 and web-11
  // are left for page 2.
  EXPECT_EQ(rows(second.body), (std::vector<std::string>{"web-10", "web-11"}));
  // The link back to page 1 leaves out "page", as the first page is the default.
  EXPECT_TRUE(contains(second.body, R"(<a href="/hosts?per=10&amp;sort=hostname">← Previous</a>)"));
  EXPECT_TRUE(contains(second.body, R"(<span class="is-dim">Next →</span>)"));

  // Eleven hosts have a pager, ten none.
  sql("DELETE FROM host WHERE id = 12");
  EXPECT_TRUE(contains(get("/hosts", vic_).body, "Showing 1–11 of 11 hosts"));
  sql("DELETE FROM host WHERE id = 11");
  HTTPResponse ten = get("/hosts", vic_);
  EXPECT_EQ(rows(ten.body).size(), 10u);
  // With ten hosts the whole line goes, the count as well as the links.
  EXPECT_FALSE(contains(ten.body, "Showing"));
}

TEST_F(Hosts, AddAHost) {
  start(1);
  HTTPResponse page = get("/hosts/new", edie_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Add Server</title>"));
  EXPECT_TRUE(contains(
      page.body,
      R"(<input type="text" name="hostname" required autofocus placeholder="web-01, db-02, …")"));
  // Viewers are refused the form itself, not just the post.
  EXPECT_EQ(get("/hosts/new", vic_).status, 403);

  const std::string required =
      R"(<div class="notice notice-error" role="alert">Hostname is required</div>)";
  const std::string refused =
      R"(<div class="notice notice-error" role="alert">Could not create server — hostname may already exist</div>)";
  // Each refusal answers 200 with the form shown again, not an error status. In a form body "+" is
  // a blank and "%3D" is "=", so the third case sends three blanks and the fourth "=web". The want
  // member is a reference to the strings above, which must outlive the table.
  struct {
    const char* path;
    std::string body;
    const std::string& want;
  } refusals[] = {
      {"/hosts/new", "hostname=", required},
      {"/hosts/new", "", required},
      {"/hosts/new", "hostname=+++", refused},  // blanks pass the first check, then fail
      {"/hosts/new", "hostname=%3Dweb", refused},
      {"/servers/new", "hostname=web-01", refused},  // exists
  };
  for (const auto& c : refusals) {
    HTTPResponse r = form(c.path, c.body, edie_);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_TRUE(contains(r.body, c.want)) << c.body;
    EXPECT_TRUE(contains(r.body, R"(name="hostname")")) << c.body;
  }
  // Still only web-01: none of the refused posts left a row behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 1);

  // The name arrives with two blanks on each side and is stored trimmed, which is why the queries
  // below look for plain 'web-02'.
  HTTPResponse made = form("/hosts/new", "hostname=++web-02++", edie_);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE hostname = 'web-02' AND monitoring_enabled = 1"),
            1);
  EXPECT_TRUE(contains(made.body, R"(Host <a href="/hosts/2">web-02</a> created.)")) << made.body;
  EXPECT_TRUE(contains(made.body, "Run this on web-02 as root:"));
  // Taken from the install command on the page. The row holds a hash, so the key is hashed before
  // it is compared with the column; a key made for display alone would not match.
  std::string key;
  ASSERT_TRUE(RE2::PartialMatch(
      made.body,
      R"re(<pre class="install-cmd" id="install-cmd">curl -fsSL https://releases\.quillfern\.io/agent/latest/install-agent\.sh -o install-agent\.sh
sudo sh install-agent\.sh \\
  --url http://127\.0\.0\.1:\d+ \\
  --key (qfn_[0-9a-f]{32})</pre>)re",
      &key))
      << made.body;
  // The key is the host's.
  EXPECT_EQ(value(fmt::format(
                "SELECT COUNT(*) FROM host WHERE hostname = 'web-02' AND api_key_hash = '{}'",
                store::HashAPIKey(key))),
            1);
  EXPECT_FALSE(contains(made.body, "QUILLFERN_ENROLMENT_TOKEN")) << "auto-registration is off";
  EXPECT_TRUE(contains(made.body, R"(<a href="/">← Back to Hosts</a>)"));
  EXPECT_TRUE(contains(made.body, R"(<a class="btn btn-sm" href="/hosts/new">Add Another</a>)"));
}

TEST_F(Hosts, TheEnrolmentNoteNeverShowsTheToken) {
  // A string that occurs nowhere else, so finding it in the page or in the server's messages can
  // only mean that the token got out.
  const std::string token = "enrol-0123456789abcdef-e2e";
  start(0, [&](store::Store& s) {
    store::StoredSettings settings(s);
    ASSERT_TRUE(settings.SaveSetting("auto_register", "1"));
    ASSERT_TRUE(settings.SaveSetting("enrollment_token", token));
  });
  HTTPResponse made = form("/hosts/new", "hostname=db-01", edie_);
  ASSERT_EQ(made.status, 200);
  EXPECT_TRUE(contains(made.body, "export QUILLFERN_ENROLMENT_TOKEN=&lt;enrolment token&gt;"))
      << made.body;
  // "</pre>" right after the port shows that this command ends with the URL and carries no
  // "--key".
  EXPECT_TRUE(
      RE2::PartialMatch(made.body, R"(sh install-agent\.sh --url http://127\.0\.0\.1:\d+</pre>)"));
  EXPECT_FALSE(contains(made.body, token));
  for (const std::string& line : server_.Messages()) EXPECT_FALSE(contains(line, token)) << line;
}

TEST_F(Hosts, MonitoringAndDeleteForms) {
  start(2);
  // Reads the column itself, as the redirect looks the same whether or not anything was changed.
  auto monitored = [&] { return value("SELECT monitoring_enabled FROM host WHERE id = 1"); };
  // The cases run in order on one host, and each starts from what the last one left. The empty
  // body comes right after "enabled=1", so its 0 proves a real switch to off. The "abc" case
  // starts at 0 and asks for 1, so a 0 afterwards proves that host 1 was not touched.
  struct {
    std::string path;
    std::string body;
    std::string location;
    int64_t want;
  } switches[] = {
      {"/hosts/1/monitoring", "enabled=0", "/hosts", 0},
      {"/hosts/1/monitoring", "enabled=1", "/hosts", 1},
      {"/hosts/1/monitoring", "", "/hosts", 0},  // absent: off
      {"/hosts/1/monitoring", "enabled=yes", "/hosts", 0},
      {"/hosts/abc/monitoring", "enabled=1", "/hosts", 0},  // nothing done
  };
  for (const auto& c : switches) {
    HTTPResponse r = form(c.path, c.body, edie_);
    EXPECT_EQ(r.status, 303) << c.path << " " << c.body;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path << " " << c.body;
    EXPECT_EQ(monitored(), c.want) << c.path << " " << c.body;
  }
  // Switching on a host that does not exist comes back with a message the list does not show.
  HTTPResponse unknown = form("/hosts/99/monitoring", "enabled=1", edie_);
  EXPECT_EQ(unknown.status, 303);
  EXPECT_TRUE(unknown.Header("Location").starts_with("/hosts?err=")) << unknown.Header("Location");
  // The switch belongs to editors; a viewer's post is refused outright and not redirected.
  EXPECT_EQ(form("/hosts/1/monitoring", "enabled=1", vic_).status, 403);

  // The list's button follows the switch.
  form("/hosts/1/monitoring", "enabled=0", edie_);
  HTTPResponse list = get("/hosts?sort=hostname", vic_);
  // The hidden field holds the state the button would set, the opposite of the present one: 1 for
  // web-01, which is off, and 0 for web-02, which is on.
  EXPECT_TRUE(contains(list.body, R"(<input type="hidden" name="enabled" value="1">)"));
  EXPECT_TRUE(contains(list.body, R"(title="Resume monitoring">Enable</button>)"));
  EXPECT_TRUE(contains(list.body, R"(<input type="hidden" name="enabled" value="0">)"));
  // The total counts monitored machines only.
  EXPECT_TRUE(contains(list.body, R"(<span class="hbadge-n">1</span> Total)"));

  // An id that is not a number gets a 400 here, while the monitoring form answers it with a plain
  // redirect.
  HTTPResponse bad = form("/hosts/abc/delete", "", edie_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid id\n");
  // Deleting a host that does not exist redirects like a real delete. The second path shows that
  // "/servers" reaches the same handler as "/hosts".
  for (const char* path : {"/hosts/1/delete", "/servers/2/delete", "/hosts/99/delete"}) {
    HTTPResponse r = form(path, "", edie_);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.Header("Location"), "/") << path;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 0);
}

TEST_F(Hosts, OverviewJSONOfAnEmptyFleet) {
  start();
  HTTPResponse r = get("/api/v1/overview", vic_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  boost::json::object o = parseJSON(r.body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep the order of insertion, so this compares the order of the keys as well
  // as their names.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"total_hosts", "status", "down", "top_cpu", "top_memory",
                                      "top_volumes", "open_alerts", "recently_resolved", "fleet",
                                      "vitals", "generated_at", "query_ms"}));
  EXPECT_EQ(o.at("total_hosts").as_int64(), 0);
  // The statuses have a fixed order and are listed even at zero; the busy fleet's test picks them
  // by index. Only critical and warning carry a delta.
  EXPECT_EQ(boost::json::serialize(o.at("status")),
            R"([{"status":"down","count":0,"delta":0,"has_delta":false},)"
            R"({"status":"critical","count":0,"delta":0,"has_delta":true},)"
            R"({"status":"warning","count":0,"delta":0,"has_delta":true},)"
            R"({"status":"unreachable","count":0,"delta":0,"has_delta":false},)"
            R"({"status":"no_data","count":0,"delta":0,"has_delta":false},)"
            R"({"status":"maintenance","count":0,"delta":0,"has_delta":false},)"
            R"({"status":"up","count":0,"delta":0,"has_delta":false},)"
            R"({"status":"unknown","count":0,"delta":0,"has_delta":false}])");
  // These lists are null when empty, while those in the next loop are empty arrays. A client has
  // to accept both forms, so a change of either shows up here.
  for (const char* key : {"down", "top_volumes", "recently_resolved", "fleet"}) {
    EXPECT_TRUE(o.at(key).is_null()) << key;
  }
  for (const char* key : {"top_cpu", "top_memory", "open_alerts"}) {
    EXPECT_TRUE(o.at(key).is_array() && o.at(key).as_array().empty()) << key;
  }
  EXPECT_EQ(
      boost::json::serialize(o.at("vitals")),
      R"({"cpu_pct":0,"mem_pct":0,"disk_pct":0,"reporting":0,"cpu_hot":0,"mem_hot":0,"disk_hot":0})");
  EXPECT_NEAR(static_cast<double>(o.at("generated_at").as_int64()),
              static_cast<double>(nowMillis()), 60'000);

  // The page: eight zero badges, no rings, and the empty texts.
  HTTPResponse page = get("/", vic_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(count(page.body, R"(<a class="sfilter is-zero" href=")"), 8);
  EXPECT_TRUE(contains(
      page.body,
      R"(<a class="sfilter is-zero" href="/hosts?sort=status&amp;status=no_data"><span class="sfilter-n">0</span> <span class="sfilter-label">no data</span></a>)"));
  // The quote is left open on purpose, so that the pattern also catches class lists that begin
  // with "vital", such as "vital tone-memory".
  EXPECT_FALSE(contains(page.body, "class=\"vital"));
  EXPECT_TRUE(contains(page.body, "Every host is reporting."));
  EXPECT_TRUE(contains(page.body, "Nothing is reporting usage yet."));
  EXPECT_TRUE(contains(page.body, R"(<a href="/alerts?filter=unhandled">0 firing →</a>)"));
}

// The twelve hosts split into 3 critical, 1 warning, 6 up and 2 with no data, and nearly every
// figure below follows from these rows. CPU rises with the id inside each group, so the top host
// is known: web-03 at 93.
TEST_F(Hosts, OverviewOfABusyFleet) {
  start(12);
  const int64_t now = nowMillis();
  for (int id = 1; id <= 3; ++id) current(id, 5'000, 90 + id, 50, 85);  // critical
  current(4, 5'000, 0, 80, 81);  // warning (disk), no CPU reading, memory at exactly 80
  for (int id = 5; id <= 10; ++id) current(id, 5'000, id, 20, 30);  // up
  current(11, 3 * kHourMS, 50);                                     // no_data since 3 h
  current(12, 2 * kHourMS, 50);                                     // no_data since 2 h
  // One critical episode an hour ago, and one of "no_data" that ended before then.
  sql("INSERT INTO alert_rule (id, name, metric, created_at, updated_at) "
      "VALUES (100, 'CPU usage high', 'cpu.usage_pct', 1, 1)");
  // The times decide the deltas. Episode 1 began 90 minutes ago and is still open, so it covers
  // the moment one hour back. Episode 2 ran from 4 to 3 hours ago and was over by then.
  sql(fmt::format(
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at) VALUES (1, 100, 'host', 'h:1', 1, 1, 'critical', {0}, 1),"
      " (2, 100, 'host', 'h:11', 11, 1, 'ok', {0}, 1);"
      "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, "
      "worst_state) VALUES (1, 1, 100, 1, {1}, NULL, 'critical'), "
      "(2, 2, 100, 11, {2}, {3}, 'no_data')",
      now - 2 * kHourMS, now - 90 * kMinuteMS, now - 4 * kHourMS, now - 3 * kHourMS));

  HTTPResponse r = get("/api/v1/overview", vic_);
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object o = parseJSON(r.body).as_object();
  EXPECT_EQ(o.at("total_hosts").as_int64(), 12);
  const boost::json::array& status = o.at("status").as_array();
  // Three hosts are critical now and one was an hour ago, so the delta is 2. For warning it is 1
  // now against 0 then, so 1.
  EXPECT_EQ(boost::json::serialize(status[1]),
            R"({"status":"critical","count":3,"delta":2,"has_delta":true})");
  EXPECT_EQ(boost::json::serialize(status[2]),
            R"({"status":"warning","count":1,"delta":1,"has_delta":true})");
  EXPECT_EQ(boost::json::serialize(status[4]),
            R"({"status":"no_data","count":2,"delta":0,"has_delta":false})");
  EXPECT_EQ(boost::json::serialize(status[6]),
            R"({"status":"up","count":6,"delta":0,"has_delta":false})");
  // Ten hosts report; host 4 has no CPU reading. CPU: 91+92+93+5+...+10 over 9.
  const boost::json::object& v = o.at("vitals").as_object();
  EXPECT_EQ(v.at("reporting").as_int64(), 10);
  // The sum is 321 over 9 hosts, about 35.67. Counting host 4's zero as a reading would give 32.1,
  // and counting the silent hosts' 50 would shift it again.
  EXPECT_NEAR(v.at("cpu_pct").as_double(), (91 + 92 + 93 + 45) / 9.0, 1e-9);
  EXPECT_EQ(v.at("cpu_hot").as_int64(), 3);
  EXPECT_EQ(v.at("mem_hot").as_int64(), 1);  // exactly 80
  // Hosts 1 to 3 at 85 and host 4 at 81; the others that report are at 30.
  EXPECT_EQ(v.at("disk_hot").as_int64(), 4);
  // The hosts not reporting, the one silent longest first.
  const boost::json::array& down = o.at("down").as_array();
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].at("hostname").as_string(), "web-11");
  EXPECT_EQ(down[0].at("down_since_ms").as_int64(), down[0].at("last_seen").as_int64());
  EXPECT_EQ(down[1].at("hostname").as_string(), "web-12");
  // A host without a parent has no such key at all, rather than a null.
  EXPECT_FALSE(down[0].as_object().contains("parent_name"));
  EXPECT_EQ(o.at("open_alerts").as_array().size(), 1u);
  EXPECT_EQ(o.at("fleet").as_array().front().at("status").as_string(), "critical");

  // A negative or unreadable n falls back to 10. A large one is accepted and ends at the fleet's
  // size, so 500 gives 12 rows; the hosts that are silent or lack a CPU reading are listed too.
  struct {
    const char* query;
    size_t rows;
  } ns[] = {{"", 10}, {"?n=500", 12}, {"?n=-5", 10}, {"?n=3", 3}, {"?n=abc", 10}};
  for (const auto& c : ns) {
    boost::json::value a = parseJSON(get(std::string("/api/v1/overview") + c.query, vic_).body);
    EXPECT_EQ(a.at("top_cpu").as_array().size(), c.rows) << c.query;
    EXPECT_EQ(a.at("top_memory").as_array().size(), c.rows) << c.query;
  }
  EXPECT_EQ(parseJSON(get("/api/v1/overview?n=3", vic_).body).at("top_cpu").at(0).at("hostname"),
            "web-03");

  // The page shows the same figures.
  HTTPResponse page = get("/", vic_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Overview</title>"));
  EXPECT_TRUE(contains(page.body, "12 hosts · built in "));
  EXPECT_TRUE(contains(
      page.body,
      R"(<a class="sfilter chip-critical" href="/hosts?sort=status&amp;status=critical"><span class="sfilter-n">3</span> <span class="sfilter-label">critical</span> <span class="sfilter-delta worse"><span class="sfilter-arrow" aria-hidden="true">▲</span>+2 vs 1h</span></a>)"))
      << page.body;
  // The closing tag right after the label shows that a status without a delta gets no arrow or "vs
  // 1h" text.
  EXPECT_TRUE(contains(page.body, R"(<span class="sfilter-label">no data</span></a>)"));
  EXPECT_TRUE(contains(page.body, R"(<div class="vital-sub">3 over 80%</div>)"));
  EXPECT_TRUE(contains(page.body, R"(<div class="vital tone-memory">)"));
  EXPECT_TRUE(contains(page.body, R"(<a href="/alerts?filter=unhandled">1 firing →</a>)"));
  std::string_view live = page.body;
  // Checked before the positions are compared: a missing marker gives npos, the largest value, and
  // the first comparison below would then pass for the wrong reason.
  ASSERT_TRUE(live.find("data-live-region=\"overview\"") != std::string_view::npos);
  // The header stays outside the live region; the badges and lists are inside it.
  EXPECT_LT(live.find("hosts · built in"), live.find("data-live-region"));
  EXPECT_GT(live.find("status-filters"), live.find("data-live-region"));
  EXPECT_LT(live.find("web-11"), live.find("web-12"));
  // web-11 was last seen three hours ago, and its time down is counted from that report.
  EXPECT_TRUE(contains(page.body, R"(<span class="pill is-crit" title="Down for">3h</span>)"));
  // The page is stricter than the API: 51 falls back to 10 here, while the API takes 500. With
  // n=12 both lists show the whole fleet, which makes 24 entries.
  struct {
    const char* query;
    int rows;
  } pages[] = {{"", 10}, {"?n=0", 10}, {"?n=-1", 10}, {"?n=51", 10}, {"?n=abc", 10}, {"?n=12", 12}};
  for (const auto& c : pages) {
    HTTPResponse p = get(std::string("/") + c.query, vic_);
    // Two top lists of the same length.
    EXPECT_EQ(count(p.body, "<li><a class=\"status-"), 2 * c.rows) << c.query;
  }
  // The live layer's request gets the same page.
  HTTPResponse again = get("/", vic_, {{"X-Quillfern-Live", "1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(contains(again.body, "data-live-region=\"overview\""));
}

}  // namespace
}  // namespace quillfern::e2e
