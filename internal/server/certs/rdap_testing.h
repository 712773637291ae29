// Test helper: an RDAP bootstrap file and registry answers served by our own HTTP receiver on
// 127.0.0.1, path by path, with a count of the requests each path got.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http/server.h"

namespace quillfern::certs::testing {

class RDAPServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  RDAPServer() {
    http::ServerOptions o;
    o.io_threads = 1;
    o.min_workers = 1;
    o.max_workers = 2;
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
        std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~RDAPServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
  }
  RDAPServer(const RDAPServer&) = delete;
  RDAPServer& operator=(const RDAPServer&) = delete;

  std::string URL(std::string_view path) const {
    return "http://" + server_->Addr() + std::string(path);
  }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string Accept(const std::string& path) {
    std::lock_guard lock(mu_);
    return accept_[path];
  }

  // A bootstrap file that sends each of the suffixes to base.
  static std::string Bootstrap(const std::string& suffixes_json, const std::string& base) {
    return R"({"version":"1.0","services":[[)" + suffixes_json + R"(,[")" + base + R"("]]]})";
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Reply reply{404, "{}"};
    {
      std::lock_guard lock(mu_);
      ++hits_[r.path];
      accept_[r.path] = std::string(r.header.Get("Accept"));
      if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
    }
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;       // guarded by mu_
  std::map<std::string, int> hits_;            // guarded by mu_
  std::map<std::string, std::string> accept_;  // guarded by mu_
};

}  // namespace quillfern::certs::testing
