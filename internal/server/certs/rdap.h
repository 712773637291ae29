// The domain-registration client: finds when the domain behind an endpoint expires at its
// registry over RDAP, with the registry located through the bootstrap file for DNS registration
// data. Its requests do not pass the outbound address guard.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::certs {

// The caller's cancellation and deadline, which bound an evaluation and its lookups together.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The IANA bootstrap file for DNS registration data; the setting rdap_bootstrap_url defaults to
// the same address.
inline constexpr std::string_view kDefaultBootstrap = "https://data.iana.org/rdap/dns.json";

// The HTTP client of the lookups: every request gives up after timeout in all.
struct HTTPClient {
  std::chrono::milliseconds timeout{20'000};
};

// What a lookup found.
struct Registration {
  std::string domain{};  // the registrable domain asked for
  std::string registrar{};
  std::vector<std::string> status{};
  std::optional<std::chrono::system_clock::time_point> expires{};
  std::optional<std::chrono::system_clock::time_point> registered{};
  std::string source{};  // the registry's base address as the bootstrap file lists it
  std::chrono::system_clock::time_point checked_at{};
};

// The answer of a request: its status line and at most the body limit of its body.
struct HTTPAnswer {
  int status = 0;
  std::string status_line{};  // "404 Not Found"
  std::string body{};
  bool truncated = false;  // the body went on beyond the limit
};

// One client per user: the certificate checker's background task, or one check-now request.
// Not safe for concurrent use.
class RDAPClient {
 public:
  const std::string& Bootstrap() const { return bootstrap_; }
  const HTTPClient& HTTP() const { return http_; }

  // The registration of the registrable domain of name. A registration and an error may come
  // together (an answer without an expiration date). Errors are worded for the certificates
  // page ("no domain given", "the registry has no record of example.com", ...).
  std::pair<std::optional<Registration>, std::optional<Error>> Lookup(const Context& ctx,
                                                                      std::string_view name);

  // Tests: the time the bootstrap table was loaded, to age it.
  void SetFetchedForTest(std::chrono::system_clock::time_point t) { fetched_ = t; }

 private:
  friend std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http);
  RDAPClient(std::string bootstrap, HTTPClient http)
      : bootstrap_(std::move(bootstrap)), http_(http) {}

  // The base address of the registry for a registrable domain.
  Result<std::string> serviceFor(const Context& ctx, std::string_view domain);
  // Loads the bootstrap file unless a table younger than 24 hours is held.
  Status loadBootstrap(const Context& ctx);
  // A GET with the client's time limit under ctx; fails only when no answer came.
  Result<HTTPAnswer> get(const Context& ctx, const std::string& url, std::string_view accept,
                         size_t body_limit) const;

  std::string bootstrap_{};
  HTTPClient http_;
  // Lower-case top-level suffix to its registry's RDAP base address; absent until the
  // bootstrap file was first loaded.
  std::optional<std::map<std::string, std::string, std::less<>>> services_{};
  std::chrono::system_clock::time_point fetched_{};  // the last successful load
};

// A client for the bootstrap address (kDefaultBootstrap when empty) over http (a 20-second
// time-out unless given otherwise), with no registry table yet.
std::unique_ptr<RDAPClient> NewRDAPClient(std::string_view bootstrap, HTTPClient http = {});

// The registrable domain of a name: lower case without a trailing dot, its last two labels, or
// three under one of 23 well-known two-label suffixes (co.uk, com.au, ...).
std::string RegistrableDomain(std::string_view name);

// The registrar's name among the "entities" of a decoded RDAP domain answer: the "fn" of the
// first entity with the role "registrar" that has one; empty when none does.
std::string registrarName(const boost::json::value& entities);

}  // namespace quillfern::certs
