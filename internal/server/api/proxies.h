// Client addresses: the trusted proxy networks, the peers whose "X-Forwarded-For" names the
// real client, and the address of a request's client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/netguard/netguard.h"

namespace quillfern::api {

// An IPv4 or IPv6 network. An IPv4 network holds IPv4 addresses only (in either written
// form), an IPv6 network IPv6 addresses only.
class IPNet {
 public:
  // bits counts within the family: 0-32 for IPv4, 0-128 for IPv6.
  IPNet(const netguard::IPAddress& base, int bits);

  bool Contains(const netguard::IPAddress& ip) const;
  // "10.0.0.0/8", "fd00::/64".
  std::string String() const;

  bool operator==(const IPNet&) const = default;

 private:
  std::array<uint8_t, 16> base_{};  // masked, 16-byte form
  int bits16_ = 0;                  // prefix length within the 16-byte form
  bool v4_ = false;
};

// Parses trusted_proxies: entries separated by ",", trimmed, empty ones skipped; each a CIDR
// block, or an address taken as a network of that one address. The networks come back in the
// order written. Error: "trusted_proxies: %q is neither an address nor a CIDR block" for the
// first bad entry.
Result<std::vector<IPNet>> ParseTrustedProxies(std::string_view text);

// The client address of requests under the trusted proxy networks. The networks are set by
// start-up before the listeners start; afterwards the object is read-only and safe from any
// request thread.
class ClientAddresses {
 public:
  void SetTrustedProxies(std::vector<IPNet> networks) { trusted_proxies_ = std::move(networks); }

  // The client address: the first "X-Forwarded-For" entry when the peer is a trusted proxy,
  // else the peer's address.
  std::string clientIP(const http::Request& r) const;
  // Whether address (an IP address as text) lies in a trusted proxy network.
  bool trustsProxy(std::string_view address) const;

 private:
  std::vector<IPNet> trusted_proxies_;
};

}  // namespace quillfern::api
