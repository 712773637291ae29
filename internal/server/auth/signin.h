// The credential part of a sign-in: local accounts first, then the directory; and the account
// that a signed-in identity stands for, made on a directory user's first sign-in.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/directory.h"
#include "internal/server/auth/identity.h"
#include "internal/server/auth/local.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::auth {

// Local sign-in, then (unless the local name is locked out) the directory. A directory success
// also clears the name's local failure count: every directory sign-in first fails locally, and
// those failures must not lock a directory user out after a few good sign-ins. Answers the
// local error when the directory is off (or directory is null) or refused the attempt, except
// kTooManyAttempts from either; a directory user refused by the group mapping is logged
// ("quillfern-server: %s authenticated against the directory but matched no group rule: %v").
Result<Identity> Authenticate(LocalProvider& local, DirectoryProvider* directory,
                              const Credentials& c, std::stop_token stop = {});

// The account of an identity: for "local" the account of its name (nullopt when none); for a
// directory identity the account of its provider and subject, refreshed with the identity's
// display name, e-mail and role, or, at its first sign-in, a new account under the typed name
// (audited "user.provisioned" by "directory"). A disabled directory account is refused at once
// with kInvalidCredentials and not refreshed. Errors: the store's and CreateUser's.
Result<std::optional<model::User>> ResolveUser(store::Store& s, const Identity& id,
                                               std::string_view typed_name);

}  // namespace quillfern::auth
