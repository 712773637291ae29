#include "internal/server/probe/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/outbound/transfer.h"

namespace quillfern::probe {
namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(10);  // the TLS handshake included
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr long kExpectContinueMS = 1'000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleConnections = 512;
constexpr size_t kIdlePerHost = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kKeepAlive = std::chrono::seconds(30);

// What the prober reads of the header lines of one transfer.
struct Exchange {
  bool follow = true;
  int code = 0;  // of the answer whose header is being read or was read last
  bool has_location = false;

  void readHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // "HTTP/1.1 200 OK", "HTTP/2 301"
      code = 0;
      has_location = false;
      if (size_t sp = line.find(' '); sp != std::string_view::npos) {
        std::string_view digits = line.substr(sp + 1, 3);
        (void)std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
    } else if (text::StartsWithFold(line, "location:")) {
      has_location = true;
    }
  }

  // The last header read is that of the answer itself, not of a redirect that is followed or an
  // interim 1xx.
  bool answered(const outbound::Transfer& t) const {
    if (!t.header_done() || code < 200) return false;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    return !(follow && redirect && has_location);
  }
};

// Why the transfer failed, in the words of what failed; never the method or the address asked
// for.
std::string failureText(const outbound::Transfer& t, CURL* c, CURLcode rc, const Exchange& ex,
                        Steady::time_point deadline) {
  if (!t.refusal().empty() && !ex.answered(t)) return t.refusal();
  if (rc == CURLE_OPERATION_TIMEDOUT && Steady::now() >= deadline) {
    return "context deadline exceeded";
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return fmt::format("stopped after {} redirects", kMaxRedirects);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0 && !t.dialled().empty()) {
    // The words of the guarded dialer: "dial tcp 127.0.0.1:9: connect: connection refused".
    return fmt::format("dial tcp {}: connect: {}", t.dialled(),
                       SysError(static_cast<int>(os_errno)).text());
  }
  return t.Message(rc);
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL's scheme in lower case, or the reason it cannot be requested.
Result<std::string> schemeOf(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Error(kBadRequest, curl_url_strerror(rc)));
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return Fail(Error(kBadRequest, curl_url_strerror(rc)));
  std::string out = text::ASCIILower(scheme);
  curl_free(scheme);
  return out;
}

// "scheme://host:port" of url, the key of its idle connections; empty when it does not parse.
std::string originOf(const char* url) { return outbound::Origin(url).value_or(""); }

}  // namespace

// The pool: a transfer handle keeps the connection of its last transfer open, so an idle
// handle is an idle connection, kept by the origin it is connected to.
struct HTTPClient::Transport {
  struct Idle {
    outbound::Easy easy;
    Steady::time_point since;
  };

  TransportOptions opts;
  outbound::Roots roots;  // empty paths without verification
  // The DNS cache and TLS sessions that every transfer of the transport shares.
  outbound::Share share{CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
  std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;  // guarded by mu; by origin, oldest first
  size_t idle_total = 0;                         // guarded by mu

  // A handle for origin: its newest idle one when there is one, else a fresh one (null when
  // none can be made). Whether it was fresh goes to fresh.
  outbound::Easy take(const std::string& origin, bool& fresh) {
    std::vector<outbound::Easy> expired;  // closed outside the lock
    outbound::Easy out;
    {
      std::lock_guard lock(mu);
      prune(expired);
      if (auto it = idle.find(origin); it != idle.end() && !it->second.empty()) {
        out = std::move(it->second.back().easy);
        it->second.pop_back();
        --idle_total;
        if (it->second.empty()) idle.erase(it);
      }
    }
    fresh = !out;
    if (fresh) out = outbound::NewEasy();
    return out;
  }

  // Keeps the handle, and so its open connection, as an idle one of origin while that origin
  // has fewer than kIdlePerHost and the pool fewer than kMaxIdleConnections; else closes it.
  void give(const std::string& origin, outbound::Easy easy) {
    std::vector<outbound::Easy> expired;
    std::lock_guard lock(mu);
    prune(expired);
    std::deque<Idle>& q = idle[origin];
    if (origin.empty() || q.size() >= kIdlePerHost || idle_total >= kMaxIdleConnections) {
      if (q.empty()) idle.erase(origin);
      expired.push_back(std::move(easy));
      return;
    }
    q.push_back(Idle{std::move(easy), Steady::now()});
    ++idle_total;
  }

  // Moves the handles idle for kIdleTimeout or longer to out. Called with mu held.
  void prune(std::vector<outbound::Easy>& out) {
    const Steady::time_point cut = Steady::now() - kIdleTimeout;
    for (auto it = idle.begin(); it != idle.end();) {
      std::deque<Idle>& q = it->second;
      while (!q.empty() && q.front().since <= cut) {
        out.push_back(std::move(q.front().easy));
        q.pop_front();
        --idle_total;
      }
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

HTTPClient::HTTPClient(TransportOptions opts) : transport_(std::make_shared<Transport>()) {
  if (opts.clock == nullptr) opts.clock = &SystemClock();
  if (opts.verify) transport_->roots = outbound::SystemRoots();
  transport_->opts = opts;
}

HTTPClient::~HTTPClient() = default;
HTTPClient::HTTPClient(const HTTPClient&) = default;
HTTPClient& HTTPClient::operator=(const HTTPClient&) = default;

HTTPClient HTTPClient::WithoutRedirects() const {
  HTTPClient c = *this;
  c.follow_redirects_ = false;
  return c;
}

void HTTPClient::CloseIdle() const {
  std::map<std::string, std::deque<Transport::Idle>> idle;  // closed outside the lock
  std::lock_guard lock(transport_->mu);
  idle.swap(transport_->idle);
  transport_->idle_total = 0;
}

Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req, std::stop_token stop,
                                    Steady::time_point deadline) const {
  if (!http::IsToken(req.method)) {
    return Fail(Error(kBadRequest, "invalid method " + Quote(req.method)));
  }
  QF_ASSIGN_OR_RETURN(std::string scheme, schemeOf(req.url));
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(scheme));
  }
  // Rounded up, so that libcurl's limit never ends before the deadline.
  QF_ASSIGN_OR_RETURN(std::chrono::milliseconds left,
                      outbound::TimeAllowed(stop, deadline, std::nullopt, /*round_up=*/true));

  const TransportOptions& opts = transport_->opts;
  bool fresh = false;
  outbound::Easy easy = transport_->take(originOf(req.url.c_str()), fresh);
  if (!easy) return Fail("could not start a transfer");
  CURL* c = easy.get();
  // Options go back to their defaults; the open connection and the share stay.
  if (!fresh) curl_easy_reset(c);

  outbound::HeaderList headers;
  for (const auto& [name, value] : req.headers) headers.Add(name + ": " + value);

  outbound::Options o;
  o.url = req.url;
  o.method = req.method;
  o.headers = &headers;
  o.follow_redirects = follow_redirects_;
  o.max_redirects = kMaxRedirects;
  o.timeout = left;
  o.connect_timeout = kConnectTimeout;
  o.keep_alive = kKeepAlive;
  o.max_connects = 1;  // the connection of the last transfer
  o.max_idle = kIdleTimeout;
  o.verify = opts.verify ? outbound::Verify::kRoots : outbound::Verify::kOff;
  o.roots = &transport_->roots;
  if (fresh) o.share = transport_->share.get();
  o.keep = req.body_limit;
  o.drain = req.drain_limit;
  o.stop = stop;
  o.header_deadline = Steady::now() + kHeaderTimeout;
  outbound::Transfer t(c, std::move(o));
  Exchange ex;
  ex.follow = follow_redirects_;
  t.OnHeader([&ex](std::string_view line) { ex.readHeaderLine(line); });
  HTTPResponse res;
  t.OnKept([&] { res.read_end = opts.clock->Now(); });
  // A proxy's answer to CONNECT is not the answer to the request.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMS);

  const CURLcode rc = t.Perform();
  const bool clean = t.Clean(rc);
  Result<HTTPResponse> out;
  if (!clean && !ex.answered(t)) {
    Error err(failureText(t, c, rc, ex, deadline));
    if (!t.refusal().empty()) err = std::move(err).Mark(netguard::kBlocked);
    out = Fail(std::move(err));
  } else {
    res.status = t.ResponseCode();
    res.body = std::move(t.body());
    if (!t.kept_all()) {
      res.read_end = opts.clock->Now();
      // Past the kept part an error no longer counts: that part was read whole.
      if (!clean) res.body_error = failureText(t, c, rc, ex, deadline);
    }
    out = std::move(res);
  }
  // Only a transfer that ended cleanly leaves a connection worth keeping (one cut short is
  // closed by libcurl, and the handle would only cost a slot).
  if (rc == CURLE_OK) {
    std::string origin = originOf(t.EffectiveURL());
    // The callbacks' data dies here: no option may point at it while the handle is idle.
    curl_easy_reset(c);
    transport_->give(origin, std::move(easy));
  }
  return out;
}

}  // namespace quillfern::probe
