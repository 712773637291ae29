// What a sign-in provider is given and what it answers: the typed credentials, the identity it
// signed in, and the two refusals every provider shares.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::auth {

// Every wrong password, unknown name, disabled account or unreadable stored hash: the answer
// never tells which.
inline constexpr Sentinel kInvalidCredentials{"that username and password do not match"};
// The name (or the client address) is in a back-off.
inline constexpr Sentinel kTooManyAttempts{"too many failed attempts; try again shortly"};

// The longest user name a sign-in examines; a longer one is refused as invalid credentials
// before any look-up (a password pasted into the name field is not kept either).
inline constexpr size_t kMaxUsernameBytes = 256;

// As typed on the sign-in form.
struct Credentials {
  std::string username;
  std::string password;
};

// Who a provider signed in.
struct Identity {
  std::string subject;  // local sign-in: the trimmed name as typed
  std::string display_name;
  std::string email;
  std::vector<std::string> groups;  // empty for local sign-in
  std::string provider;             // "local" or "ldap"
  std::string role;
};

}  // namespace quillfern::auth
