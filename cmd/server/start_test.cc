// The listeners' shutdown, with a request still running when the grace ends.
#include "cmd/server/start.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillfern::cmd {
namespace {

using namespace std::chrono_literals;

// Sends one request to addr ("127.0.0.1:port") and leaves the connection open.
int sendRequest(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return fd;
}

TEST(Shutdown, WaitsForRequestsPastTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto slow = [&](http::ResponseWriter& w, http::Request&) {
    entered.set_value();
    released.wait();
    std::this_thread::sleep_for(50ms);  // still at work when the caller lets go
    finished = true;
    (void)w.Write("done");
  };
  http::ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 1;
  Result<std::unique_ptr<http::Server>> plain = http::Server::Listen("127.0.0.1:0", slow, o);
  Result<std::unique_ptr<http::Server>> https = http::Server::Listen(
      "127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {}, o);
  ASSERT_TRUE(plain && https);
  std::thread serving([&] { (void)(*plain)->Serve(); });
  std::thread serving_https([&] { (void)(*https)->Serve(); });
  int fd = sendRequest((*plain)->Addr());
  entered.get_future().wait();

  // The deadline has already passed: the request is cut short, and shutdown still returns only
  // once its handler is done, so that nothing it uses is closed under it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  Status down = shutdownListeners(https->get(), **plain, std::chrono::steady_clock::now());
  EXPECT_TRUE(finished.load());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(http::kShutdownDeadline));
  releaser.join();
  serving.join();
  serving_https.join();
  close(fd);
}

TEST(Shutdown, WithoutHTTPS) {
  Result<std::unique_ptr<http::Server>> plain = http::Server::Listen(
      "127.0.0.1:0", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  ASSERT_TRUE(plain);
  std::thread serving([&] { (void)(*plain)->Serve(); });
  EXPECT_TRUE(shutdownListeners(nullptr, **plain, std::chrono::steady_clock::now() + 5s));
  serving.join();
}

}  // namespace
}  // namespace quillfern::cmd
