// The account rules over the store.
#include "internal/server/auth/accounts.h"

// The macro must be defined before date/tz.h is included, since the header reads it to choose
// where zones come from.
#define USE_OS_TZDB 1  // Debian's date-tz reads the system zone database
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/platform/text/text.h"
#include "internal/server/auth/password.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

// Unicode code points as a decoder counts them: each invalid byte counts as one.
size_t codePoints(std::string_view s) {
  // n counts characters while i moves by bytes. Twelve four-byte characters take i from 0 to 48 in
  // steps of 4 and leave n at 12. A decoded length of 0 still moves i by one byte, without which
  // the loop would not end.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    size_t len = text::DecodeRune(s.substr(i), &cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

Status checkRole(std::string_view role) {
  if (!ValidRole(role)) return Fail(fmt::format("unknown role {}", Quote(role)));
  return {};
}

bool knownTimezone(const std::string& name) {
  // An empty name and "UTC" are accepted without a lookup.
  if (name.empty() || name == "UTC") return true;
  try {
    // locate_zone throws for a name it cannot find, so the catch below is the usual path for an
    // unknown zone and turns it into a plain false.
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace

Result<std::string> hashNewPassword(std::string_view password) {
  // The minimum is in characters and the maximum in bytes, so 12 four-byte characters pass at 48
  // bytes. Both limits are checked before the costly hash is computed.
  if (codePoints(password) < 12) {
    return Fail(
        "a password needs at least 12 characters \u2014 length is what matters, so a memorable "
        "phrase beats a short cryptic one");
  }
  if (password.size() > 1024) return Fail("that password is longer than 1024 bytes");
  return HashPassword(password, DefaultParams());
}

Status CreateUser(store::Store& s, model::User& u, std::string_view password) {
  // The caller's record is changed in place, so it can come back trimmed or with defaults filled
  // in even when a later check refuses it.
  u.username = std::string(text::TrimASCII(u.username));
  if (u.username.empty()) return Fail("a username is required");
  QF_TRY(checkRole(u.role));
  // The provider is filled in before Local() is asked, so an account with a blank provider goes
  // through the password rules.
  if (u.provider.empty()) u.provider = "local";
  std::string hash;
  if (u.Local()) {
    QF_ASSIGN_OR_RETURN(hash, hashNewPassword(password));
  } else if (!password.empty()) {
    return Fail("an account from an external provider cannot have a local password");
  }
  if (text::TrimASCII(u.theme).empty()) u.theme = "system";
  // For an external account hash is still empty here, which also clears any hash the caller had
  // put in the record.
  u.password_hash = std::move(hash);
  return store::Users(s).InsertUser(u);
}

Status SetOwnPassword(store::Store& s, int64_t id, std::string_view password) {
  Result<std::optional<model::User>> u = store::Users(s).GetUser(id);
  // A failed read and a missing row give the same answer; the cause of a failed read is not passed
  // on.
  if (!u || !*u) return Fail("no such account");
  if ((*u)->managed) {
    return Fail(fmt::format(
        "{} is a managed account: its password is set by an administrator, not from here",
        (*u)->username));
  }
  return SetPassword(s, id, password);
}

Status SetPassword(store::Store& s, int64_t id, std::string_view password) {
  store::Users users(s);
  Result<std::optional<model::User>> u = users.GetUser(id);
  if (!u || !*u) return Fail("no such account");
  // Checked before hashing, so an external account gets this answer whatever the password is.
  if (!(*u)->Local()) {
    return Fail(fmt::format("{} signs in through {}, so there is no password to change",
                            (*u)->username, (*u)->provider));
  }
  QF_ASSIGN_OR_RETURN(std::string hash, hashNewPassword(password));
  return users.SetPasswordHash(id, hash);
}

Status UpgradePasswordHash(store::Store& s, int64_t id, std::string_view password) {
  // Calls HashPassword directly and not hashNewPassword, so an existing password shorter than 12
  // characters can still be rehashed.
  QF_ASSIGN_OR_RETURN(std::string hash, HashPassword(password, DefaultParams()),
                      "upgrade password hash");
  return store::Users(s).ReplacePasswordHash(id, hash);
}

Status UpdateUser(store::Store& s, const model::User& u) {
  QF_TRY(checkRole(u.role));
  return store::Users(s).UpdateUser(u);
}

Status UpdateProfile(store::Store& s, int64_t id, const model::Profile& p) {
  // The comparison is exact, so "Dark" is refused, while an empty theme is let through to the
  // store.
  if (p.theme != "" && p.theme != "system" && p.theme != "light" && p.theme != "dark") {
    return Fail(fmt::format("theme must be system, light or dark, got {}", Quote(p.theme)));
  }
  if (!knownTimezone(p.timezone)) {
    return Fail(fmt::format("{} is not a timezone this server knows", Quote(p.timezone)));
  }
  return store::Users(s).UpdateProfile(id, p);
}

Result<std::optional<LocalAccount>> StoreAccounts::FindLocalUser(std::string_view name) {
  QF_ASSIGN_OR_RETURN(std::optional<model::User> u, store::Users(store_).FindLocalUser(name));
  // No match is a successful empty result; a failed read has already returned its error on the
  // line above.
  if (!u) return std::nullopt;
  // The enabled flag is handed on, not acted on, so the sign-in code has to look at it.
  return LocalAccount{
      .id = u->id,
      .password_hash = std::move(u->password_hash),
      .role = std::move(u->role),
      .display_name = std::move(u->display_name),
      .email = std::move(u->email),
      .enabled = u->enabled,
  };
}

Status StoreAccounts::UpgradeHash(int64_t id, std::string_view password) {
  return UpgradePasswordHash(store_, id, password);
}

}  // namespace quillfern::auth
