// Directory sign-in: the stepwise exchange with an LDAP directory (Probe), which the settings
// tests show step by step, and the directory provider, which runs it for one sign-in attempt
// under a lockout of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/directory_config.h"
#include "internal/server/auth/identity.h"
#include "internal/server/auth/ldap_client.h"
#include "internal/server/auth/lockout.h"

namespace quillfern::auth {

// The most one sign-in attempt or one settings test spends on the directory, connection and
// every request included: well inside the server's 30-second write time-out, so the answer
// still reaches the browser whatever the directory does.
inline constexpr std::chrono::milliseconds kDirectoryBudget{20'000};

struct ProbeOptions {
  std::chrono::milliseconds connect_timeout{60'000};  // bounded by the deadline as well
  std::chrono::milliseconds request_timeout{15'000};
  // When set and the service account has a bind DN but no password, "Bind as the service
  // account" fails with this text and nothing is sent: the stored password was held back.
  std::string bind_password_withheld;
};

// The exchange with the directory, step by step ("Connect", "Bind as the service account",
// "Find the user", "Sign in as that user", "Rebind to read groups" (recorded only when it
// fails), "Read groups", "Map to a role"); the first failed step ends it. Never fails as a call:
// every failure is a failed step. An empty password skips the user bind. The connection is
// closed on every way out; when the deadline passes or a stop is requested the step under way
// fails with kDirectoryTimedOut or kDirectoryCancelled. Safe from any number of threads.
ProbeResult Probe(const Deadline& deadline, const MappingPolicy& policy, const DirectoryConfig& c,
                  const Credentials& creds, const ProbeOptions& opts = {});

// The steps' parts, for the probe and its tests.
// "host:port" of the configuration, the host in brackets when it holds a ":".
std::string directoryAddress(const DirectoryConfig& c);
// The TLS client settings: the configured host as server name, verification off only with
// insecure_skip_verify, the roots of ca_cert when it holds text ("that CA certificate is not
// readable PEM" when it yields none), else the system roots.
Result<LDAPTLS> directoryTLS(const DirectoryConfig& c);
// An open (and for "starttls" upgraded) connection. Errors: "no host is configured",
// directoryTLS's, the client's, "STARTTLS failed: %w".
Result<std::unique_ptr<LDAPConn>> dial(const Deadline& deadline, const DirectoryConfig& c,
                                       const ProbeOptions& opts);
// The user filter (or the preset's when empty) with every "%s" replaced by the escaped name.
std::string userFilter(std::string_view name, const DirectoryConfig& c);
// "%s under %s": the user filter and the base DN.
std::string describeSearch(std::string_view name, const DirectoryConfig& c);
// The one entry the user filter finds under the base DN (size limit 2). Errors: the client's,
// "no entry matched %s under %s", "%d entries matched %s; the filter is not specific enough".
Result<LDAPEntry> searchUser(LDAPConn& conn, std::string_view name, const DirectoryConfig& c);
// The user's groups: the values of the group attribute, then the DNs the group filter finds
// (when set), trimmed, each once regardless of case, first form kept. A failed group search is
// dropped when the entry listed groups.
Result<std::vector<std::string>> searchGroups(LDAPConn& conn, const LDAPEntry& user,
                                              const DirectoryConfig& c);

// "ldap:" and the trimmed, lower-cased name.
std::string LockKey(std::string_view name);

// Reads the current configuration and mapping policy; called on every attempt.
using DirectorySettingsFunc = std::function<Result<DirectorySnapshot>()>;

// How long a sign-in attempt or a settings test may spend on the directory, and the probe's
// time-outs (tests shorten them).
struct DirectoryOptions {
  std::chrono::milliseconds budget = kDirectoryBudget;
  ProbeOptions probe;
};

// Signs people in against the configured directory. Built once; safe from any thread. Nothing
// survives between attempts but the lockout entries; no lock is held while the directory is
// asked.
class DirectoryProvider {
 public:
  // lockout: nullptr makes a fresh one on the steady clock.
  explicit DirectoryProvider(DirectorySettingsFunc settings,
                             std::unique_ptr<Lockout> lockout = nullptr,
                             DirectoryOptions opts = {});

  std::string_view Name() const { return "ldap"; }

  // One sign-in attempt, finished within the budget whatever the directory does. A settings
  // failure is returned unchanged; kNoDirectory while directory sign-in is off; kTooManyAttempts
  // while the name (LockKey) is in a back-off, without contacting the directory; an empty
  // password counts a failure and is kInvalidCredentials without contacting it. A passed probe
  // clears the name's entry and gives the identity (subject: the entry's DN, provider "ldap");
  // a failed one counts a failure and is the mapping's kNoGroupMatch error when the mapping
  // refused the user, else kInvalidCredentials.
  Result<Identity> Authenticate(const Credentials& c, std::stop_token stop = {});

  Lockout& lockout() { return *lockout_; }

 private:
  DirectorySettingsFunc settings_;
  std::unique_ptr<Lockout> lockout_;
  DirectoryOptions opts_;
};

}  // namespace quillfern::auth
