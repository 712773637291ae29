// Test fixture of the guard and route tests: a real store in a temporary directory with a clock
// the test sets and a secret box, the handler over it, and requests through the whole chain.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/server/api/funcs.h"
#include "internal/server/api/handler.h"
#include "internal/server/secret/secret.h"

namespace quillfern::api::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::pair<std::string, std::string> cookie(const std::string& token) {
  return {"Cookie", "quillfern_session=" + token};
}
inline std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}
inline std::pair<std::string, std::string> basic(std::string_view user, std::string_view pass) {
  return {"Authorization",
          "Basic " + encoding::Base64Encode(std::string(user) + ":" + std::string(pass))};
}

// The page templates of every handler in a test binary, parsed once.
inline const tmpl::Set& templates() {
  static const std::unique_ptr<tmpl::Set> set = [] {
    Result<std::unique_ptr<tmpl::Set>> parsed = ParsePageTemplates();
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? std::move(*parsed) : std::make_unique<tmpl::Set>();
  }();
  return *set;
}

class ServeTest : public ::testing::Test {
 protected:
  using time_point = std::chrono::system_clock::time_point;
  static constexpr int64_t kNow = 1'709'856'000'000;  // the store's clock at the start

  void SetUp() override {
    char tmpl[] = "/tmp/qf-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store::OpenOptions o;
    o.dir = root_ + "/data";
    o.log = [](std::string_view) {};
    o.clock = &clock_;
    Result<std::unique_ptr<store::Store>> s = store::Store::Open(o);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    Result<secret::Box> box = secret::LoadOrCreate(root_ + "/data/secret.key");
    ASSERT_TRUE(box) << box.error().text();
    box_ = std::make_unique<secret::Box>(*box);
    store_->SetSecretBox(box_.get());
  }
  void TearDown() override {
    handler_.reset();
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(root_);
  }

  void makeHandler(std::string admin_user = "", std::string admin_pass = "") {
    HandlerOptions o;
    o.templates = &templates();
    o.admin_user = std::move(admin_user);
    o.admin_pass = std::move(admin_pass);
    Result<std::unique_ptr<Handler>> h = NewHandler(*store_, std::move(o));
    ASSERT_TRUE(h) << h.error().text();
    handler_ = std::move(*h);
  }

  struct Answer {
    int status = 0;
    http::Header header;
    std::string body;

    boost::json::value json() const {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(body, ec);
      EXPECT_FALSE(ec) << body;
      return v;
    }
    // The text at key of the object answered ("" when it is not text).
    std::string str(std::string_view key) const {
      boost::json::value v = json();
      const boost::json::value* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
      return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
    }
    std::string err() const { return str("error"); }
  };

  // One request through the whole chain; a body is declared as JSON unless the headers give a
  // "Content-Type".
  Answer serve(std::string_view method, std::string_view target, const Headers& headers = {},
               std::string_view body = "", std::string_view peer = "192.0.2.7:5555") {
    Result<http::Request> r = http::Request::Make(method, target);
    EXPECT_TRUE(r) << target;
    r->host = "monitor:8080";
    r->remote_addr = std::string(peer);
    for (const auto& [k, v] : headers) r->header.Add(k, v);
    if (!body.empty() && !r->header.Has("Content-Type")) {
      r->header.Set("Content-Type", "application/json");
    }
    r->SetBody(std::string(body));
    r->SetStopToken(stop_);
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.status(), rec.sent_header(), rec.body()};
  }

  std::string root_;
  FakeClock clock_{FakeClock::FromMS(kNow)};  // moved by the tests
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<secret::Box> box_;
  std::unique_ptr<Handler> handler_;
  std::stop_token stop_;  // handed to every request served: a caller that went away, say
};

}  // namespace quillfern::api::testing
