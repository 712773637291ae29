#include "internal/server/probe/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"

namespace quillfern::probe {
namespace {

using Steady = std::chrono::steady_clock;

constexpr long kConnectTimeoutMS = 10'000;  // the TLS handshake included
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr long kExpectContinueMS = 1'000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleConnections = 512;
constexpr size_t kIdlePerHost = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr long kKeepAliveSeconds = 30;

// The DNS cache and TLS sessions that every transfer of a transport shares.
struct Share {
  CURLSH* share = nullptr;
  // One lock per kind of shared data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Share*>(userp)->locks.at(static_cast<size_t>(data)).unlock();
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Where OpenSSL finds the trusted roots (its environment variable first), so that the verifying
// transport trusts what the system's other TLS clients trust.
std::string rootsAt(const char* env_name, const char* builtin) {
  const char* env = std::getenv(env_name);
  std::string path = env != nullptr ? env : builtin;
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? path : std::string();
}

// What one transfer's callbacks share.
struct Exchange {
  const Clock* clock = nullptr;
  std::stop_token stop;
  Steady::time_point header_deadline;
  bool follow = true;
  size_t keep = 0;
  size_t drain = 0;

  std::string refusal;  // the guard's text when it refused an address
  std::string dialled;  // "ip:port" of the last connection attempt
  int code = 0;         // of the answer whose header is being read or was read last
  bool has_location = false;
  bool header_done = false;
  bool header_late = false;  // no header within kHeaderTimeout
  bool kept_all = false;     // body_limit bytes kept
  size_t drained = 0;
  bool drained_all = false;  // drain_limit bytes dropped as well: the transfer was ended there
  HTTPResponse response;

  // The last header read is that of the answer itself, not of a redirect that is followed or an
  // interim 1xx.
  bool answered() const {
    if (!header_done || code < 200) return false;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    return !(follow && redirect && has_location);
  }
};

curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(clientp);
  uint16_t port = 0;
  if (auto ip = netguard::IPAddress::FromSockaddr(&addr->addr, addr->addrlen, &port)) {
    ex->dialled = netguard::JoinHostPort(ip->String(), std::to_string(port));
  }
  if (Status st = netguard::RefuseBlockedSockaddr(&addr->addr, addr->addrlen); !st) {
    ex->refusal = st.error().text();
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // "HTTP/1.1 200 OK", "HTTP/2 301"
    ex->code = 0;
    ex->has_location = false;
    ex->header_done = false;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view digits = line.substr(sp + 1, 3);
      (void)std::from_chars(digits.data(), digits.data() + digits.size(), ex->code);
    }
  } else if (line == "\r\n" || line == "\n") {
    ex->header_done = true;
  } else if (text::StartsWithFold(line, "location:")) {
    ex->has_location = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  size_t taken = 0;
  if (!ex->kept_all) {
    std::string& body = ex->response.body;
    taken = std::min(len, ex->keep - body.size());
    body.append(data, taken);
    if (body.size() == ex->keep) {
      ex->kept_all = true;
      ex->response.read_end = ex->clock->Now();
    }
  }
  ex->drained += len - taken;
  if (ex->drained > ex->drain) {
    ex->drained_all = true;
    return 0;  // ends the transfer; the connection is not reused
  }
  return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->stop.stop_requested()) return 1;
  if (!ex->header_done && Steady::now() >= ex->header_deadline) {
    ex->header_late = true;
    return 1;
  }
  return 0;
}

// Why the transfer failed, in the words of what failed; never the method or the address asked
// for.
std::string failureText(CURL* c, CURLcode rc, const Exchange& ex, const char* errbuf,
                        Steady::time_point deadline) {
  if (!ex.refusal.empty() && !ex.answered()) return ex.refusal;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (ex.header_late) return "timeout awaiting response headers";
    return "context canceled";
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && Steady::now() >= deadline) {
    return "context deadline exceeded";
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return fmt::format("stopped after {} redirects", kMaxRedirects);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0 && !ex.dialled.empty()) {
    // The words of the guarded dialer: "dial tcp 127.0.0.1:9: connect: connection refused".
    return fmt::format("dial tcp {}: connect: {}", ex.dialled,
                       SysError(static_cast<int>(os_errno)).text());
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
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
std::string originOf(const char* url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (url == nullptr || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return "";
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = fmt::format("{}://{}:{}", scheme, host, port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

// The pool: a transfer handle keeps the connection of its last transfer open, so an idle
// handle is an idle connection, kept by the origin it is connected to.
struct HTTPClient::Transport {
  struct Idle {
    Easy easy;
    Steady::time_point since;
  };

  TransportOptions opts;
  std::string ca_file;  // empty: none
  std::string ca_dir;   // empty: none
  Share share;
  std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;  // guarded by mu; by origin, oldest first
  size_t idle_total = 0;                         // guarded by mu

  // A handle for origin: its newest idle one when there is one, else a fresh one (null when
  // none can be made). Whether it was fresh goes to fresh.
  Easy take(const std::string& origin, bool& fresh) {
    std::vector<Easy> expired;  // closed outside the lock
    Easy out;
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
    if (fresh) out.reset(curl_easy_init());
    return out;
  }

  // Keeps the handle, and so its open connection, as an idle one of origin while that origin
  // has fewer than kIdlePerHost and the pool fewer than kMaxIdleConnections; else closes it.
  void give(const std::string& origin, Easy easy) {
    std::vector<Easy> expired;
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
  void prune(std::vector<Easy>& out) {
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
  globalInit();
  if (opts.clock == nullptr) opts.clock = &SystemClock();
  if (opts.verify) {
    transport_->ca_file = rootsAt(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    transport_->ca_dir = rootsAt(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  }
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
  if (stop.stop_requested()) return Fail("context canceled");
  // Rounded up, so that libcurl's limit never ends before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  if (left.count() <= 0) return Fail("context deadline exceeded");

  const TransportOptions& opts = transport_->opts;
  bool fresh = false;
  Easy easy = transport_->take(originOf(req.url.c_str()), fresh);
  if (!easy) return Fail("could not start a transfer");
  CURL* c = easy.get();
  // Options go back to their defaults; the open connection and the share stay.
  if (!fresh) curl_easy_reset(c);
  Exchange ex;
  ex.clock = opts.clock;
  ex.stop = stop;
  ex.header_deadline = Steady::now() + kHeaderTimeout;
  ex.follow = follow_redirects_;
  ex.keep = req.body_limit;
  ex.drain = req.drain_limit;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (fresh) curl_easy_setopt(c, CURLOPT_SHARE, transport_->share.share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is not the answer to the request.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMS);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMS);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);  // the connection of the last transfer
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  if (opts.verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& file = transport_->ca_file;
    const std::string& dir = transport_->ca_dir;
    curl_easy_setopt(c, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  const bool clean = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.drained_all);
  Result<HTTPResponse> out;
  if (!clean && !ex.answered()) {
    Error err(failureText(c, rc, ex, errbuf.data(), deadline));
    if (!ex.refusal.empty()) err = std::move(err).Mark(netguard::kBlocked);
    out = Fail(std::move(err));
  } else {
    HTTPResponse& res = ex.response;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
    if (!ex.kept_all) {
      res.read_end = opts.clock->Now();
      // Past the kept part an error no longer counts: that part was read whole.
      if (!clean) res.body_error = failureText(c, rc, ex, errbuf.data(), deadline);
    }
    out = std::move(res);
  }
  // Only a transfer that ended cleanly leaves a connection worth keeping (one cut short is
  // closed by libcurl, and the handle would only cost a slot).
  if (rc == CURLE_OK) {
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string origin = originOf(effective);
    // The callbacks' data dies here: no option may point at it while the handle is idle.
    curl_easy_reset(c);
    transport_->give(origin, std::move(easy));
  }
  return out;
}

}  // namespace quillfern::probe
