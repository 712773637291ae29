/*
 * Exercises directory sign-in at two levels: Probe, which reports each step it took, and
 * DirectoryProvider, which answers with an Identity or a refusal. Most tests talk to the slapd
 * that the SlapdTest fixture supplies, changing a working configuration in one or two places to
 * steer the outcome. The time-out and cancellation tests use a server that accepts connections and
 * stays silent, so the deadline and the stop request are what end the attempt. Lockout timing in
 * the fixture-built providers runs on a fake clock, so a back-off ends when a test advances it.
 */
#include "internal/server/auth/directory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/auth/slapd_testing.h"

namespace quillfern::auth {
namespace {

using namespace std::chrono_literals;

// These names are compared byte for byte with the DNs that come back, so their case and spacing
// must match what the directory returns.
constexpr std::string_view kAlice = "uid=alice,ou=people,dc=example,dc=org";
constexpr std::string_view kOps = "cn=ops,ou=groups,dc=example,dc=org";
constexpr std::string_view kAdmins = "cn=admins,ou=groups,dc=example,dc=org";

// Two rules whose order matters. Carol belongs to both groups and her ops group is listed first,
// yet she maps to admin, because the rule with ord 0 is tried ahead of ord 1. The second pattern
// is capitalised on purpose: it has to match "cn=ops,..." regardless of case and still be quoted
// as written in messages.
MappingPolicy rules() {
  MappingPolicy p;
  p.rules = {{.pattern = "cn=admins,*", .role = "admin", .ord = 0},
             {.pattern = "CN=Ops,*", .role = "editor", .ord = 1}};
  return p;
}

// Keeps the steps in the order they were recorded, so one comparison checks their names, number
// and sequence.
std::vector<std::string> stepNames(const ProbeResult& r) {
  std::vector<std::string> out;
  for (const ProbeStep& s : r.steps) out.push_back(s.name);
  return out;
}

// Text for assertion messages. FirstFailure returns a pointer into r.steps, or null when no step
// failed, so the name and error are copied out here and the success case gives "".
std::string failure(const ProbeResult& r) {
  const ProbeStep* f = r.FirstFailure();
  return f == nullptr ? "" : f->name + ": " + f->error;
}

TEST(DirectoryAddressTest, IPv6InBrackets) {
  DirectoryConfig c;
  c.host = " dc1.example.org ";
  c.port = 636;
  // The spaces around the configured host are trimmed before the port is joined on.
  EXPECT_EQ(directoryAddress(c), "dc1.example.org:636");
  c.host = "::1";
  // Without the brackets the port could not be told from the address's own colons: "::1" and 636
  // become "[::1]:636".
  EXPECT_EQ(directoryAddress(c), "[::1]:636");
}

// Nothing listens on the free port, so the probe ends at its first step. The step's detail shows
// the host as configured, "::1:port", while its error carries the bracketed form that was dialled.
TEST(DirectoryAddressTest, IPv6ConnectDetailHasNoBrackets) {
  DirectoryConfig c = Preset("openldap");
  c.host = "::1";
  c.port = testing::FreePort();
  c.tls_mode = "none";
  c.base_dn = "dc=example,dc=org";
  ProbeResult r = Probe(Deadline::After(10s), {}, c, {"alice", "pw"});
  // Fatal, because the lines below index the first step.
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].detail, fmt::format("::1:{} over none", c.port));
  EXPECT_NE(r.steps[0].error.find(fmt::format("[::1]:{}", c.port)), std::string::npos)
      << r.steps[0].error;
}

TEST(DirectoryTLSTest, Settings) {
  DirectoryConfig c;
  c.host = " ldap.example.org ";
  Result<LDAPTLS> t = directoryTLS(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->server_name, "ldap.example.org");
  EXPECT_FALSE(t->insecure_skip_verify);
  // An empty ca_pem is meaningful: LDAPConn then uses the system's root certificates file if it
  // exists, instead of writing a temporary CA file.
  EXPECT_EQ(t->ca_pem, "");
  c.ca_cert = "nonsense";
  EXPECT_EQ(directoryTLS(c).error().text(), "that CA certificate is not readable PEM");
  // A default configuration has no host, and that is reported by its own message, not as a failed
  // connection or a time-out.
  EXPECT_EQ(dial(Deadline::After(1s), DirectoryConfig{}, {}).error().text(),
            "no host is configured");
}

// Spellings that differ in case or outer spaces must give one key, or each would get its own
// allowance of failures. The folding goes beyond ASCII: "Ü" becomes "ü".
TEST(LockKeyTest, TrimmedAndLowerCased) {
  EXPECT_EQ(LockKey("  Alice "), "ldap:alice");
  EXPECT_EQ(LockKey("ALICE"), LockKey("alice"));
  EXPECT_EQ(LockKey("JÜRGEN"), "ldap:jürgen");
}

class ProbeTest : public testing::SlapdTest {};

TEST_F(ProbeTest, SignsInAndMapsOverEachTransport) {
  for (std::string_view mode : {"none", "starttls", "ldaps"}) {
    SCOPED_TRACE(mode);
    DirectoryConfig c = slapd().Config(mode);
    ProbeResult r = Probe(Deadline::After(20s), rules(), c, {"alice", "alice-password"});
    ASSERT_TRUE(r.ok) << failure(r);
    // The full sequence of a successful probe. Later checks index into it, so a step that is
    // added, dropped or moved shifts those positions.
    EXPECT_EQ(stepNames(r),
              (std::vector<std::string>{"Connect", "Bind as the service account", "Find the user",
                                        "Sign in as that user", "Read groups", "Map to a role"}));
    EXPECT_EQ(r.steps[0].detail, fmt::format("127.0.0.1:{} over {}", c.port, mode));
    EXPECT_EQ(r.steps[1].detail, "cn=service,dc=example,dc=org");
    EXPECT_EQ(r.steps[2].detail, fmt::format("resolved to {}", kAlice));
    EXPECT_EQ(r.steps[3].detail, kAlice);
    EXPECT_EQ(r.steps[4].detail, "1 found");
    // The last step's detail is the role, a dash and the same text that matched_rule holds on its
    // own. The pattern appears as the rule spells it, not as the group does.
    EXPECT_EQ(r.steps[5].detail, "editor \u2014 matched \"CN=Ops,*\"");
    EXPECT_EQ(r.dn, kAlice);
    EXPECT_EQ(r.display_name, "Alice Example");
    EXPECT_EQ(r.email, "alice@example.org");
    EXPECT_EQ(r.groups, std::vector<std::string>{std::string(kOps)});
    EXPECT_EQ(r.role, "editor");
    EXPECT_EQ(r.matched_rule, "matched \"CN=Ops,*\"");
  }
}

// Each row breaks one thing and names the step that must stop the probe. Names are escaped before
// they enter the filter: "alice)(uid=*" becomes "alice\29\28uid=\2a", so it stays one value and
// matches nobody. Two matching entries come back and are counted, while three run into the
// search's size limit, hence the different errors. A service DN with an empty password is refused
// because LDAP servers may treat such a bind as anonymous and report success.
TEST_F(ProbeTest, FailingSteps) {
  const struct {
    const char* name;
    void (*change)(DirectoryConfig&);
    Credentials user;
    const char* failed_step;
    const char* error_has;  // part of the failed step's error
    const char* detail;     // the failed step's detail, when checked
  } cases[] = {
      {"wrong user password",
       [](DirectoryConfig&) {},
       {"alice", "wrong"},
       "Sign in as that user",
       "Invalid credentials",
       "uid=alice,ou=people,dc=example,dc=org"},
      {"wrong service password",
       [](DirectoryConfig& c) { c.bind_password = "wrong"; },
       {"alice", "alice-password"},
       "Bind as the service account",
       "Invalid credentials",
       nullptr},
      {"bind DN without a password",
       [](DirectoryConfig& c) { c.bind_password = ""; },
       {"alice", "alice-password"},
       "Bind as the service account",
       kEmptyBindPassword.text.data(),
       nullptr},
      {"no such user",
       [](DirectoryConfig&) {},
       {"nobody", "x"},
       "Find the user",
       "no entry matched (&(objectClass=inetOrgPerson)(uid=nobody)) under dc=example,dc=org",
       "(&(objectClass=inetOrgPerson)(uid=nobody)) under dc=example,dc=org"},
      // An asterisk would otherwise match alice.
      {"wildcard in the name",
       [](DirectoryConfig&) {},
       {"al*", "alice-password"},
       "Find the user",
       "no entry matched (&(objectClass=inetOrgPerson)(uid=al\\2a)) under dc=example,dc=org",
       nullptr},
      {"filter injection",
       [](DirectoryConfig&) {},
       {"alice)(uid=*", "alice-password"},
       "Find the user",
       "(uid=alice\\29\\28uid=\\2a)",
       nullptr},
      {"two entries",
       [](DirectoryConfig& c) { c.user_filter = "(cn=%s)"; },
       {"Twin", "x"},
       "Find the user",
       "2 entries matched (cn=Twin); the filter is not specific enough",
       nullptr},
      {"three entries",
       [](DirectoryConfig& c) { c.user_filter = "(cn=%s)"; },
       {"Triplet", "x"},
       "Find the user",
       "Size limit exceeded",
       nullptr},
      {"group search fails, no listed groups",
       [](DirectoryConfig& c) { c.group_filter = "((("; },
       {"alice", "alice-password"},
       "Read groups",
       "search",
       nullptr},
      {"refused connection",
       [](DirectoryConfig& c) { c.port = testing::FreePort(); },
       {"alice", "alice-password"},
       "Connect",
       "connection refused",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one row's change cannot leak into the next.
    DirectoryConfig cfg = slapd().Config("starttls");
    c.change(cfg);
    ProbeResult r = Probe(Deadline::After(20s), rules(), cfg, c.user);
    EXPECT_FALSE(r.ok);
    const ProbeStep* f = r.FirstFailure();
    // Fatal, because the pointer is dereferenced below.
    ASSERT_NE(f, nullptr);
    // Compares addresses, not contents: the failed step must itself be the last element, so
    // nothing was recorded after it.
    EXPECT_EQ(f, &r.steps.back()) << "the first failed step ends the probe";
    EXPECT_EQ(f->name, c.failed_step) << failure(r);
    EXPECT_NE(f->error.find(c.error_has), std::string::npos) << f->error;
    if (c.detail != nullptr) {
      EXPECT_EQ(f->detail, c.detail);
    }
  }
}

// An administrator can test look-up and mapping without knowing the user's password. The sign-in
// step is still recorded, as ok with a "skipped" detail, which keeps the later steps at their
// usual positions. DirectoryProvider, by contrast, refuses an empty password.
TEST_F(ProbeTest, EmptyPasswordSkipsTheUserBindAndStillMaps) {
  ProbeResult r = Probe(Deadline::After(20s), rules(), slapd().Config("ldaps"), {"carol", ""});
  ASSERT_TRUE(r.ok) << failure(r);
  EXPECT_EQ(r.steps[3].name, "Sign in as that user");
  EXPECT_TRUE(r.steps[3].ok);
  EXPECT_EQ(r.steps[3].detail, "skipped \u2014 no password given");
  EXPECT_EQ(r.role, "admin");
  EXPECT_EQ(r.groups, (std::vector<std::string>{std::string(kOps), std::string(kAdmins)}));
}

// With no bind DN the service step stays in the list and reads "anonymous". The name is UTF-8, and
// EscapeFilter writes each byte above 127 as a backslash and two hex digits, so "ü" (c3 bc) goes
// into the filter as "\c3\bc"; the DN comes back with the raw bytes.
TEST_F(ProbeTest, AnonymousSearchAndEscapedNonASCIIName) {
  DirectoryConfig c = slapd().Config("none");
  c.bind_dn = "";
  c.bind_password = "";
  ProbeResult r = Probe(Deadline::After(20s), rules(), c, {"j\xc3\xbcrgen", "jurgen-password"});
  ASSERT_TRUE(r.ok) << failure(r);
  EXPECT_EQ(r.steps[1].detail, "anonymous");
  EXPECT_EQ(r.dn, "uid=j\xc3\xbcrgen,ou=people,dc=example,dc=org");
  EXPECT_EQ(r.role, "editor");
}

TEST_F(ProbeTest, GroupsFromTheEntryAttribute) {
  DirectoryConfig c = slapd().Config("none");
  // Groups now come from an attribute of the user's own entry, as plain names instead of DNs, so
  // the rule's pattern is a plain name too. It is lower case and still matches "Sales".
  c.attr_groups = "departmentNumber";
  c.group_filter = "";
  MappingPolicy p;
  p.rules = {{.pattern = "sales", .role = "operator"}};
  ProbeResult r = Probe(Deadline::After(20s), p, c, {"erin", "erin-password"});
  ASSERT_TRUE(r.ok) << failure(r);
  // "Ops" and " ops " are one group, in the form first met.
  EXPECT_EQ(r.groups, (std::vector<std::string>{"Ops", "Sales"}));
  EXPECT_EQ(r.role, "operator");

  // A failed group search is dropped when the entry listed groups.
  c.group_filter = "(((";
  // The same filter ends alice's probe in FailingSteps, where her entry supplied no groups to fall
  // back on.
  r = Probe(Deadline::After(20s), p, c, {"erin", "erin-password"});
  ASSERT_TRUE(r.ok) << failure(r);
  EXPECT_EQ(r.groups, (std::vector<std::string>{"Ops", "Sales"}));
}

// Bob has no groups, so the policy alone decides. With require_group the mapping step fails after
// a correct password, and role_error keeps the typed reason beside the readable text. Without it
// the default role applies and matched_rule says so.
TEST_F(ProbeTest, RefusedMapping) {
  MappingPolicy p = rules();
  p.require_group = true;
  ProbeResult r = Probe(Deadline::After(20s), p, slapd().Config("none"), {"bob", "bob-password"});
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.steps.back().name, "Map to a role");
  EXPECT_EQ(r.steps.back().detail, "");
  EXPECT_EQ(r.steps.back().error,
            "bob is in no groups that this directory returned, and every user must match a group "
            "rule");
  ASSERT_TRUE(r.role_error);
  EXPECT_TRUE(r.role_error->Is(kNoGroupMatch));
  EXPECT_EQ(r.role, "");

  p.require_group = false;
  p.default_role = "operator";
  r = Probe(Deadline::After(20s), p, slapd().Config("none"), {"bob", "bob-password"});
  ASSERT_TRUE(r.ok) << failure(r);
  EXPECT_EQ(r.role, "operator");
  EXPECT_EQ(r.matched_rule, "no rule matched \u2014 using the default role");
}

// Builds providers whose settings come from a callback, as the provider expects. The callback
// holds its own copies of the configuration and policy, so editing a test's variables afterwards
// has no effect. It also captures the fixture, and the lockout runs on the fixture's clock, so a
// provider must not outlive the test object.
class DirectoryProviderTest : public testing::SlapdTest {
 protected:
  DirectoryProvider provider(const MappingPolicy& policy, DirectoryOptions opts = {}) {
    DirectoryConfig c = slapd().Config("starttls");
    return provider(c, policy, std::move(opts));
  }
  DirectoryProvider provider(const DirectoryConfig& c, const MappingPolicy& policy,
                             DirectoryOptions opts = {}) {
    return DirectoryProvider(
        [this, c, policy]() -> Result<DirectorySnapshot> {
          ++reads_;
          return DirectorySnapshot{c, policy};
        },
        std::make_unique<Lockout>(clock_), std::move(opts));
  }
  FakeClock clock_;  // the lockouts' clock, so back-offs never depend on how fast the test runs
  int reads_ = 0;
};

// The padded, capitalised "  Alice " signs in like "alice". Bob matches no rule, and since rules()
// sets neither require_group nor a default role, he ends up as viewer.
TEST_F(DirectoryProviderTest, MapsGroupsToRoles) {
  DirectoryProvider p = provider(rules());
  EXPECT_EQ(p.Name(), "ldap");
  const struct {
    const char* name;
    const char* password;
    const char* role;
  } cases[] = {{"carol", "carol-password", "admin"},
               {"  Alice ", "alice-password", "editor"},
               {"bob", "bob-password", "viewer"}};
  for (const auto& c : cases) {
    Result<Identity> id = p.Authenticate({c.name, c.password});
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    EXPECT_EQ(id->role, c.role) << c.name;
    EXPECT_EQ(id->provider, "ldap");
  }
  Result<Identity> alice = p.Authenticate({"alice", "alice-password"});
  ASSERT_TRUE(alice);
  // The subject is the entry's DN, not the name as typed, which is what local sign-in uses.
  EXPECT_EQ(alice->subject, kAlice);
  EXPECT_EQ(alice->display_name, "Alice Example");
  EXPECT_EQ(alice->email, "alice@example.org");
  EXPECT_EQ(alice->groups, std::vector<std::string>{std::string(kOps)});
}

// Eight threads make three attempts each on one shared provider, 24 in total. The parity of t + i
// alternates the users: thread 0 tries carol, alice, carol and thread 1 the reverse. Checking the
// role as well as success would expose one attempt receiving another's identity.
TEST_F(DirectoryProviderTest, ConcurrentAttempts) {
  DirectoryConfig c = slapd().Config("ldaps");
  DirectoryProvider p = provider(c, rules());
  std::atomic<int> passed{0};
  {
    // The enclosing block makes the jthreads join at its end, before the count is read.
    std::vector<std::jthread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          const bool carol = (t + i) % 2 == 0;
          Result<Identity> id = carol ? p.Authenticate({"carol", "carol-password"})
                                      : p.Authenticate({"alice", "alice-password"});
          if (id && id->role == (carol ? "admin" : "editor")) ++passed;
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), 24);
}

// Each spelling fails three times, so separate counts would stay within the five free failures.
// Together they reach six, and the sixth starts the back-off while still being answered as invalid
// credentials.
TEST_F(DirectoryProviderTest, WrongPasswordFailsAndCounts) {
  DirectoryProvider p = provider(rules());
  // Five free failures, then a back-off; the differently written name shares the entry.
  for (int i = 0; i < 6; ++i) {
    Result<Identity> id = p.Authenticate({i % 2 == 0 ? "alice" : " ALICE ", "wrong"});
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Is(kInvalidCredentials)) << id.error().text();
  }
  EXPECT_TRUE(p.lockout().Blocked("ldap:alice"));
  // Even the right password is turned away during the back-off, without asking the directory.
  Result<Identity> blocked = p.Authenticate({"alice", "alice-password"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(kTooManyAttempts));

  // Moving the fake clock one second ends this first back-off without a real wait.
  clock_.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(p.Authenticate({"alice", "alice-password"}));
  EXPECT_EQ(p.lockout().SizeForTest(), 0u) << "a successful sign-in clears the name's count";
}

// Bob's password is right, yet the refusal is recorded against his name. Carol's sign-in
// afterwards shows that the count is kept per name.
TEST_F(DirectoryProviderTest, UserOutsideEveryMappedGroupIsRefused) {
  MappingPolicy policy = rules();
  policy.require_group = true;
  DirectoryProvider p = provider(policy);
  Result<Identity> bob = p.Authenticate({"bob", "bob-password"});
  ASSERT_FALSE(bob);
  EXPECT_TRUE(bob.error().Is(kNoGroupMatch)) << bob.error().text();
  EXPECT_EQ(p.lockout().SizeForTest(), 1u) << "a refused mapping counts against the name";
  EXPECT_TRUE(p.Authenticate({"carol", "carol-password"}));
}

// The silent server stands where the directory would be, so any dial would leave a connection to
// take. The attempt is refused before that point but still counts as a failure for the name.
TEST_F(DirectoryProviderTest, EmptyPasswordNeverReachesTheDirectory) {
  testing::SilentServer silent;
  DirectoryConfig c = slapd().Config("none");
  c.port = silent.port();
  DirectoryProvider p = provider(c, rules());
  Result<Identity> id = p.Authenticate({"alice", ""});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kInvalidCredentials));
  EXPECT_FALSE(silent.TakeConnection()) << "no connection was opened";
  EXPECT_EQ(p.lockout().SizeForTest(), 1u);
}

TEST_F(DirectoryProviderTest, OffOrUnreadableSettings) {
  DirectoryConfig off = slapd().Config("none");
  off.enabled = false;
  // The directory itself is reachable here; the enabled flag alone causes the refusal, with its
  // own sentinel instead of invalid credentials.
  Result<Identity> id = provider(off, rules()).Authenticate({"alice", "alice-password"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kNoDirectory));

  // A failure to read the settings passes through with its text unchanged, so a storage fault does
  // not look like a wrong password.
  DirectoryProvider broken([]() -> Result<DirectorySnapshot> { return Fail("disk I/O error"); });
  id = broken.Authenticate({"alice", "alice-password"});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "disk I/O error");
}

// A directory that accepts connections and never answers: the attempt gives the generic refusal
// within its budget, over each transport, and the probe names the step and the time-out.
TEST(DirectorySilenceTest, GivesUpWithinTheBudget) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write to a socket that the watchdog has already shut down returns an
  // error instead of ending the test process.
  testing::SilentServer silent;
  for (std::string_view mode : {"none", "starttls", "ldaps"}) {
    SCOPED_TRACE(mode);
    DirectoryConfig c = Preset("openldap");
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = silent.port();
    c.tls_mode = std::string(mode);
    c.insecure_skip_verify = true;
    c.bind_dn = "cn=service,dc=example,dc=org";
    c.bind_password = "service-password";
    c.base_dn = "dc=example,dc=org";

    DirectoryOptions opts;
    opts.budget = 500ms;  // the request time-out stays at its 15 seconds
    DirectoryProvider p(
        [c]() -> Result<DirectorySnapshot> {
          return DirectorySnapshot{c, {}};
        },
        nullptr, opts);
    const auto start = std::chrono::steady_clock::now();
    Result<Identity> id = p.Authenticate({"alice", "alice-password"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(id);
    // The user sees the generic refusal even though the cause is a time-out; the probe below is
    // where the cause shows.
    EXPECT_TRUE(id.error().Is(kInvalidCredentials)) << id.error().text();
    EXPECT_LT(took, 10s) << "bounded by the budget, not by the 15-second request time-out";

    // The 500 ms deadline falls before the request time-out, so requestEnd returns the deadline
    // and the error speaks of the time allowed for the attempt, not of a single unanswered
    // request.
    ProbeResult r = Probe(Deadline::After(500ms), {}, c, {"alice", "alice-password"});
    ASSERT_FALSE(r.ok);
    // The TCP connection succeeds in each mode. Without TLS the bind is the first thing that needs
    // an answer; StartTLS and LDAPS already need one for the handshake or its request, which
    // belong to the Connect step.
    EXPECT_EQ(r.FirstFailure()->name, mode == "none" ? "Bind as the service account" : "Connect");
    EXPECT_NE(r.FirstFailure()->error.find("the time allowed for this attempt ran out"),
              std::string::npos)
        << r.FirstFailure()->error;
    // Takes the connections this mode left behind, so the next one starts with an empty queue.
    while (silent.TakeConnection()) {
    }
  }
}

// The stop request arrives while the TLS handshake waits for a silent server. The watchdog then
// shuts the socket down, which unblocks libldap, and records the cut as a cancellation, so the
// error says "cancelled" well before the 20-second deadline.
TEST(DirectorySilenceTest, StopRequestEndsTheAttempt) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::SilentServer silent;
  DirectoryConfig c = Preset("openldap");
  c.host = "127.0.0.1";
  c.port = silent.port();
  c.tls_mode = "ldaps";
  c.insecure_skip_verify = true;
  c.base_dn = "dc=example,dc=org";
  // Declared before the thread that refers to it, so the thread is joined before the source is
  // destroyed.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  ProbeResult r = Probe(Deadline::After(20s, stop.get_token()), {}, c, {"alice", "x"});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.FirstFailure()->name, "Connect");
  EXPECT_NE(r.FirstFailure()->error.find("cancelled"), std::string::npos)
      << r.FirstFailure()->error;
}

}  // namespace
}  // namespace quillfern::auth
