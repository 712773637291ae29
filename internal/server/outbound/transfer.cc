/*
 * Runs single HTTP transfers over libcurl with limits on time and size, cancellation, and an
 * optional check of each address before it is dialled. The Transfer constructor puts its options
 * on a handle and registers itself with the callbacks; Perform then blocks while they record
 * headers, body and reasons for stopping, which Clean and Message interpret afterwards. libcurl
 * holds plain pointers to the Transfer and its error buffer, so it must stay in place while the
 * handle can run. TimeAllowed works out a time limit from a deadline, and Origin reduces an
 * address to scheme, host and port.
 */
#include "internal/server/outbound/transfer.h"

#include <fmt/format.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/server/netguard/netguard.h"

namespace quillfern::outbound {
namespace {

using Steady = std::chrono::steady_clock;

// libcurl's global setup has to come before any handle. NewEasy and Share both call this because
// either may be used first, from any thread.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A variable that is set wins even when its path does not exist; the result is then empty, with no
// return to the built-in path. The error_code overload keeps a failed lookup from throwing.
std::string rootsAt(const char* env_name, const char* builtin) {
  const char* env = std::getenv(env_name);
  std::string path = env != nullptr ? env : builtin;
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? path : std::string();
}

// For libcurl a null pointer unsets a path option, while an empty string would be taken as a path.
const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Easy NewEasy() {
  globalInit();
  return Easy(curl_easy_init());
}

void HeaderList::Add(const std::string& line) {
  // The append takes the old list and returns its head, so ownership is given up before the call
  // and taken back from the result. libcurl copies the line.
  list_.reset(curl_slist_append(list_.release(), line.c_str()));
}

Share::Share(std::initializer_list<curl_lock_data> kinds) {
  globalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
  // The lock callbacks find their mutexes through this pointer, so the Share must not move and
  // must outlive the handles that use it.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  for (curl_lock_data kind : kinds) curl_share_setopt(share_, CURLSHOPT_SHARE, kind);
}

Share::~Share() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// There is one mutex for each kind of shared data, indexed by libcurl's own enum value. The access
// mode is ignored: readers lock each other out too, which is stricter than needed but lets unlock
// work without knowing the mode.
void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Share*>(userp)->locks_.at(static_cast<size_t>(data)).lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<Share*>(userp)->locks_.at(static_cast<size_t>(data)).unlock();
}

Roots SystemRoots() {
  return Roots{
      .file = rootsAt(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      .dir = rootsAt(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
  };
}

Transfer::Transfer(CURL* c, Options opts) : c_(c), opts_(std::move(opts)) {
  curl_easy_setopt(c, CURLOPT_URL, opts_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (opts_.share != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, opts_.share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.data());
  if (opts_.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (opts_.method == "HEAD") {
    // The answer to a HEAD has no body whatever its Content-Length says: without this libcurl
    // would wait for one until the transfer's limit.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (opts_.body != nullptr) {
    // The size must be set before the body: COPYPOSTFIELDS copies at once and would otherwise
    // measure with strlen, cutting the body at its first zero byte. Setting a body also makes the
    // request a POST, so another method only replaces the word.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts_.body->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, opts_.body->c_str());
    if (opts_.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, opts_.method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, opts_.method.c_str());
  }
  // libcurl does not copy this list, so it must live until the transfer ends. Null removes a list
  // left by an earlier use of the handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER,
                   opts_.headers != nullptr ? opts_.headers->get() : nullptr);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts_.max_redirects);
  // libcurl reads 0 as no limit at all. TimeAllowed fails instead of returning 0, so its values
  // can be used here.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opts_.connect_timeout.count()));
  }
  if (opts_.keep_alive.count() > 0) {
    const auto secs = static_cast<long>(opts_.keep_alive.count());
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (opts_.max_connects > 0) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, opts_.max_connects);
  if (opts_.max_idle.count() > 0) {
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.max_idle.count()));
  }
  // The callback gets the resolved address just before a socket is opened, so the check also
  // covers redirect targets and whatever a host name resolves to.
  if (opts_.guard) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // The progress callback is off by default. Without this line neither the stop token nor the
  // header deadline would end a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  switch (opts_.verify) {
    case Verify::kLibraryDefault:
      break;
    // Both paths are always set, to null if empty, so libcurl's built-in locations do not slip in.
    // VERIFYHOST 2 demands that the certificate carries the host's name.
    case Verify::kRoots: {
      static const Roots kNone;
      const Roots& roots = opts_.roots != nullptr ? *opts_.roots : kNone;
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_CAINFO, orNull(roots.file));
      curl_easy_setopt(c, CURLOPT_CAPATH, orNull(roots.dir));
      break;
    }
    case Verify::kOff:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
  }
}

CURLcode Transfer::Perform() { return curl_easy_perform(c_); }

// onBody ends a transfer by reporting a short write. Only with capped_ set is that error the
// intended end and not a failure.
bool Transfer::Clean(CURLcode rc) const {
  return rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && capped_);
}

std::string Transfer::Message(CURLcode rc) const {
  // onProgress is what aborts, for one of two reasons; if the headers were not late, a stop was
  // requested.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return header_late_ ? "timeout awaiting response headers" : "context canceled";
  }
  if (errbuf_[0] != '\0') return errbuf_.data();
  return curl_easy_strerror(rc);
}

// Gives the next body the full keep and drain allowances again. capped_ is not touched.
void Transfer::ResetBody() {
  body_.clear();
  kept_all_ = false;
  drained_ = 0;
}

int Transfer::ResponseCode() const {
  // libcurl writes a long here, so an int would be overrun. The code stays 0 when no answer has
  // come.
  long code = 0;
  curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

// The string belongs to the handle; a caller that needs it longer must copy it.
const char* Transfer::EffectiveURL() const {
  char* url = nullptr;
  curl_easy_getinfo(c_, CURLINFO_EFFECTIVE_URL, &url);
  return url;
}

curl_socket_t Transfer::openSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  uint16_t port = 0;
  // Noted before the check, so that a refused address is known as well. With several attempts the
  // last one stays.
  if (auto ip = netguard::IPAddress::FromSockaddr(&addr->addr, addr->addrlen, &port)) {
    t->dialled_ = netguard::JoinHostPort(ip->String(), std::to_string(port));
  }
  if (Status st = netguard::RefuseBlockedSockaddr(&addr->addr, addr->addrlen); !st) {
    t->refusal_ = st.error().text();
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  // Every answer, an interim one or a redirect's included, starts with its status line
  // ("HTTP/1.1 200 OK", "HTTP/2 301") and ends with a blank line.
  if (line.starts_with("HTTP/")) {
    // Cleared at every status line, so the header deadline also applies to the answer after a
    // redirect or an interim one.
    t->header_done_ = false;
  } else if (line == "\r\n" || line == "\n") {
    t->header_done_ = true;
  }
  if (t->on_header_) t->on_header_(line);
  return size * n;
}

// Keeps the first opts_.keep bytes, then counts the rest against opts_.drain. With keep 2048,
// drain 1000 and end_when_kept off, a chunk of 3000 stores 2048 and drains 952; another 100 make
// 1052 and end the transfer.
size_t Transfer::onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  size_t taken = 0;
  if (!t->kept_all_) {
    // The body never grows beyond keep, so this subtraction cannot wrap around.
    taken = std::min(len, t->opts_.keep - t->body_.size());
    t->body_.append(data, taken);
    if (t->body_.size() == t->opts_.keep) {
      t->kept_all_ = true;
      if (t->on_kept_) t->on_kept_();
    }
  }
  if (t->kept_all_ && t->opts_.end_when_kept) {
    t->capped_ = true;
    return 0;  // ends the transfer: the rest is not fetched
  }
  t->drained_ += len - taken;
  if (t->drained_ > t->opts_.drain) {
    t->capped_ = true;
    return 0;  // ends the transfer; the connection is not reused
  }
  return len;
}

// A return of 1 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. A stop is noticed only at the
// next call, not at once, and it is tested first, so it wins over a late header.
int Transfer::onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->opts_.stop.stop_requested()) return 1;
  if (t->opts_.header_deadline && !t->header_done_ && Steady::now() >= *t->opts_.header_deadline) {
    t->header_late_ = true;
    return 1;
  }
  return 0;
}

Result<std::chrono::milliseconds> TimeAllowed(const std::stop_token& stop,
                                              Steady::time_point deadline,
                                              std::optional<std::chrono::milliseconds> limit,
                                              bool round_up) {
  if (stop.stop_requested()) return Fail("context canceled");
  Steady::duration d = deadline - Steady::now();
  if (limit) d = std::min<Steady::duration>(d, *limit);
  // With 0.4 ms left, rounding up gives 1 ms and one more try, while truncation gives 0 and fails
  // as past the deadline.
  const std::chrono::milliseconds left =
      round_up ? std::chrono::ceil<std::chrono::milliseconds>(d)
               : std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (left.count() <= 0) return Fail("context deadline exceeded");
  return left;
}

std::optional<std::string> Origin(const char* url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // Without flags the parser refuses an address that has no scheme, so such text has no origin.
  if (url == nullptr || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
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

}  // namespace quillfern::outbound
