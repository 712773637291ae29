// Helpers of the account, session and token tests: cheap password hashes for the whole test
// binary, and checks on single-row reads.
#pragma once

#include <optional>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/password.h"

namespace quillfern::auth::testing {

// Accounts made by these tests hash with cheap parameters.
inline const bool kCheapHashes = (SetDefaultParamsForTest({256, 2, 1, 16, 32}), true);

// A read that succeeded and found nothing / something.
template <class T>
bool none(const Result<std::optional<T>>& r) {
  return r && !*r;
}
template <class T>
bool some(const Result<std::optional<T>>& r) {
  return r && *r;
}

}  // namespace quillfern::auth::testing
