// Trusted proxy networks: the peers whose "X-Forwarded-For" names the real client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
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

}  // namespace quillfern::api
