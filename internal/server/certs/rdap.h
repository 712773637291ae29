// The domain-registration client: finds when the domain behind an endpoint expires at its
// registry over RDAP, with the registry located through the bootstrap file for DNS registration
// data. Its requests do not pass the outbound address guard.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::certs {

// The IANA bootstrap file for DNS registration data; the setting rdap_bootstrap_url defaults to
// the same address.
inline constexpr std::string_view kDefaultBootstrap = "https://data.iana.org/rdap/dns.json";

// The HTTP client of the lookups: every request gives up after timeout in all.
struct HTTPClient {
  std::chrono::milliseconds timeout{20'000};
};

// One client per user: the certificate checker's background task, or one check-now request.
// Not safe for concurrent use.
class RDAPClient {
 public:
  const std::string& Bootstrap() const { return bootstrap_; }
  const HTTPClient& HTTP() const { return http_; }

 private:
  friend std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http);
  RDAPClient(std::string bootstrap, HTTPClient http)
      : bootstrap_(std::move(bootstrap)), http_(http) {}

  std::string bootstrap_;
  HTTPClient http_;
  // Lower-case top-level suffix to its registry's RDAP base address; absent until the
  // bootstrap file was first loaded.
  std::optional<std::map<std::string, std::string>> services_;
  std::chrono::system_clock::time_point fetched_{};  // the last successful load
};

// A client for the bootstrap address (kDefaultBootstrap when empty) over http (a 20-second
// time-out unless given otherwise), with no registry table yet.
std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http = {});

}  // namespace quillfern::certs
