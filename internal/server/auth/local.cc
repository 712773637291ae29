// Local sign-in against the account store, with the per-name and per-address lockout.
#include "internal/server/auth/local.h"

#include "internal/platform/text/text.h"
#include "internal/server/auth/password.h"

namespace quillfern::auth {
std::string UserKey(std::string_view name) {
  return "user:" + text::ASCIILower(text::TrimASCII(name));
}

std::string IPKey(std::string_view addr) { return "ip:" + text::ASCIILower(addr); }

LocalProvider::LocalProvider(LocalStore& accounts, std::unique_ptr<Lockout> lockout)
    : accounts_(accounts), lockout_(std::move(lockout)) {
  if (!lockout_) lockout_ = std::make_unique<Lockout>();
}

Result<Identity> LocalProvider::Authenticate(const Credentials& c) {
  const std::string_view name = text::TrimASCII(c.username);
  const std::string key = UserKey(name);
  if (lockout_->Blocked(key)) return Fail(kTooManyAttempts);

  QF_ASSIGN_OR_RETURN(std::optional<LocalAccount> acct, accounts_.FindLocalUser(name));
  if (acct && acct->enabled && !acct->password_hash.empty()) {
    Result<Verification> v = VerifyPassword(c.password, acct->password_hash);
    if (v && v->ok) {
      lockout_->Succeed(key);
      // A failure leaves the old hash in place; the sign-in stands.
      if (v->needs_rehash) (void)accounts_.UpgradeHash(acct->id, c.password);
      return Identity{
          .subject = std::string(name),
          .display_name = acct->display_name,
          .email = acct->email,
          .groups = {},
          .provider = "local",
          .role = acct->role,
      };
    }
  } else if (const Result<std::string>& dummy = DummyHash(); dummy) {
    // No usable account: spend what a real verification costs, so the answer's timing does not
    // tell a missing name from a wrong password.
    (void)VerifyPassword(c.password, *dummy);
  }
  lockout_->Fail(key);
  return Fail(kInvalidCredentials);
}

void LocalProvider::FailIP(std::string_view addr) { lockout_->Fail(IPKey(addr)); }

bool LocalProvider::BlockedIP(std::string_view addr) {
  return lockout_->Blocked(IPKey(addr)).has_value();
}

void LocalProvider::SucceedIP(std::string_view addr) { lockout_->Succeed(IPKey(addr)); }

}  // namespace quillfern::auth
