// The outbound address guard: connections that the server opens on its users' behalf (webhooks,
// probes, certificate handshakes) are refused, after name resolution, when they would reach a
// link-local address or the cloud instance metadata service, which hand out this machine's own
// credentials. Loopback and private addresses are allowed. Also the guarded TCP dialer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::netguard {

// Marks every refusal of RefuseBlocked and RefuseBlockedSockaddr.
inline constexpr Sentinel kBlocked{"refused by the outbound address guard"};

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it
// carries: equal to it, judged as it and written as it.
class IPAddress {
 public:
  // Dotted-quad IPv4 or textual IPv6; an IPv6 zone suffix ("fe80::1%eth0") does not parse.
  static std::optional<IPAddress> Parse(std::string_view text);
  static IPAddress FromV4(const in_addr& a);
  static IPAddress FromV6(const in6_addr& a);
  // An AF_INET or AF_INET6 socket address, and its port when port is not null.
  static std::optional<IPAddress> FromSockaddr(const sockaddr* sa, socklen_t len,
                                               uint16_t* port = nullptr);

  bool Is4() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // The address as a socket address with port, of family AF_INET for IPv4.
  sockaddr_storage ToSockaddr(uint16_t port, socklen_t* len) const;
  // "169.254.169.254", "fe80::1".
  std::string String() const;

  bool operator==(const IPAddress&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Why ip is refused, or the empty text when it is allowed.
std::string_view BlockedReason(const IPAddress& ip);

// Host and port of "host:port" or "[v6]:port", with the error texts operators know from other
// tools ("address 10.0.0.1: missing port in address", "too many colons", ...).
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The connection hook of every guarded dialer. address is the dialled "host:port" with the host
// already resolved to an IP address; network ("tcp", "tcp4", ...) is not looked at. Fails with
// the splitting error for an address without a port, with "could not read the address being
// dialled: %q" when the host is not an IP address, and with "refused to connect to %s: %s"
// (kBlocked) for a blocked address. Stateless; safe on any thread.
Status RefuseBlocked(std::string_view network, std::string_view address);

// The same judgement for a socket address, for hooks that get one (libcurl's
// CURLOPT_OPENSOCKETFUNCTION): a family other than IPv4 and IPv6 is refused as unreadable.
Status RefuseBlockedSockaddr(const sockaddr* sa, socklen_t len);

// An owned socket descriptor, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

struct DialerOptions {
  // Covers name resolution's result and every connection attempt of one Dial.
  std::chrono::milliseconds connect_timeout{10'000};
  // TCP keep-alive idle time and probe interval; zero or less leaves keep-alive off.
  std::chrono::seconds keep_alive{30};
  // Run before each connection attempt with the network and the resolved "ip:port"; an error
  // skips that address. RefuseBlocked unless replaced.
  std::function<Status(std::string_view network, std::string_view address)> control = RefuseBlocked;
  // Resolves a host name to addresses; the system resolver when empty. Tests map names to
  // loopback here, and the control hook still judges what comes out.
  std::function<Result<std::vector<IPAddress>>(std::string_view host)> resolve;
};

// Opens outbound TCP connections through the guard. Thread-safe (it holds only its options).
class Dialer {
 public:
  explicit Dialer(DialerOptions opts = {});

  // Connects to address ("host:port") over network "tcp", "tcp4" or "tcp6". The addresses of a
  // name are tried in the resolver's order, each with a share of the time left, until one
  // connects; the error of the first address is returned when none does, in the form
  // "dial tcp 192.0.2.1:80: connect: connection refused". A stop request ends the dial at once.
  // The socket is returned in blocking mode with TCP_NODELAY and keep-alive set.
  Result<Socket> Dial(std::string_view network, std::string_view address,
                      std::stop_token stop = {}) const;

 private:
  DialerOptions opts_;
};

// Bounds every later blocking read and write on fd (as a TLS handshake makes them) by d.
void SetIOTimeout(int fd, std::chrono::milliseconds d);

}  // namespace quillfern::netguard
