// Trusted proxy networks.
#include "internal/server/api/proxies.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/platform/text/text.h"

namespace quillfern::api {
namespace {

// A prefix length of one to three decimal digits, at most max.
std::optional<int> parseBits(std::string_view s, int max) {
  // The three-digit cap also keeps n at 999 or less, so the sum below cannot overflow. Leading
  // zeros pass ("008" is 8), while a sign, a space or a letter fails the digit test.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// "a.b.c.d/n" or "v6/n". A block written in IPv6 form around an IPv4 address is the IPv4
// block of the low 32 bits of its mask.
std::optional<IPNet> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash);
  std::optional<netguard::IPAddress> ip = netguard::IPAddress::Parse(addr);
  if (!ip) return std::nullopt;
  // The written form picks the limit before the family of the parsed address does: text with a
  // colon may ask for up to 128 bits, dotted text for up to 32.
  const bool v6_text = addr.find(':') != std::string_view::npos;
  std::optional<int> bits = parseBits(s.substr(slash + 1), v6_text ? 128 : 32);
  if (!bits) return std::nullopt;
  // IPNet counts bits within the family, so the 96 leading bits come off: /104 around an IPv4
  // address becomes /8. Anything under 96 becomes 0, which keeps the count from going negative.
  if (v6_text && ip->Is4()) return IPNet(*ip, *bits < 96 ? 0 : *bits - 96);
  return IPNet(*ip, *bits);
}

}  // namespace

IPNet::IPNet(const netguard::IPAddress& base, int bits) : v4_(base.Is4()) {
  bits16_ = v4_ ? 96 + bits : bits;
  const std::array<uint8_t, 16>& b = base.Bytes16();
  for (int i = 0; i < 16; ++i) {
    // The number of prefix bits that fall in byte i. For an IPv4 /12 (108 bits) bytes 0 to 12 keep
    // 8, byte 13 keeps 4 and gets mask 0xF0, and bytes 14 and 15 keep 0.
    int keep = std::min(8, std::max(0, bits16_ - 8 * i));
    auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    base_[i] = b[i] & mask;
  }
}

bool IPNet::Contains(const netguard::IPAddress& ip) const {
  // Without this test ::/0 would take in IPv4 addresses too, as a zero-length prefix compares no
  // bytes.
  if (ip.Is4() != v4_) return false;
  const std::array<uint8_t, 16>& b = ip.Bytes16();
  for (int i = 0; i < 16; ++i) {
    int keep = std::min(8, std::max(0, bits16_ - 8 * i));
    if (keep == 0) break;
    auto mask = static_cast<uint8_t>(0xFF << (8 - keep));
    // Only the address needs masking here, because the constructor has already masked base_.
    if ((b[i] & mask) != base_[i]) return false;
  }
  return true;
}

std::string IPNet::String() const {
  in6_addr a6{};
  std::copy(base_.begin(), base_.end(), a6.s6_addr);
  netguard::IPAddress ip = netguard::IPAddress::FromV6(a6);
  return fmt::format("{}/{}", ip.String(), v4_ ? bits16_ - 96 : bits16_);
}

Result<std::vector<IPNet>> ParseTrustedProxies(std::string_view text) {
  std::vector<IPNet> out;
  while (true) {
    size_t comma = text.find(',');
    // When no comma is left, comma is npos and substr takes the whole rest. Empty text and a
    // trailing comma both give an empty entry, which is skipped.
    std::string_view entry = text::TrimASCII(text.substr(0, comma));
    if (!entry.empty()) {
      if (std::optional<IPNet> net = parseCIDR(entry)) {
        out.push_back(*net);
      } else if (std::optional<netguard::IPAddress> ip = netguard::IPAddress::Parse(entry)) {
        out.emplace_back(*ip, ip->Is4() ? 32 : 128);
      } else {
        return Fail("trusted_proxies: " + Quote(entry) + " is neither an address nor a CIDR block");
      }
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // last entry would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// The peer's address less its port; the whole text when it does not split.
std::string directIP(const http::Request& r) {
  Result<http::HostPort> hp = http::SplitHostPort(r.remote_addr);
  return hp ? hp->host : r.remote_addr;
}

}  // namespace

std::string ClientAddresses::clientIP(const http::Request& r) const {
  std::string peer = directIP(r);
  std::string_view forwarded = r.header.Get("X-Forwarded-For");
  if (!forwarded.empty() && trustsProxy(peer)) {
    std::string_view first = text::TrimASCII(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
  }
  return peer;
}

bool ClientAddresses::trustsProxy(std::string_view address) const {
  if (trusted_proxies_.empty()) return false;
  std::optional<netguard::IPAddress> ip = netguard::IPAddress::Parse(address);
  // directIP may hand over text that is not an address; such a peer counts as untrusted.
  if (!ip) return false;
  for (const IPNet& n : trusted_proxies_) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

}  // namespace quillfern::api
