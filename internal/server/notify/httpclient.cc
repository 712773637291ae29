#include "internal/server/notify/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"

namespace quillfern::notify {

struct HTTPClient::Impl {
  bool insecure = false;
  std::chrono::milliseconds request_limit = kSendTimeout;
  std::string ca_file;  // empty: none
  std::string ca_dir;   // empty: none
  CURLSH* share = nullptr;
  // One lock per kind of shared data (connections, DNS, TLS sessions, ...).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

constexpr long kConnectTimeoutMS = 10'000;
constexpr long kMaxRedirects = 10;
constexpr long kMaxIdleConnections = 20;
constexpr long kIdleSeconds = 90;
constexpr long kKeepAliveSeconds = 30;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<HTTPClient::Impl*>(userp)->locks.at(static_cast<size_t>(data)).lock();
}
void unlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<HTTPClient::Impl*>(userp)->locks.at(static_cast<size_t>(data)).unlock();
}

// Where OpenSSL looks for trusted roots: its environment variable, else its built-in path.
std::string opensslPath(const char* env_name, const char* builtin) {
  const char* env = std::getenv(env_name);
  std::string path = env != nullptr ? env : builtin;
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? path : std::string();
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HTTPClient::Impl> newTransport(bool insecure,
                                               std::chrono::milliseconds request_limit) {
  globalInit();
  auto impl = std::make_unique<HTTPClient::Impl>();
  impl->insecure = insecure;
  impl->request_limit = request_limit;
  if (!insecure) {
    impl->ca_file = opensslPath(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    impl->ca_dir = opensslPath(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  }
  impl->share = curl_share_init();
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return impl;
}

// What one request's callbacks share.
struct Exchange {
  const SendContext* ctx = nullptr;
  std::string refusal;  // the guard's text when it refused an address
  size_t body_limit = 0;
  bool cut = false;  // the body reached body_limit and the transfer was ended there
  HTTPResponse response;
};

curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(clientp);
  Status st = netguard::RefuseBlockedSockaddr(&addr->addr, addr->addrlen);
  if (!st) {
    ex->refusal = st.error().text();
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  // Every answer of a redirect chain starts with its status line: "HTTP/1.1 404 Not Found".
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view reason;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      if (size_t sp2 = line.find(' ', sp + 1); sp2 != std::string_view::npos) {
        reason = line.substr(sp2 + 1);
      }
    }
    ex->response.reason = std::string(reason);
    ex->response.header.clear();
    return size * n;
  }
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.header.Add(text::TrimASCII(line.substr(0, colon)),
                            text::TrimASCII(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string& body = ex->response.body;
  if (ex->body_limit > 0 && body.size() + size * n >= ex->body_limit) {
    // Enough read: ending the transfer here saves fetching the rest.
    body.append(data, ex->body_limit - body.size());
    ex->cut = true;
    return 0;
  }
  body.append(data, size * n);
  return size * n;
}

// A header value may not hold control characters other than the tab: a CR or LF would start a
// header of its own.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->ctx->stop().stop_requested() ? 1 : 0;
}

constexpr std::string_view kUnreadable = "(address not readable)";

// The address as errors may show it: scheme, host and port only. For the chat channels the
// path is the credential. kUnreadable for an address without a scheme or that does not parse.
std::string shownAddress(const char* url) {
  CURLU* u = curl_url();
  std::string out(kUnreadable);
  if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = fmt::format("{}://{}:{}", scheme, host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient> HTTPClient::Make(bool insecure,
                                             std::chrono::milliseconds request_limit) {
  return std::make_unique<HTTPClient>(newTransport(insecure, request_limit));
}

quillfern::Result<HTTPResponse> HTTPClient::Do(const SendContext& ctx,
                                               const HTTPRequest& req) const {
  const std::string shown = shownAddress(req.url.c_str());
  const auto failure = [&](std::string_view at, std::string_view why) {
    return Error(fmt::format("{} {}: {}", req.method, at, why));
  };
  const auto fail = [&](std::string_view at, std::string_view why) {
    return Fail(failure(at, why));
  };
  // libcurl would guess a scheme for an address without one.
  if (shown == kUnreadable) return fail(shown, "not an http:// or https:// address");
  if (!http::IsToken(req.method)) return fail(shown, "invalid method " + Quote(req.method));
  for (const auto& [name, value] : req.headers) {
    if (!http::IsToken(name)) return fail(shown, "invalid header field name " + Quote(name));
    if (!isFieldValue(value)) return fail(shown, "invalid header field value for " + Quote(name));
  }
  if (ctx.stop().stop_requested()) return fail(shown, "context canceled");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::steady_clock::duration>(
          ctx.deadline() - std::chrono::steady_clock::now(), impl_->request_limit));
  if (left.count() <= 0) return fail(shown, "context deadline exceeded");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(shown, "could not start a transfer");
  CURL* c = easy.get();
  Exchange ex;
  ex.ctx = &ctx;
  ex.body_limit = req.body_limit;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    // libcurl drops a header written "Name:" and sends "Name;" as one with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip before a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // The answer to a HEAD has no body whatever its Content-Length says: without this libcurl
    // would wait for one until the request's limit.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMS);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  if (impl_->insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, impl_->ca_file.empty() ? nullptr : impl_->ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, impl_->ca_dir.empty() ? nullptr : impl_->ca_dir.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string at = effective != nullptr ? shownAddress(effective) : shown;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.cut)) {
    if (!ex.refusal.empty()) return Fail(failure(at, ex.refusal).Mark(netguard::kBlocked));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(at, "context canceled");
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return fail(at, why);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status = static_cast<int>(code);
  if (ex.response.reason.empty())
    ex.response.reason = std::string(http::StatusText(ex.response.status));
  return std::move(ex.response);
}

const HTTPClient& httpClient(bool insecure) {
  static std::once_flag once;
  static HTTPClient* verifying = nullptr;
  static HTTPClient* skipping = nullptr;
  std::call_once(once, [] {
    // Never destroyed: sends may run until the process ends.
    verifying = HTTPClient::Make(false).release();
    skipping = HTTPClient::Make(true).release();
  });
  return insecure ? *skipping : *verifying;
}

std::string statusLine(const HTTPResponse& res) {
  if (res.reason.empty()) return std::to_string(res.status);
  return fmt::format("{} {}", res.status, res.reason);
}

std::string firstLine(std::string_view text) {
  constexpr size_t kMax = 200;
  if (text.empty()) return "no message";
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > kMax) return std::string(line.substr(0, kMax)) + "\u2026";
  return std::string(line);
}

}  // namespace quillfern::notify
