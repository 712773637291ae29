// The sign-in road over the two providers, and the account of a signed-in identity.
#include "internal/server/auth/signin.h"

#include "internal/server/auth/accounts.h"
#include "internal/server/diag/log.h"
#include "internal/server/diag/scrub.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {

Result<Identity> Authenticate(LocalProvider& local, DirectoryProvider* directory,
                              const Credentials& c, std::stop_token stop) {
  // Checked before either provider sees the name, so an overlong one costs no lookup and adds no
  // failure count; the answer is the same as for a wrong password.
  if (c.username.size() > kMaxUsernameBytes) return Fail(kInvalidCredentials);
  Result<Identity> mine = local.Authenticate(c);
  if (mine) return mine;
  // Handing back kTooManyAttempts here keeps a locked-out name from being tried against the
  // directory.
  if (mine.error().Is(kTooManyAttempts) || directory == nullptr) return mine;

  Result<Identity> theirs = directory->Authenticate(c, std::move(stop));
  if (theirs) {
    local.lockout().Succeed(UserKey(c.username));
    return theirs;
  }
  if (theirs.error().Is(kTooManyAttempts)) return theirs;
  if (theirs.error().Is(kNoGroupMatch)) {
    diag::Logf(
        "quillfern-server: {} authenticated against the directory but matched no group "
        "rule: {}",
        diag::Scrub(c.username), theirs.error().text());
  }
  return mine;
}

Result<std::optional<model::User>> ResolveUser(store::Store& s, const Identity& id,
                                               std::string_view typed_name) {
  store::Users users(s);
  // For a local identity the subject is the username itself. This path returns before the refresh
  // and the provisioning below, so it writes nothing.
  if (id.provider == "local") return users.GetUserByUsername(id.subject);

  QF_ASSIGN_OR_RETURN(std::optional<model::User> found,
                      users.GetUserByProviderSubject(id.provider, id.subject));
  if (found) {
    // A disabled account's session would be refused on first use; refuse the sign-in instead.
    if (!found->enabled) return Fail(kInvalidCredentials);
    // Only these three fields follow the directory; username stays as first stored, whatever was
    // typed this time.
    found->display_name = id.display_name;
    found->email = id.email;
    found->role = id.role;
    QF_TRY(users.RefreshDirectoryUser(*found));
    return found;
  }

  model::User u;
  u.username = std::string(typed_name);
  u.provider = id.provider;
  u.subject = id.subject;
  u.display_name = id.display_name;
  u.email = id.email;
  u.role = id.role;
  u.enabled = true;
  // The empty password leaves the account without a password hash. CreateUser completes u in place
  // (its id, the trimmed username), which is why u can be returned below.
  QF_TRY(CreateUser(s, u, ""));
  const std::string key = "user.provisioned";
  // The account already exists at this point, so a failed audit write is logged and the sign-in
  // still succeeds.
  if (Status st = store::StoredSettings(s).RecordAudit(
          key, "", diag::Scrub(typed_name) + " from " + id.provider, "directory");
      !st) {
    diag::Logf("quillfern-server: could not write an audit row for {}: {}", key, st.error().text());
  }
  return u;
}

}  // namespace quillfern::auth
