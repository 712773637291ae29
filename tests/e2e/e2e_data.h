// Arranging a data directory before the real binary starts on it (accounts, sessions, tokens,
// settings), and reading what it stored: fleet.db and the raw partition files, opened on a side
// connection while the server runs.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/model/account.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store.h"
#include "tests/e2e/fixture.h"

namespace quillfern::e2e {

// Opens the Store on the server's data directory (with the secret box of its key file, so
// secret settings can be stored), runs fn and closes it again. The server must not be running.
inline void withStore(const ServerProcess& server, const std::function<void(store::Store&)>& fn) {
  store::OpenOptions o;
  o.dir = server.DataDir();
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<store::Store>> s = store::Store::Open(o);
  ASSERT_TRUE(s) << s.error().text();
  Result<secret::Box> box = secret::LoadOrCreate(server.DataDir() + "/secret.key");
  ASSERT_TRUE(box) << box.error().text();
  (*s)->SetSecretBox(&*box);
  fn(**s);
  ASSERT_TRUE((*s)->Close());
}

// A directory account (no password to hash) with a session of a day; returns the session
// token for the cookie.
inline std::string makeAccount(store::Store& s, std::string name, std::string role,
                               int64_t* id = nullptr) {
  model::User u;
  u.username = std::move(name);
  u.provider = "ldap";
  u.role = std::move(role);
  u.enabled = true;
  Status made = auth::CreateUser(s, u, "");
  EXPECT_TRUE(made) << made.error().text();
  if (id != nullptr) *id = u.id;
  Result<model::NewSession> session =
      auth::CreateSession(s, u.id, "e2e", "127.0.0.1", std::chrono::hours(24));
  EXPECT_TRUE(session);
  return session ? session->token : "";
}

// A read-write side connection on a database file of the running server.
inline sqlite::Conn sideConn(const std::string& path) {
  Result<sqlite::Conn> c = sqlite::Conn::Open(path);
  EXPECT_TRUE(c) << path << ": " << (c ? "" : c.error().text());
  if (!c) std::abort();
  return std::move(*c);
}

inline boost::json::value parseJSON(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

// The text at key of a JSON object answer ("" when absent or not text).
inline std::string jsonText(const HTTPResponse& r, std::string_view key) {
  boost::json::value v = parseJSON(r.body);
  const boost::json::value* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

inline const HeaderList kJSON = {{"Content-Type", "application/json"}};

// kJSON with more headers.
inline HeaderList jsonWith(HeaderList more) {
  HeaderList h = kJSON;
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

}  // namespace quillfern::e2e
