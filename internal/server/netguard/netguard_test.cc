/*
 * Pins the address guard from plain text up to real connections: which addresses are refused and
 * in which words, how address and host:port text is read, what the connection hook answers, and
 * how the dialer applies that hook after name resolution. The table tests pass literals straight
 * to the parsing and judging functions. The dialer tests connect to loopback sockets opened by
 * Listener and swap the system resolver for a fixed one whenever they dial a name, so no case
 * depends on outside DNS. Error texts are compared in full or by their beginning, so rewording a
 * message in the guard breaks these tests.
 */
#include "internal/server/netguard/netguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillfern::netguard {
namespace {

// BlockedReason has to return this text character for character, for link-local multicast as well
// as for the two ranges it names.
constexpr std::string_view kLinkLocal =
    "link-local addresses are not monitored: 169.254.0.0/16 and fe80::/10 carry cloud instance "
    "metadata, which hands out this machine's own credentials";
constexpr std::string_view kMetadata =
    "this is the cloud instance metadata service, which hands out this machine's own credentials";

TEST(BlockedReasonTest, Table) {
  struct {
    const char* ip;
    std::string_view want;
  } cases[] = {
      {"169.254.169.254", kLinkLocal},
      {"169.254.0.1", kLinkLocal},
      {"::ffff:169.254.169.254", kLinkLocal},
      {"fe80::1", kLinkLocal},
      {"febf:ffff::1", kLinkLocal},
      {"224.0.0.251", kLinkLocal},
      {"ff02::fb", kLinkLocal},
      {"ff12::1", kLinkLocal},
      {"fd00:ec2::254", kMetadata},
      {"127.0.0.1", ""},
      {"10.0.0.1", ""},
      {"192.168.1.1", ""},
      {"::1", ""},
      {"fd00:ec2::253", ""},
      {"fec0::1", ""},
      {"169.253.255.255", ""},
      {"224.0.1.1", ""},
      {"ff05::2", ""},
      {"::169.254.169.254", ""},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::Parse(c.ip);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(BlockedReason(*ip), c.want) << c.ip;
  }
}

TEST(IPAddressTest, ParseAndText) {
  EXPECT_FALSE(IPAddress::Parse(""));
  EXPECT_FALSE(IPAddress::Parse("fe80::1%eth0"));
  EXPECT_FALSE(IPAddress::Parse("010.0.0.1"));
  EXPECT_FALSE(IPAddress::Parse("1.2.3"));
  EXPECT_FALSE(IPAddress::Parse("example.com"));
  EXPECT_EQ(IPAddress::Parse("::ffff:169.254.169.254")->String(), "169.254.169.254");
  // Equality compares the 16 stored bytes, so this holds only because both spellings are kept in
  // the IPv4-mapped form.
  EXPECT_EQ(IPAddress::Parse("::ffff:169.254.169.254"), IPAddress::Parse("169.254.169.254"));
  // The text comes out in canonical form: lower case, with the written-out zero group folded into
  // "::".
  EXPECT_EQ(IPAddress::Parse("FD00:EC2:0::254")->String(), "fd00:ec2::254");
  EXPECT_TRUE(IPAddress::Parse("10.1.2.3")->Is4());
  EXPECT_FALSE(IPAddress::Parse("::1")->Is4());
}

// A null err marks a row that must split; failing rows leave host and port null. An empty host or
// port still splits, and a zone suffix passes here although IPAddress::Parse rejects it later.
// After "]" a colon must follow at once, so "[::1]x:80" lacks a port, while "[::1]:80:90" has one
// colon too many.
TEST(SplitHostPortTest, Table) {
  struct {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"10.0.0.1:80", "10.0.0.1", "80", nullptr},
      {"[fe80::1]:443", "fe80::1", "443", nullptr},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", nullptr},
      {"example.com:", "example.com", "", nullptr},
      {":80", "", "80", nullptr},
      {"169.254.169.254", nullptr, nullptr, "address 169.254.169.254: missing port in address"},
      {"fe80::1", nullptr, nullptr, "address fe80::1: too many colons in address"},
      {"[fe80::1]", nullptr, nullptr, "address [fe80::1]: missing port in address"},
      {"[fe80::1:80", nullptr, nullptr, "address [fe80::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().text(), c.err);
    } else {
      // GoogleTest evaluates the streamed values only when the assertion fails, so error() is not
      // called on a result that holds a value.
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  // Without the brackets the joined text would be "::1:80", which SplitHostPort could not take
  // apart again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

// A host that is not an IP address is refused and marked kBlocked, so a name or a zoned address
// that reaches the hook does not slip past the judgement. A missing port is only a splitting error
// and carries no mark.
TEST(RefuseBlockedTest, Hook) {
  struct {
    const char* address;
    const char* err;  // nullptr: allowed
    bool blocked;     // marked kBlocked
  } cases[] = {
      {"127.0.0.1:8080", nullptr, false},
      {"[::1]:443", nullptr, false},
      {"10.0.0.1:80", nullptr, false},
      {"[fd00:ec2::253]:80", nullptr, false},
      {"169.254.169.254:80",
       "refused to connect to 169.254.169.254: link-local addresses are not monitored: "
       "169.254.0.0/16 and fe80::/10 carry cloud instance metadata, which hands out this "
       "machine's own credentials",
       true},
      {"[::ffff:169.254.169.254]:80", "refused to connect to 169.254.169.254: link-local", true},
      {"[fe80::1]:80", "refused to connect to fe80::1: link-local", true},
      {"224.0.0.251:5353", "refused to connect to 224.0.0.251: link-local", true},
      {"[fd00:ec2::254]:80",
       "refused to connect to fd00:ec2::254: this is the cloud instance metadata service, which "
       "hands out this machine's own credentials",
       true},
      {"[fe80::1%eth0]:80", "could not read the address being dialled: \"[fe80::1%eth0]:80\"",
       true},
      {"example.com:80", "could not read the address being dialled: \"example.com:80\"", true},
      {"169.254.169.254", "address 169.254.169.254: missing port in address", false},
  };
  for (const auto& c : cases) {
    Status st = RefuseBlocked("tcp", c.address);
    if (!c.err) {
      EXPECT_TRUE(st) << c.address << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.address;
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test
    // and a row may give just the start of the message.
    EXPECT_EQ(st.error().text().rfind(c.err, 0), 0u) << c.address << ": " << st.error().text();
    EXPECT_EQ(st.error().Is(kBlocked), c.blocked) << c.address;
  }
}

TEST(RefuseBlockedTest, Sockaddr) {
  // Goes through ToSockaddr, so the family and length it fills in are exercised along with the
  // judgement.
  auto check = [](const char* ip) {
    socklen_t len;
    sockaddr_storage ss = IPAddress::Parse(ip)->ToSockaddr(80, &len);
    return RefuseBlockedSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  };
  EXPECT_TRUE(check("127.0.0.1"));
  EXPECT_TRUE(check("::1"));
  EXPECT_FALSE(check("169.254.169.254"));
  EXPECT_FALSE(check("fd00:ec2::254"));

  // A mapped address arriving as an AF_INET6 socket address is judged as IPv4.
  sockaddr_in6 mapped{};
  // Filled in by hand because ToSockaddr would turn a mapped address into an AF_INET one, and the
  // AF_INET6 path would go untested.
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.169.254", &mapped.sin6_addr), 1);
  Status st = RefuseBlockedSockaddr(reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("refused to connect to 169.254.169.254: ", 0), 0u);

  sockaddr unix_addr{};
  // A family the guard cannot read is refused, not let through.
  unix_addr.sa_family = AF_UNIX;
  st = RefuseBlockedSockaddr(&unix_addr, sizeof unix_addr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kBlocked));
}

// A listening socket on 127.0.0.1 port 0.
class Listener {
 public:
  Listener() {
    fd_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname reads it
    // back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept: the kernel completes handshakes into this backlog, so Dial
    // succeeds without a server thread.
    EXPECT_EQ(::listen(fd_.fd(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  Socket fd_;
  uint16_t port_ = 0;
};

// A resolver that maps every name to fixed addresses and records the names asked for.
DialerOptions resolvingTo(std::vector<const char*> ips) {
  DialerOptions opts;
  // The resolver keeps bare pointers, so the texts must outlive the options; string literals do.
  opts.resolve = [ips = std::move(ips)](std::string_view) -> Result<std::vector<IPAddress>> {
    std::vector<IPAddress> out;
    out.reserve(ips.size());
    for (const char* ip : ips) out.push_back(*IPAddress::Parse(ip));
    return out;
  };
  return opts;
}

TEST(DialerTest, ConnectsToLoopbackWithKeepAlive) {
  Listener l;
  Dialer d;
  auto conn = d.Dial("tcp", "127.0.0.1:" + l.port_text());
  ASSERT_TRUE(conn) << conn.error().text();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(conn->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  // getsockopt overwrites len with the size it wrote, so it is set again before the second call.
  len = sizeof idle;
  getsockopt(conn->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  // The 30 seconds come from the default of DialerOptions::keep_alive.
  EXPECT_EQ(idle, 30);
}

TEST(DialerTest, GuardJudgesResolvedAddresses) {
  Listener l;
  // The name resolves to the metadata address only: refused before any packet is sent.
  Dialer blocked(resolvingTo({"169.254.169.254"}));
  auto conn = blocked.Dial("tcp", "metadata.test:80");
  ASSERT_FALSE(conn);
  // The kBlocked mark has to survive the "dial tcp ..." text that the dialer puts in front.
  EXPECT_TRUE(conn.error().Is(kBlocked));
  EXPECT_EQ(conn.error().text().rfind("dial tcp 169.254.169.254:80: refused to connect to "
                                      "169.254.169.254: link-local",
                                      0),
            0u)
      << conn.error().text();

  // A blocked address among others is skipped; the loopback one connects.
  Dialer mixed(resolvingTo({"169.254.169.254", "127.0.0.1"}));
  // The blocked address comes first in the resolver's order, so success shows that a refusal moves
  // on to the next address instead of ending the dial.
  auto ok = mixed.Dial("tcp", "service.test:" + l.port_text());
  EXPECT_TRUE(ok) << ok.error().text();

  // A literal address never goes to the resolver and is judged the same way.
  Dialer plain;
  auto literal = plain.Dial("tcp", "[fe80::1]:80");
  ASSERT_FALSE(literal);
  EXPECT_TRUE(literal.error().Is(kBlocked));
}

TEST(DialerTest, Failures) {
  Listener l;
  Dialer d;
  // The tcp6 row has no IPv6 address to use, and its text stops before the port because that
  // differs on each run. 99999 is above the highest port, 65535.
  struct {
    const char* network;
    std::string address;
    const char* err;
  } cases[] = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
      {"tcp6", "127.0.0.1:" + l.port_text(), "dial tcp6: address 127.0.0.1:",
       /* no suitable address found */},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"tcp", "127.0.0.1:nosuchservice", "dial tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto conn = d.Dial(c.network, c.address);
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().text().rfind(c.err, 0), 0u) << conn.error().text();
  }

  // A closed loopback port: the connection error names the address.
  uint16_t closed;
  {
    // Leaving this scope closes the socket, so the port was free a moment ago and now has no
    // listener to answer on it.
    Listener gone;
    closed = gone.port();
  }
  auto refused = d.Dial("tcp4", "127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "dial tcp4 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  // A stop already requested ends the dial before it starts.
  std::stop_source src;
  src.request_stop();
  // The listener is up and would accept, so only the stop request can make this dial fail.
  auto stopped = d.Dial("tcp", "127.0.0.1:" + l.port_text(), src.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().text().find("operation was canceled"), std::string::npos);

  // The resolver's failure is reported under the dial.
  DialerOptions opts;
  opts.resolve = [](std::string_view host) -> Result<std::vector<IPAddress>> {
    return Fail("lookup " + std::string(host) + ": no such host");
  };
  auto unknown = Dialer(opts).Dial("tcp", "nosuch.test:80");
  ASSERT_FALSE(unknown);
  // The text names no ip:port because resolution failed before there was an address to try.
  EXPECT_EQ(unknown.error().text(), "dial tcp: lookup nosuch.test: no such host");
}

}  // namespace
}  // namespace quillfern::netguard
