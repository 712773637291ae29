// Test fixture of the sign-in, account and page route tests: the serving fixture with cheap
// password hashes, form posts, accounts with sessions, and the audit rows written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/signin.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/password.h"
#include "internal/server/model/account.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {

// Reaches the handler's sign-in state from the tests.
class SigninTestPeer {
 public:
  static auth::LocalProvider& Local(Handler& h) { return h.guard_.local(); }
  static std::string SetupToken(Handler& h) { return h.signin_->currentSetupToken(); }
};

namespace testing {

// Every account of these tests hashes its password with cheap parameters.
inline const bool kCheapHashes =
    (auth::SetDefaultParamsForTest(auth::Params{256, 2, 1, 16, 32}), true);

inline constexpr std::string_view kPassword = "correct horse battery";

inline std::pair<std::string, std::string> form() {
  return {"Content-Type", "application/x-www-form-urlencoded"};
}

class SigninTest : public ServeTest {
 protected:
  // A form post through the whole chain.
  Answer post(std::string_view target, std::string_view body, Headers headers = {}) {
    headers.push_back(form());
    return serve("POST", target, headers, body);
  }

  // An account (local with kPassword, or "ldap" without a password); returns it.
  model::User account(std::string name, std::string role, std::string provider = "local") {
    model::User u;
    u.username = std::move(name);
    u.provider = std::move(provider);
    u.role = std::move(role);
    u.enabled = true;
    if (u.provider != "local") u.subject = "cn=" + u.username;
    Status st = auth::CreateUser(*store_, u, u.provider == "local" ? kPassword : "");
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return u;
  }
  // A session of the account; returns its cookie token.
  std::string sessionOf(const model::User& u) {
    Result<model::NewSession> s =
        auth::CreateSession(*store_, u.id, "test", "192.0.2.7", std::chrono::hours(24));
    EXPECT_TRUE(s);
    return s ? s->token : "";
  }
  // A new account with a session; returns the cookie token.
  std::string signedIn(std::string name, std::string role) {
    return sessionOf(account(std::move(name), std::move(role)));
  }

  // The audit rows with key, oldest first.
  std::vector<store::SettingChange> audits(std::string_view key) {
    Result<std::vector<store::SettingChange>> all =
        store::StoredSettings(*store_).SettingHistory(1000);
    EXPECT_TRUE(all);
    std::vector<store::SettingChange> out;
    if (!all) return out;
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (it->key == key) out.push_back(*it);
    }
    return out;
  }
};

}  // namespace testing
}  // namespace quillfern::api
