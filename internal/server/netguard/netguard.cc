/*
 * Opens TCP connections while letting a check refuse addresses, above all those that serve cloud
 * instance metadata. Dial splits the address, resolves the host and tries the results in turn,
 * passing each numeric address to the control hook just before connecting to that same address. A
 * host name therefore cannot lead to a different address between check and connection.
 * RefuseBlocked has the form of such a hook, and RefuseBlockedSockaddr applies the same judgement
 * to a raw socket address. All addresses are held in one 16-byte form, so an IPv4 address and its
 * IPv4-mapped IPv6 spelling are treated alike.
 */
#include "internal/server/netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace quillfern::netguard {
namespace {

constexpr std::string_view kLinkLocalReason =
    "link-local addresses are not monitored: 169.254.0.0/16 and fe80::/10 carry cloud instance "
    "metadata, which hands out this machine's own credentials";
constexpr std::string_view kMetadataReason =
    "this is the cloud instance metadata service, which hands out this machine's own credentials";

// Parsed once, on first use. The literal is valid, so dereferencing the result without a check
// holds.
const IPAddress& metadataV6() {
  static const IPAddress addr = *IPAddress::Parse("fd00:ec2::254");
  return addr;
}

// The ::ffff:0:0/96 prefix. An IPv4 address is stored as these twelve bytes followed by its own
// four.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

// Reads a decimal port, or looks a service name up for TCP.
Result<uint16_t> lookupPort(std::string_view network, std::string_view port) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits. "80x", or a number too large for unsigned, is not an error yet
  // but goes on to the service lookup.
  if (!port.empty() && ec == std::errc() && p == port.data() + port.size()) {
    if (value > 65535) return Fail("address " + std::string(port) + ": invalid port");
    return static_cast<uint16_t>(value);
  }
  std::string name(port);
  servent entry;
  servent* found = nullptr;
  // Holds the strings that entry points to, so it must outlive the use of found.
  char buf[1024];
  // A return of 0 means only that the lookup ran; a name that is not listed leaves found null.
  if (!name.empty() && getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
      found != nullptr) {
    // s_port is in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Fail("lookup " + std::string(network) + "/" + name + ": unknown port");
}

Result<std::vector<IPAddress>> systemResolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A string_view need not end in a null byte, which getaddrinfo requires.
  std::string h(host);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SYSTEM                   ? SysError(errno).text()
                                                           : gai_strerror(rc);
    return Fail("lookup " + h + ": " + why);
  }
  std::vector<IPAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ip = IPAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Drops duplicates but keeps the resolver's order, which is the order in which Dial tries the
    // addresses.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

using Clock = std::chrono::steady_clock;

// Go's rule for sharing what is left of a dial's time among the addresses still to try.
Clock::duration partialTimeout(Clock::time_point deadline, size_t remaining) {
  // With 10s left and 4 addresses the next one gets 2.5s. With 3s left the share of 0.75s is
  // raised to 2s, and with 1s left it gets that 1s. The division needs remaining to be at least 1,
  // which Dial's loop guarantees.
  constexpr Clock::duration kSaneMinimum = std::chrono::seconds(2);
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  Clock::duration share = left / static_cast<long>(remaining);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return share;
}

// Results are ignored on purpose here: a socket that refuses these options can still carry data.
// TCP_NODELAY comes before the early return, so it is set even when keep-alive is off.
void setKeepAlive(int fd, std::chrono::seconds period) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (period.count() <= 0) return;
  int secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // One period serves as both the idle time before the first probe and the gap between probes.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connection attempt to ip:port, bounded by timeout and ended early by a write to wake_fd.
Result<Socket> connectOne(const IPAddress& ip, uint16_t port, Clock::duration timeout, int wake_fd,
                          std::chrono::seconds keep_alive) {
  socklen_t len;
  sockaddr_storage sa = ip.ToSockaddr(port, &len);
  // Non-blocking, so that connect returns at once and the wait happens in poll, where it can be
  // timed and interrupted.
  Socket s(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fail(SysError(errno).Wrap("socket"));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return Fail(SysError(errno).Wrap("connect"));
    // Fixed once before the loop, so a retry after a signal does not start the timeout afresh.
    Clock::time_point until = Clock::now() + timeout;
    for (;;) {
      // Rounded up, because 0.4ms cut down to 0 would report a timeout too early. When poll itself
      // times out, the next pass finds nothing left and returns here.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Fail("i/o timeout");
      pollfd fds[2] = {{s.fd(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      // Without a wake descriptor only the first entry is passed.
      int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError(errno).Wrap("poll"));
      }
      // Tested before the socket, so a cancellation wins when both are ready.
      if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Fail("operation was canceled");
      // Errors and hang-ups end the wait too. Writability alone does not prove success, so
      // SO_ERROR gives the verdict below.
      if (fds[0].revents != 0) break;
    }
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) err = errno;
    if (err != 0) return Fail(SysError(err).Wrap("connect"));
  }
  // Back to blocking mode for the caller. The socket timeouts set by SetIOTimeout have no effect
  // on non-blocking calls.
  int flags = fcntl(s.fd(), F_GETFL);
  if (flags < 0 || fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Fail(SysError(errno).Wrap("fcntl"));
  setKeepAlive(s.fd(), keep_alive);
  return s;
}

// An eventfd that becomes readable when stop is requested (none when stop is not possible).
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If no eventfd can be created, the dial still works and is bounded by its timeout, but a stop
    // request cannot wake a waiting poll.
    if (!fd_.valid()) return;
    int fd = fd_.fd();
    // If stop was requested already, the callback runs during this construction, so a request made
    // just before is not lost.
    cb_.emplace(std::move(stop), [fd] {
      // An eventfd takes an 8-byte count. Nothing reads it back, so the descriptor stays readable
      // and also ends a later attempt.
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  int fd() const { return fd_.fd(); }

 private:
  Socket fd_;  // destroyed after cb_, so the callback never writes to a closed descriptor
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  in_addr a4;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return FromV4(a4);
    return std::nullopt;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return FromV6(a6);
  return std::nullopt;
}

IPAddress IPAddress::FromV4(const in_addr& a) {
  IPAddress ip;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.b_.begin());
  std::memcpy(ip.b_.data() + 12, &a.s_addr, 4);
  return ip;
}

IPAddress IPAddress::FromV6(const in6_addr& a) {
  IPAddress ip;
  std::memcpy(ip.b_.data(), a.s6_addr, 16);
  return ip;
}

std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* sa, socklen_t len,
                                                 uint16_t* port) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the cast, so a truncated structure is not read past its end. The
  // port is written only when an address is returned.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (port) *port = ntohs(in->sin_port);
    return FromV4(in->sin_addr);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (port) *port = ntohs(in6->sin6_port);
    return FromV6(in6->sin6_addr);
  }
  return std::nullopt;
}

bool IPAddress::Is4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin());
}

sockaddr_storage IPAddress::ToSockaddr(uint16_t port, socklen_t* len) const {
  sockaddr_storage ss{};
  if (Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr.s_addr, b_.data() + 12, 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(in6->sin6_addr.s6_addr, b_.data(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  const char* r = Is4() ? inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf)
                        : inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return r ? std::string(r) : std::string();
}

std::string_view BlockedReason(const IPAddress& ip) {
  // An empty result means the address is not blocked.
  const auto& b = ip.Bytes16();
  if (ip.Is4()) {
    if (b[12] == 169 && b[13] == 254) return kLinkLocalReason;              // 169.254.0.0/16
    if (b[12] == 224 && b[13] == 0 && b[14] == 0) return kLinkLocalReason;  // 224.0.0.0/24
    return {};
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return kLinkLocalReason;  // fe80::/10
  // The low four bits hold the multicast scope, and 2 is link-local. The high four are flags, so
  // ff12 matches as well as ff02.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return kLinkLocalReason;  // link-local multicast
  // This address lies outside the ranges above, so it is compared as a whole.
  if (ip == metadataV6()) return kMetadataReason;
  return {};
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port: "[::1]:80" gives "::1" and "80". An unbracketed "::1:80" is
  // refused, because its host part would still contain a colon.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, kMissingPort));
    // The port colon must follow the bracket directly. "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != i) {
      return Fail(addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(addrError(hostport, kTooManyColons));
  }
  // Starts after the opening bracket if there was one, so only a stray bracket is reported.
  if (hostport.find('[', j) != std::string_view::npos)
    return Fail(addrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', k) != std::string_view::npos)
    return Fail(addrError(hostport, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 host, which needs brackets for SplitHostPort to take the result apart
  // again.
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {
Status judge(const IPAddress& ip) {
  std::string_view reason = BlockedReason(ip);
  if (reason.empty()) return {};
  return Fail(Error(kBlocked, "refused to connect to " + ip.String() + ": " + std::string(reason)));
}
}  // namespace

Status RefuseBlocked(std::string_view /*network*/, std::string_view address) {
  QF_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  // Expects the numeric address that Dial passes. A host name or other unreadable text is refused
  // rather than let through, since it cannot be judged.
  std::optional<IPAddress> ip = IPAddress::Parse(hp.host);
  if (!ip)
    return Fail(Error(kBlocked, "could not read the address being dialled: " + Quote(address)));
  return judge(*ip);
}

Status RefuseBlockedSockaddr(const sockaddr* sa, socklen_t len) {
  std::optional<IPAddress> ip = IPAddress::FromSockaddr(sa, len);
  if (!ip) {
    // Covers a null pointer, a family other than IPv4 or IPv6, and a structure that is too short.
    // All of them are refused.
    std::string what = sa ? "address family " + std::to_string(sa->sa_family) : "no address";
    return Fail(Error(kBlocked, "could not read the address being dialled: " + Quote(what)));
  }
  return judge(*ip);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Moving a socket onto itself would otherwise close the descriptor it is meant to keep. Release
  // leaves the source at -1, so one object owns the descriptor.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, instead of closing a number that may have been reused.
  fd_ = -1;
}

Dialer::Dialer(DialerOptions opts) : opts_(std::move(opts)) {}

Result<Socket> Dialer::Dial(std::string_view network, std::string_view address,
                            std::stop_token stop) const {
  const std::string op = "dial " + std::string(network);
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Fail(op + ": unknown network " + std::string(network));
  }
  if (stop.stop_requested())
    return Fail(op + " " + std::string(address) + ": operation was canceled");
  QF_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address), op);
  QF_ASSIGN_OR_RETURN(uint16_t port, lookupPort(network, hp.port), op);

  // Set before the name lookup, so time spent resolving is taken from the time left for
  // connecting.
  const Clock::time_point deadline = Clock::now() + opts_.connect_timeout;
  std::vector<IPAddress> addrs;
  if (std::optional<IPAddress> literal = IPAddress::Parse(hp.host)) {
    addrs.push_back(*literal);
  } else {
    auto resolved = opts_.resolve ? opts_.resolve(hp.host) : systemResolve(hp.host);
    if (!resolved) return Fail(std::move(resolved).error().Wrap(op));
    addrs = std::move(*resolved);
  }
  // "tcp" keeps both families; the other two networks drop addresses of the wrong one.
  std::erase_if(addrs, [&](const IPAddress& ip) {
    return (family == AF_INET && !ip.Is4()) || (family == AF_INET6 && ip.Is4());
  });
  if (addrs.empty()) {
    return Fail(op + ": address " + std::string(address) + ": no suitable address found");
  }

  StopWaker waker(stop);
  std::optional<Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const IPAddress& ip = addrs[i];
    std::string target = JoinHostPort(ip.String(), std::to_string(port));
    std::string ctx = op + " " + target;
    // The hook sees the numeric address and the concrete family, not the name that was asked for.
    // A refusal counts as a failed attempt, and the loop goes on to the next address.
    Status allowed = opts_.control ? opts_.control(ip.Is4() ? "tcp4" : "tcp6", target) : Status{};
    Result<Socket> conn = allowed ? connectOne(ip, port, partialTimeout(deadline, addrs.size() - i),
                                               waker.fd(), opts_.keep_alive)
                                  : Result<Socket>(std::unexpected(allowed.error()));
    if (conn) return conn;
    // The first error is the one reported, since it concerns the address the resolver preferred.
    if (!first) first = std::move(conn).error().Wrap(ctx);
    if (stop.stop_requested() || Clock::now() >= deadline) break;
  }
  // The list was not empty, so leaving the loop without a connection means that first was set.
  return Fail(std::move(*first));
}

void SetIOTimeout(int fd, std::chrono::milliseconds d) {
  // The span is split into seconds and microseconds: 1500ms becomes 1s and 500000us. A zero value
  // turns the timeouts off, so calls may then block without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace quillfern::netguard
