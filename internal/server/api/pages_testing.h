// Test fixture of the page tests: accounts with sessions, form posts through the whole chain,
// and the audit rows written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/model/account.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"
#include "internal/server/store/settings.h"

namespace quillfern::api::testing {

using Form = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y" of the pairs in order.
inline std::string encodeForm(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

class PagesTest : public ServeTest {
 protected:
  struct Account {
    int64_t id = 0;
    std::string token;  // the session cookie's token
  };

  // An enabled account with one session (user agent ua). A local account needs a password; a
  // directory one ("ldap") has none.
  Account account(std::string name, std::string role, std::string provider = "ldap",
                  const std::string& password = "", const std::string& ua = "test") {
    model::User u;
    u.username = std::move(name);
    u.provider = std::move(provider);
    u.subject = u.provider == "local" ? "" : "uid=" + u.username;
    u.role = std::move(role);
    u.enabled = true;
    Status made = auth::CreateUser(*store_, u, password);
    EXPECT_TRUE(made) << made.error().text();
    Account a{u.id, ""};
    a.token = session(u.id, ua);
    return a;
  }
  // A further session of the account.
  std::string session(int64_t user_id, const std::string& ua = "test") {
    Result<model::NewSession> s =
        auth::CreateSession(*store_, user_id, ua, "192.0.2.7", std::chrono::hours(24));
    EXPECT_TRUE(s);
    return s ? s->token : "";
  }

  // A browser form post with the session cookie of token (none when empty).
  Answer post(std::string_view target, const Form& f, const std::string& token,
              Headers extra = {}) {
    Headers h = std::move(extra);
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!token.empty()) h.push_back(cookie(token));
    return serve("POST", target, h, encodeForm(f));
  }
  Answer get(std::string_view target, const std::string& token, Headers extra = {}) {
    Headers h = std::move(extra);
    if (!token.empty()) h.push_back(cookie(token));
    return serve("GET", target, h);
  }

  // A host named name with a CPU usage series registered and nothing stored in it.
  void hostWithCPUSeries(const std::string& name) {
    Result<model::CreatedHost> host = store::Hosts(*store_).CreateHost(name);
    ASSERT_TRUE(host) << host.error().text();
    ASSERT_TRUE(
        store::SeriesRegistry(*store_).SeriesID(host->host.id, "cpu.usage_pct", "", "percent"));
  }

  // Runs sql on the store's writer connection, failing the test on error.
  void exec(std::string_view sql) {
    Result<sqlite::Pool::Lease> conn = store_->Writer();
    ASSERT_TRUE(conn) << conn.error().text();
    Status st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }

  // The newest audit row of key, or nullopt.
  std::optional<store::SettingChange> audited(std::string_view key) {
    Result<std::vector<store::SettingChange>> rows =
        store::StoredSettings(*store_).SettingHistory(200);
    EXPECT_TRUE(rows);
    if (!rows) return std::nullopt;
    for (store::SettingChange& c : *rows) {
      if (c.key == key) return std::move(c);
    }
    return std::nullopt;
  }
};

// Whether text holds part.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace quillfern::api::testing
