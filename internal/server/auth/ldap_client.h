// A small LDAP client over OpenLDAP's libldap: connect to "ldap://" or "ldaps://" with a connect
// time-out, StartTLS, simple bind, subtree search with size and time limits, and filter-value
// escaping. Every exchange is bounded by a per-request time-out and by the caller's deadline or
// stop request: a watchdog cuts the socket when either passes, so no step can hang on a
// directory that accepts connections and never answers.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::auth {

// A request got no answer within the request time-out, or the caller's deadline passed.
inline constexpr Sentinel kDirectoryTimedOut{"the directory did not answer in time"};
// The caller asked the exchange to stop.
inline constexpr Sentinel kDirectoryCancelled{"the directory exchange was cancelled"};
// A simple bind with an empty password is an anonymous bind to most directories, so the client
// refuses it without sending anything.
inline constexpr Sentinel kEmptyBindPassword{
    "refused to bind with an empty password: the directory would take it as an anonymous bind"};

// When an exchange must end: at `at`, or when stop is requested, whichever comes first.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  // A deadline d from now.
  static Deadline After(std::chrono::steady_clock::duration d, std::stop_token stop = {});
};

// TLS client settings: the name the certificate must carry, whether it is verified at all, and
// the authorities to trust (PEM; empty: the system roots).
struct LDAPTLS {
  std::string server_name;
  bool insecure_skip_verify = false;
  std::string ca_pem;
};

struct LDAPDialOptions {
  std::chrono::milliseconds connect_timeout{60'000};
  // Every request on the connection (StartTLS and the TLS handshake included).
  std::chrono::milliseconds request_timeout{15'000};
  Deadline deadline;
};

struct LDAPAttribute {
  std::string name;
  std::vector<std::string> values;  // in the order the directory sent them
};

struct LDAPEntry {
  std::string dn;
  std::vector<LDAPAttribute> attributes;

  // The values of the attribute whose name equals name exactly; empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;
  // The first of those values, or "".
  std::string First(std::string_view name) const;
};

struct LDAPSearch {
  std::string base_dn;
  std::string filter;
  std::vector<std::string> attributes;
  int size_limit = 0;          // entries; 0: no limit
  int time_limit_seconds = 0;  // asked of the server; 0: no limit
};

// One connection. Not thread-safe; one caller uses it at a time. Closed by the destructor.
class LDAPConn {
 public:
  // Connects to url ("ldap://host:port" or "ldaps://host:port", IPv6 hosts in brackets); for
  // ldaps the TLS handshake with tls completes before it returns. Errors: "connect %s: %w"
  // (the dial's error, kDirectoryTimedOut, kDirectoryCancelled), "TLS handshake: %s".
  static Result<std::unique_ptr<LDAPConn>> Dial(std::string_view url, const LDAPTLS& tls,
                                                const LDAPDialOptions& opts);
  ~LDAPConn();
  LDAPConn(const LDAPConn&) = delete;
  LDAPConn& operator=(const LDAPConn&) = delete;

  // Upgrades a plain connection with the StartTLS extended operation and a handshake with tls.
  Status StartTLS(const LDAPTLS& tls);
  // The time-out of every later request.
  void SetRequestTimeout(std::chrono::milliseconds t) { request_timeout_ = t; }
  // Simple bind. An empty password fails with kEmptyBindPassword and nothing is sent.
  Status Bind(std::string_view dn, std::string_view password);
  // Whole-subtree search, aliases never dereferenced. Any result code but success (the size
  // limit exceeded among them) is an error.
  Result<std::vector<LDAPEntry>> Search(const LDAPSearch& req);
  // Unbinds and closes; later calls fail.
  void Close();

  struct Impl;

 private:
  explicit LDAPConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::chrono::milliseconds request_timeout_;
};

// A value made safe for use inside a search filter: NUL, "(", ")", "*", "\" and every byte
// above 127 become a backslash and two lower-case hexadecimal digits; other bytes stay.
std::string EscapeFilter(std::string_view value);

}  // namespace quillfern::auth
