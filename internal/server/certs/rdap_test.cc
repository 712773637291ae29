/*
 * Tests the name rules and the RDAP client against RDAPServer, a test server whose paths are given
 * a status and body and which counts the requests to each. The plain tests call RegistrableDomain,
 * registrarName and the client's constructor function without a lookup. The RDAPLookup fixture
 * serves a working bootstrap file, and its tests add or replace answers before they look names up.
 * The RDAPBootstrap tests build their own clients, since they are about loading, failing to load
 * and reloading the table.
 */
#include "internal/server/certs/rdap.h"

#include <gtest/gtest.h>

#include "internal/platform/json/decode.h"
#include "internal/server/certs/rdap_testing.h"

namespace quillfern::certs {
namespace {

using namespace std::chrono_literals;
using testing::RDAPServer;

// No lookup is made, so the default address is compared but not contacted.
TEST(RDAPClient, Defaults) {
  auto c = NewRDAPClient("");
  EXPECT_EQ(c->Bootstrap(), kDefaultBootstrap);
  EXPECT_EQ(c->HTTP().timeout, 20s);
  auto d = NewRDAPClient("https://rdap.example/dns.json", HTTPClient{.timeout = 5s});
  EXPECT_EQ(d->Bootstrap(), "https://rdap.example/dns.json");
  EXPECT_EQ(d->HTTP().timeout, 5s);
}

// The cases cover a trailing dot, capitals, surrounding blanks, names too short to cut, and "uk"
// both with and without a listed two-label suffix.
TEST(RDAP, RegistrableDomain) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"www.Example.COM.", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"deep.www.example.org", "example.org"},
      {"co.uk", "co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"a.example.uk", "example.uk"},
      {"localhost", "localhost"},
      {" shop.example.com.au ", "example.com.au"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistrableDomain(c.in), c.want) << c.in;
}

// In the third entity "registrar" is not the first role, and the first "fn" has only three
// elements and so no value; the search has to go on past both.
TEST(RDAP, RegistrarName) {
  // The first registrar entity without an "fn" is passed over for a later one.
  auto v = json::Parse(R"([
    {"roles":["registrant"],"vcardArray":["vcard",[["fn",{},"text","Not Me"]]]},
    {"roles":["registrar"],"vcardArray":["vcard",[["version",{},"text","4.0"]]]},
    {"roles":["abuse","registrar"],"vcardArray":["vcard",[["fn",{},"text"],["fn",{},"text","Example Registrar"]]]}
  ])");
  ASSERT_TRUE(v);
  EXPECT_EQ(registrarName(*v), "Example Registrar");
  EXPECT_EQ(registrarName(*json::Parse("[]")), "");
}

// The unreadable expiration date comes before a good one, so a lookup that stopped at the first
// expiration event would find no date.
constexpr const char* kAnswer = R"({
  "status": ["client transfer prohibited"],
  "events": [
    {"eventAction": "registration", "eventDate": "2010-03-01T00:00:00Z"},
    {"eventAction": "expiration", "eventDate": "not a date"},
    {"eventAction": "expiration", "eventDate": "2031-03-05T09:05:00.5+01:00"}
  ],
  "entities": [{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","Example Registrar"]]]}]
})";

// SetUp only creates the client; the bootstrap file is not fetched until the first lookup, so a
// test can still replace "/dns.json" before that.
class RDAPLookup : public ::testing::Test {
 protected:
  RDAPServer srv;
  std::unique_ptr<RDAPClient> client;
  // "COM" is in capitals to show that suffixes are matched in lower case. The table holds only com
  // and net, which is why a .org name has no service.
  void SetUp() override {
    // A base address with a trailing slash: the query path gets a single one.
    srv.Set("/dns.json", {200, RDAPServer::Bootstrap(R"(["COM","net"])", srv.URL("/rdap/"))});
    client = NewRDAPClient(srv.URL("/dns.json"));
  }
};

TEST_F(RDAPLookup, FindsTheRegistration) {
  srv.Set("/rdap/domain/example.com", {200, kAnswer});
  auto [reg, err] = client->Lookup({}, "WWW.Example.com.");
  ASSERT_FALSE(err) << err->text();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->domain, "example.com");
  EXPECT_EQ(reg->registrar, "Example Registrar");
  EXPECT_EQ(reg->status, std::vector<std::string>{"client transfer prohibited"});
  EXPECT_EQ(reg->source, srv.URL("/rdap/"));
  ASSERT_TRUE(reg->expires);
  // 09:05:00.5 at +01:00 is 08:05:00.5 UTC; the date is parsed to whole seconds, so the half
  // second is gone.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*reg->expires), 1930464300);  // 08:05:00Z
  ASSERT_TRUE(reg->registered);
  EXPECT_EQ(srv.Accept("/rdap/domain/example.com"), "application/rdap+json");
  // The table is held: a second lookup asks the registry only.
  (void)client->Lookup({}, "example.com");
  EXPECT_EQ(srv.Hits("/dns.json"), 1);
  EXPECT_EQ(srv.Hits("/rdap/domain/example.com"), 2);
}

// One client serves all cases, and a failed lookup must not spoil the next one.
TEST_F(RDAPLookup, Failures) {
  srv.Set("/rdap/domain/gone.com", {404, "{}"});
  srv.Set("/rdap/domain/busy.com", {503, "busy"});
  srv.Set("/rdap/domain/junk.com", {200, "<html>"});
  // The body is over 2 MiB against a limit of 1 MiB, so what is kept is the opening bracket and
  // blanks, without the end of the array.
  srv.Set("/rdap/domain/big.com", {200, "[" + std::string(2 << 20, ' ') + "1]"});
  srv.Set("/rdap/domain/wrong.com", {200, R"({"events": "soon"})"});
  srv.Set("/rdap/domain/noexp.com",
          {200, R"({"events":[{"eventAction":"registration","eventDate":"2010-03-01T00:00:00Z"}],
                   "entities":[{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","R"]]]}]})"});
  struct {
    // An empty err stands for the message about a missing expiration date, which begins with the
    // server's own address and is put together in the loop.
    const char* name;
    const char* err;  // prefix
    bool registration;
  } cases[] = {
      {"  ", "no domain given", false},
      {"example.org", "no RDAP service is published for .org \u2014 some registries", false},
      {"gone.com", "the registry has no record of gone.com", false},
      {"busy.com", "the registry answered 503 Service Unavailable", false},
      {"junk.com", "the registry's answer was not readable RDAP: ", false},
      {"big.com", "the registry's answer was not readable RDAP: ", false},
      {"wrong.com", "the registry's answer was not readable RDAP: ", false},
      {"noexp.com", "", true},
  };
  for (const auto& c : cases) {
    auto [reg, err] = client->Lookup({}, c.name);
    ASSERT_TRUE(err) << c.name;
    std::string want = *c.err != '\0'
                           ? std::string(c.err)
                           : srv.URL("/rdap/") + " answered, but gave no expiration date";
    // Only the start is compared, because the wrapped errors go on with the text of their cause.
    EXPECT_TRUE(err->text().starts_with(want)) << c.name << ": " << err->text();
    EXPECT_EQ(reg.has_value(), c.registration) << c.name;
  }
  // The registrar is still filled in when the expiration date is missing.
  auto [reg, err] = client->Lookup({}, "noexp.com");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->registrar, "R");
  EXPECT_FALSE(reg->expires);
}

// The bootstrap file loads normally here and names a base address where nothing is expected to
// listen, so the failure belongs to the second request and has the registry's wording.
TEST_F(RDAPLookup, RegistryUnreachable) {
  srv.Set("/dns.json", {200, RDAPServer::Bootstrap(R"(["com"])", "http://127.0.0.1:1")});
  auto [reg, err] = client->Lookup({}, "example.com");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("could not reach the registry: ")) << err->text();
  EXPECT_FALSE(reg);
}

TEST(RDAPBootstrap, Failures) {
  RDAPServer srv;
  srv.Set("/down.json", {500, "oops"});
  srv.Set("/junk.json", {200, "{"});
  // The first entry has an empty address list and the second has none at all; both are skipped,
  // which leaves a readable file with an empty table.
  srv.Set("/empty.json", {200, R"({"services":[[["com"],[]],[["net"]]]})"});
  struct {
    std::string url;
    std::string err;
  } cases[] = {
      {"http://127.0.0.1:1/dns.json",
       "could not reach the RDAP bootstrap at http://127.0.0.1:1/dns.json \u2014 domain "
       "monitoring needs outbound access: "},
      {srv.URL("/down.json"), "the RDAP bootstrap answered 500 Internal Server Error"},
      {srv.URL("/junk.json"), "the RDAP bootstrap was not readable: "},
      {srv.URL("/empty.json"), "the RDAP bootstrap listed no services"},
  };
  for (const auto& c : cases) {
    // Each case gets a new client, so no table from an earlier case can hide the failure.
    auto [reg, err] = NewRDAPClient(c.url)->Lookup({}, "example.com");
    ASSERT_TRUE(err) << c.url;
    EXPECT_TRUE(err->text().starts_with(c.err)) << c.url << ": " << err->text();
  }
}

// Covers the whole life of a table: loaded, expired, refused while the bootstrap fails, and loaded
// again by the same client.
TEST(RDAPBootstrap, AStaleTableIsNeverUsed) {
  RDAPServer srv;
  srv.Set("/dns.json", {200, RDAPServer::Bootstrap(R"(["com"])", srv.URL("/rdap"))});
  srv.Set("/rdap/domain/example.com", {200, kAnswer});
  auto client = NewRDAPClient(srv.URL("/dns.json"));
  ASSERT_FALSE(client->Lookup({}, "example.com").second);

  // A day later the bootstrap is down: the old table is not used, and the next lookup tries
  // the bootstrap again.
  client->SetFetchedForTest(std::chrono::system_clock::now() - 24h);
  srv.Set("/dns.json", {503, ""});
  auto [reg, err] = client->Lookup({}, "example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "the RDAP bootstrap answered 503 Service Unavailable");
  srv.Set("/dns.json", {200, RDAPServer::Bootstrap(R"(["com"])", srv.URL("/rdap"))});
  EXPECT_FALSE(client->Lookup({}, "example.com").second);
  // The three requests are the first load, the one answered 503 and the reload, which shows that
  // the failure was not remembered.
  EXPECT_EQ(srv.Hits("/dns.json"), 3);
}

}  // namespace
}  // namespace quillfern::certs
