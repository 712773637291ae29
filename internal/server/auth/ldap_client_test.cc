/*
 * Drives the LDAP client against a live directory supplied by the fixture, against addresses where
 * no connection can be made, and against a server that accepts and stays silent. The live tests
 * follow the order the client needs: dial, StartTLS if wanted, bind, search, close. Failures are
 * told apart by sentinel where the client defines one and by a fragment of the error text where it
 * does not. The silent-server test relies on short bounds, so that a wait which ignored them would
 * show as a wrong result or a hang.
 */
#include "internal/server/auth/ldap_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/server/auth/slapd_testing.h"

namespace quillfern::auth {
namespace {

using namespace std::chrono_literals;

TEST(EscapeFilterTest, EscapesWhatCouldWidenASearch) {
  // The explicit length 5 keeps the NUL inside the string, where a plain literal would end at
  // "nul". Escaping works on bytes, not characters, so the two UTF-8 bytes c3 bc give two escapes.
  // The last row pins the border: 0x7f (127) stays as it is and 0x80 (128) is the first high byte
  // escaped.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"alice", "alice"},
      {"a b=c,d", "a b=c,d"},
      {"*", "\\2a"},
      {"al*", "al\\2a"},
      {"alice)(uid=*", "alice\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"j\xc3\xbcrgen", "j\\c3\\bcrgen"},
      {"\x7f\x80\xff", "\x7f\\80\\ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.want) << c.in;
}

class LDAPClientTest : public testing::SlapdTest {
 protected:
  std::string url(bool ldaps) const {
    return ldaps ? "ldaps://127.0.0.1:" + std::to_string(slapd().ldaps_port())
                 : "ldap://127.0.0.1:" + std::to_string(slapd().ldap_port());
  }
  // The name must match the host that url() dials, because the certificate is checked against
  // server_name and not against the address.
  LDAPTLS trusted() const { return LDAPTLS{"127.0.0.1", false, slapd().pki().ca_pem}; }
};

TEST_F(LDAPClientTest, BindsAndSearchesOverEachTransport) {
  for (std::string_view mode : {"none", "starttls", "ldaps"}) {
    SCOPED_TRACE(mode);
    Result<std::unique_ptr<LDAPConn>> c = LDAPConn::Dial(url(mode == "ldaps"), trusted(), {});
    ASSERT_TRUE(c) << c.error().text();
    // The upgrade has to come before the bind, or the password would cross the connection in the
    // clear. Modes "none" and "starttls" dial the same plain port.
    if (mode == "starttls") {
      ASSERT_TRUE((*c)->StartTLS(trusted()));
    }
    Status b = (*c)->Bind("cn=service,dc=example,dc=org", "service-password");
    ASSERT_TRUE(b) << b.error().text();

    // One match stays below the size limit of 2, and asking for an attribute the entry lacks must
    // not fail the search.
    Result<std::vector<LDAPEntry>> found =
        (*c)->Search({.base_dn = "dc=example,dc=org",
                      .filter = "(uid=alice)",
                      .attributes = {"dn", "cn", "mail", "nosuchattribute"},
                      .size_limit = 2,
                      .time_limit_seconds = 15});
    ASSERT_TRUE(found) << found.error().text();
    // Fatal on purpose: front() on an empty vector is undefined.
    ASSERT_EQ(found->size(), 1u);
    const LDAPEntry& e = found->front();
    EXPECT_EQ(e.dn, "uid=alice,ou=people,dc=example,dc=org");
    EXPECT_EQ(e.First("cn"), "Alice Example");
    EXPECT_EQ(e.Values("mail"), std::vector<std::string>{"alice@example.org"});
    EXPECT_TRUE(e.Values("CN").empty()) << "attribute names compare exactly";
  }
}

TEST_F(LDAPClientTest, RefusesAServerItCannotVerify) {
  // Each row runs over both transports and must end the same way. With verification off, a wrong
  // name and an unknown authority are both accepted; with it on, either one is enough to refuse.
  const struct {
    const char* name;
    LDAPTLS tls;
    bool ok;
  } cases[] = {
      {"system roots only", {"127.0.0.1", false, ""}, false},
      {"name not on the certificate", {"wrong.example", false, slapd().pki().ca_pem}, false},
      {"verification off", {"wrong.example", true, ""}, true},
      {"a different CA", {"127.0.0.1", false, testing::MakeTestPKI().ca_pem}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<LDAPConn>> ldaps = LDAPConn::Dial(url(true), c.tls, {});
    EXPECT_EQ(ldaps.has_value(), c.ok) << (ldaps ? "" : ldaps.error().text());

    // A plain dial does no handshake, so it succeeds even with settings that cannot verify the
    // server; the refusal must come from StartTLS.
    Result<std::unique_ptr<LDAPConn>> plain = LDAPConn::Dial(url(false), c.tls, {});
    ASSERT_TRUE(plain) << plain.error().text();
    Status st = (*plain)->StartTLS(c.tls);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  }
}

TEST_F(LDAPClientTest, BindAndSearchFailures) {
  Result<std::unique_ptr<LDAPConn>> c = LDAPConn::Dial(url(false), trusted(), {});
  ASSERT_TRUE(c) << c.error().text();
  // Refers into the object owned by c. The whole test shares this one connection, so each step
  // also shows that the failure before it left the connection usable.
  LDAPConn& conn = **c;

  Status wrong = conn.Bind("uid=alice,ou=people,dc=example,dc=org", "not-her-password");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("Invalid credentials"), std::string::npos)
      << wrong.error().text();

  // Refused before anything is sent; the connection stays usable.
  Status empty = conn.Bind("uid=alice,ou=people,dc=example,dc=org", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kEmptyBindPassword));
  EXPECT_TRUE(conn.Bind("uid=alice,ou=people,dc=example,dc=org", "alice-password"));

  // Three matches against a size limit of two: the server's size-limit result is an error.
  Result<std::vector<LDAPEntry>> many = conn.Search({.base_dn = "dc=example,dc=org",
                                                     .filter = "(cn=Triplet)",
                                                     .attributes = {"cn"},
                                                     .size_limit = 2,
                                                     .time_limit_seconds = 15});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().text().find("Size limit exceeded"), std::string::npos)
      << many.error().text();

  // The unbalanced filter fails the call but not the connection, as the next search shows.
  Result<std::vector<LDAPEntry>> bad = conn.Search(
      {.base_dn = "dc=example,dc=org", .filter = "(((", .attributes = {}, .size_limit = 2});
  EXPECT_FALSE(bad);

  // No match is a success with an empty list, so callers must check for emptiness and not only for
  // an error.
  Result<std::vector<LDAPEntry>> none =
      conn.Search({.base_dn = "dc=example,dc=org", .filter = "(uid=nobody)", .attributes = {"cn"}});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  conn.Close();
  EXPECT_FALSE(conn.Bind("uid=alice,ou=people,dc=example,dc=org", "alice-password"));
}

TEST(LDAPClientDialTest, RefusedAndMalformedAddresses) {
  // Depends on nothing listening on the free port by the time the dial runs.
  Result<std::unique_ptr<LDAPConn>> refused =
      LDAPConn::Dial("ldap://127.0.0.1:" + std::to_string(testing::FreePort()), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos)
      << refused.error().text();

  // In turn: a scheme the client does not speak, a missing host, and no scheme at all.
  for (const char* url : {"http://127.0.0.1:389", "ldap://", "not a url"}) {
    EXPECT_FALSE(LDAPConn::Dial(url, {}, {})) << url;
  }
}

// A server that accepts and never answers: every exchange ends by its time-out, the caller's
// deadline or a stop request, whichever comes first.
TEST(LDAPClientSilenceTest, NoExchangeOutlivesItsBounds) {
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before the connections, so it is destroyed after them. SIGPIPE is ignored because
  // writing to a socket that has been cut would otherwise kill the test process.
  testing::SilentServer silent;
  const std::string plain = "ldap://127.0.0.1:" + std::to_string(silent.port());
  const std::string tls = "ldaps://127.0.0.1:" + std::to_string(silent.port());
  const LDAPTLS any{"127.0.0.1", true, ""};

  // The request time-out.
  LDAPDialOptions quick;
  // Only the request time-out shrinks. The plain dial still succeeds, since the server accepts the
  // connection and no request has been sent yet.
  quick.request_timeout = 200ms;
  Result<std::unique_ptr<LDAPConn>> c = LDAPConn::Dial(plain, any, quick);
  ASSERT_TRUE(c) << c.error().text();
  Status b = (*c)->Bind("cn=service,dc=example,dc=org", "service-password");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(kDirectoryTimedOut)) << b.error().text();
  EXPECT_FALSE((*c)->StartTLS(any));

  // For ldaps the handshake is part of Dial, so the same silence now fails the dial itself.
  Result<std::unique_ptr<LDAPConn>> hs = LDAPConn::Dial(tls, any, quick);
  ASSERT_FALSE(hs);
  EXPECT_TRUE(hs.error().Is(kDirectoryTimedOut)) << hs.error().text();

  // A fresh connection, because the first one has already timed out.
  Result<std::unique_ptr<LDAPConn>> st = LDAPConn::Dial(plain, any, quick);
  ASSERT_TRUE(st);
  Status up = (*st)->StartTLS(any);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(kDirectoryTimedOut)) << up.error().text();

  // The caller's deadline, well before the request time-out.
  LDAPDialOptions bounded;
  bounded.deadline = Deadline::After(300ms);
  Result<std::unique_ptr<LDAPConn>> d = LDAPConn::Dial(tls, any, bounded);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kDirectoryTimedOut)) << d.error().text();
  // The deadline and the request time-out share one sentinel, so only the text shows which of them
  // ended the exchange.
  EXPECT_NE(d.error().text().find("ran out"), std::string::npos) << d.error().text();

  // A stop request.
  std::stop_source stop;
  LDAPDialOptions stoppable;
  stoppable.deadline.stop = stop.get_token();
  // Declared after stop, so it is joined before the source it captures by reference goes away,
  // even when an assertion returns early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // No deadline is set and the request time-out is the default 15 seconds, so the stop at about
  // 100 ms comes first.
  Result<std::unique_ptr<LDAPConn>> s = LDAPConn::Dial(tls, any, stoppable);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kDirectoryCancelled)) << s.error().text();
}

}  // namespace
}  // namespace quillfern::auth
