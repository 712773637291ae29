/*
 * Checks the resolvers against rows in a test store, and the substitution of references on plain
 * strings. The fixture inserts hosts and series with SQL, runs one resolver and reduces its
 * options to their values, so that a table of cases can compare whole lists, order included. The
 * tests of the resolver names and of the substitution need no store and do without the fixture.
 */
#include "internal/server/store/variables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

// Also fails the test when an option carries a label, so each successful resolve() checks that
// labels stay empty.
std::vector<std::string> values(const std::vector<VariableOption>& opts) {
  std::vector<std::string> out;
  for (const VariableOption& o : opts) {
    EXPECT_TRUE(o.label.empty());
    out.push_back(o.value);
  }
  return out;
}

TEST(VariableResolvers, AreTheFiveInOrder) {
  std::vector<std::string> names(VariableResolvers().begin(), VariableResolvers().end());
  EXPECT_EQ(names, (std::vector<std::string>{"hosts", "interfaces", "metrics", "mounts", "tags"}));
}

class VariablesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  void addHost(int64_t id, std::string_view name, std::string_view tags, bool monitored = true) {
    // The values are pasted into the SQL, so names and tags here must not contain a single quote.
    // The id is used twice: host 1 gets the key 'k1', which keeps the keys distinct.
    exec(fmt::format(
        "INSERT INTO host (id, hostname, api_key, tags, monitoring_enabled, created_at) "
        "VALUES ({0}, '{1}', 'k{0}', '{2}', {3}, 1)",
        id, name, tags, monitored ? 1 : 0));
  }
  void addSeries(int64_t host, std::string_view metric, std::string_view subkey) {
    exec(fmt::format(
        "INSERT INTO series (host_id, metric, subkey, unit, created_at) VALUES ({}, '{}', '{}', "
        "'', 1)",
        host, metric, subkey));
  }
  // A failed call is reported and then turned into "<error>", a value no case expects, so the
  // result is not dereferenced when it holds an error.
  std::vector<std::string> resolve(std::string_view resolver, std::string_view arg = "") {
    Result<std::vector<VariableOption>> r = Variables(*store_).ResolveVariable(resolver, arg);
    EXPECT_TRUE(r) << resolver << ": " << r.error().text();
    return r ? values(*r) : std::vector<std::string>{"<error>"};
  }
};

TEST_F(VariablesTest, ResolversListTheFleet) {
  // With no hosts the list is empty and the call still succeeds.
  EXPECT_TRUE(resolve("tags").empty());
  // The hosts differ in what they probe: blanks and mixed case in tags, no tags at all, a tag that
  // merely begins with "web", a host that is not monitored, and a tag containing the LIKE wildcard
  // "_".
  addHost(1, "web-b", "prod, web");
  addHost(2, "Web-a", " Web ,db");
  addHost(3, "plain", "");
  addHost(4, "websrv", "webserver");
  addHost(5, "off", "web", false);
  addHost(6, "pct", "w_b");
  addSeries(1, "fs.used_pct", "/var");
  addSeries(1, "fs.used_pct", "/");
  addSeries(2, "fs.used_pct", "/");
  // An empty subkey must not show up among the mounts.
  addSeries(2, "fs.used_pct", "");
  addSeries(1, "net.rx_bps", "eth0");
  // eth1 has only a transmit series, so it must be missing from the interfaces, which are read
  // from "net.rx_bps".
  addSeries(2, "net.tx_bps", "eth1");
  addSeries(2, "cpu.usage_pct", "");

  // Host names, unlike tags, are matched with case: " Web-a " is trimmed and found, "web-a" finds
  // nothing.
  struct {
    const char* resolver;
    const char* arg;
    std::vector<std::string> want;
  } cases[] = {
      {"tags", "", {"Web", "db", "prod", "w_b", "web", "webserver"}},
      {"tags", "ignored", {"Web", "db", "prod", "w_b", "web", "webserver"}},
      {"hosts", "", {"pct", "plain", "Web-a", "web-b", "websrv"}},
      // LIKE: case does not count, blanks are dropped on both sides, "_" is any one character.
      {"hosts", " web ", {"Web-a", "web-b"}},
      {"hosts", "W EB", {"Web-a", "web-b"}},
      {"hosts", "w_b", {"pct", "Web-a", "web-b"}},
      {"hosts", "webs", {}},
      {"mounts", "", {"/", "/var"}},
      {"mounts", "web-b", {"/", "/var"}},
      {"mounts", " Web-a ", {"/"}},
      {"mounts", "web-a", {}},
      {"mounts", "nobody", {}},
      {"interfaces", "", {"eth0"}},
      {"metrics", "", {"cpu.usage_pct", "fs.used_pct", "net.rx_bps", "net.tx_bps"}},
      {"metrics", "web-b", {"fs.used_pct", "net.rx_bps"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.resolver, c.arg), c.want) << c.resolver << " " << c.arg;
  }
}

TEST_F(VariablesTest, UnknownResolverNamesTheKnownOnes) {
  // Resolver names are compared with case, so the capital letter alone makes this one unknown.
  Result<std::vector<VariableOption>> r = Variables(*store_).ResolveVariable("Hosts", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unknown resolver \"Hosts\" (known: hosts, interfaces, metrics, mounts, tags)");
}

TEST_F(VariablesTest, AnArgumentIsNeverSQL) {
  addHost(1, "web-b", "web");
  EXPECT_TRUE(resolve("mounts", "x' OR '1'='1").empty());
  // web-b is monitored, so a condition made always true would list it. The quote stays part of the
  // bound value, which is a tag that no host carries.
  EXPECT_TRUE(resolve("hosts", "x,%' OR 1=1 --").empty());
}

TEST(Substitute, ReplacesReferencesWithValues) {
  const std::map<std::string, std::string> vars = {
      {"host", "web-1"}, {"kind", "used_pct"}, {"empty", ""}, {"loop", "$host"}};
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"$host", "web-1"},
      {"${host}", "web-1"},
      {"${host", "web-1"},
      {"$host}", "web-1"},
      {"fs.$kind", "fs.used_pct"},
      {"$host-$host", "web-1-web-1"},
      {"$hostname", "$hostname"},  // the name read is hostname, which has no value
      {"$1abc", "$1abc"},
      {"a$empty.b", "a.b"},
      {"$loop", "$host"},  // a value is not searched again
      {"$", "$"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substituteString(c.in, vars), c.want) << c.in;
  EXPECT_EQ(substituteString("no refs", {}), "no refs");
  EXPECT_EQ(substituteString("$host", {}), "$host");

  model::QuerySpec s{.ref = "1:A",
                     .kind = "host_series",
                     .host_id = 7,
                     .host = "$host",
                     .metric = "fs.$kind",
                     .subkey = "${host}",
                     .limit = 3};
  // Starts from a copy with only three fields changed, so the comparison also proves that ref,
  // kind, host_id and limit come through untouched.
  model::QuerySpec want = s;
  want.host = "web-1";
  want.metric = "fs.used_pct";
  want.subkey = "web-1";
  EXPECT_EQ(Substitute(vars, s), want);
}

}  // namespace
}  // namespace quillfern::store
