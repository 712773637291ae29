// Test fixture of the store tests: a temporary data directory, a settable clock, a log that
// keeps its lines, and a side connection for arranging rows the operations under test read.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/store.h"

namespace quillfern::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  OpenOptions options() {
    OpenOptions o;
    o.dir = dir_;
    o.clock = &clock_;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return o;
  }

  // Opens the store on dir_ (closing an open one first); fails the test on error.
  Store& open() {
    if (store_) {
      EXPECT_TRUE(store_->Close());
      store_.reset();
    }
    Result<std::unique_ptr<Store>> s = Store::Open(options());
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) std::abort();
    store_ = std::move(*s);
    return *store_;
  }
  void close() {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
    store_.reset();
  }

  // A separate read-write connection on fleet.db with foreign keys on.
  sqlite::Conn side() {
    Result<sqlite::Conn> c = sqlite::Conn::Open(dir_ + "/fleet.db");
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    EXPECT_TRUE(c->ExecScript("PRAGMA foreign_keys = ON"));
    return std::move(*c);
  }
  // Runs sql on a side connection, failing the test on error.
  void exec(std::string_view sql) {
    sqlite::Conn c = side();
    Status st = c.ExecScript(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
  }
  int64_t count(std::string_view sql) {
    sqlite::Conn c = side();
    Result<int64_t> n = c.QueryValue<int64_t>(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
    return n ? *n : -1;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(log_mu_);
    log_.clear();
  }
  bool logged(std::string_view needle) {
    for (const std::string& l : logLines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
  std::string dir_;
  FakeClock clock_;  // 2023-11-14, moved by the tests
  std::unique_ptr<Store> store_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
};

}  // namespace quillfern::store::testing
