/*
 * Runs an HTTP or HTTPS server inside the test process and records what reaches it. Start binds
 * the port, then gives Serve a thread of its own. Each request passes through serve, which runs
 * the answer and then updates the counters under mu_; the accessors read them under the same lock,
 * and WaitFor sleeps until serve signals.
 */
#include "internal/server/notify/receiver_testing.h"

#include <utility>

#include "internal/platform/testpki/testpki.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::notify::testing {

using namespace std::chrono_literals;

quillfern::Result<std::unique_ptr<Receiver>> Receiver::Start(Answer answer, const Options& opts) {
  // The handler and the thread below keep this raw heap address, which stays the same when rx is
  // moved to the caller.
  std::unique_ptr<Receiver> rx(new Receiver(std::move(answer), opts.keep));
  http::ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 1;
  o.max_workers = opts.workers;
  if (opts.certificate) o.certificate = [c = opts.certificate] { return c; };
  QF_ASSIGN_OR_RETURN(
      rx->server_,
      http::Server::Listen(
          "127.0.0.1:0",
          [r = rx.get()](http::ResponseWriter& w, http::Request& req) { r->serve(w, req); },
          std::move(o)),
      "receiver");
  rx->thread_ = std::thread([r = rx.get()] { (void)r->server_->Serve(); });
  return rx;
}

Receiver::~Receiver() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  // The thread ends only once Serve returns, so Shutdown has to come first.
  thread_.join();
}

void Receiver::serve(http::ResponseWriter& w, http::Request& r) {
  Received got;
  got.method = r.method;
  got.target = r.target;
  got.header = r.header;
  got.peer = r.remote_addr;
  if (quillfern::Result<std::string_view> body = r.Body(); body) got.body = std::string(*body);
  // Puts the body back for answer_ to read; after a failed read it is empty, and the request still
  // counts.
  r.SetBody(got.body);
  answer_(w, r);
  // Locked only after answer_ returns, so answers can overlap, and one that calls Count does not
  // yet see its own request.
  std::lock_guard lock(mu_);
  ++count_;
  peers_.insert(got.peer);
  if (keep_) requests_.push_back(std::move(got));
  cv_.notify_all();
}

std::string Receiver::URL(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://" + server_->Addr() + std::string(path);
}

size_t Receiver::Connections() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

size_t Receiver::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<Received> Receiver::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Tests count_ rather than requests_.size(), so it also works when keep is false. The count
  // never drops: n is a total since Start.
  return cv_.wait_for(lock, wait, [&] { return count_ >= n; });
}

Receiver::Answer Answering(int status, std::string body) {
  return [status, body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
  };
}

quillfern::Result<std::shared_ptr<const http::Certificate>> SelfSigned() {
  QF_ASSIGN_OR_RETURN(tlsconf::PEMPair pair,
                      tlsconf::SelfSigned("127.0.0.1", 24h, std::chrono::system_clock::now()));
  return http::Certificate::FromPEM(pair.certificate_pem, pair.private_key_pem);
}

quillfern::Result<TestPKI> MakeTestPKI() {
  QF_ASSIGN_OR_RETURN(testpki::PKI pki, testpki::Make());
  TestPKI out;
  out.ca_pem = std::move(pki.ca_pem);
  QF_ASSIGN_OR_RETURN(out.leaf, http::Certificate::FromPEM(pki.leaf_pem, pki.leaf_key_pem),
                      "test pki");
  return out;
}

}  // namespace quillfern::notify::testing
