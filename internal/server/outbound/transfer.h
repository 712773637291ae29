// The libcurl transfers the server makes on its own (the prober, the notification client, the
// registration lookups): one handle's options, its address guard, its header, body and progress
// callbacks with their size caps, and the texts of its failures. Each client keeps its own
// limits and words; what differs between them is an option here.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::outbound {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A fresh transfer handle, libcurl being set up once per process first; null when none can be
// made.
Easy NewEasy();

// Header lines to send, in the order added.
class HeaderList {
 public:
  void Add(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Deleter> list_;
};

// What the transfers of one client share (kinds such as CURL_LOCK_DATA_DNS), with one lock per
// kind. Safe for transfers on many threads at once; outlives every handle that uses it.
class Share {
 public:
  explicit Share(std::initializer_list<curl_lock_data> kinds);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void unlock(CURL*, curl_lock_data data, void* userp);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Where OpenSSL finds the trusted roots: its environment variables (SSL_CERT_FILE,
// SSL_CERT_DIR) first, else its built-in paths; a path that does not exist is left empty. A
// client verifying against them trusts what the system's other TLS clients trust.
struct Roots {
  std::string file;
  std::string dir;
};
Roots SystemRoots();

// How server certificates are checked.
enum class Verify {
  kLibraryDefault,  // as libcurl does unless told otherwise
  kRoots,           // peer and host name against Options::roots
  kOff,             // not at all
};

// What one transfer asks for; a zero limit leaves libcurl's own.
struct Options {
  std::string url;
  std::string method = "GET";
  // Sent for a method other than GET and HEAD; without it such a method sends no body.
  const std::string* body = nullptr;
  const HeaderList* headers = nullptr;  // outlives the transfer
  bool follow_redirects = true;
  long max_redirects = 10;
  std::chrono::milliseconds timeout{0};          // the whole transfer; must be above 0
  std::chrono::milliseconds connect_timeout{0};  // the TLS handshake included; 0: libcurl's
  std::chrono::seconds keep_alive{0};            // TCP keep-alive idle and interval; 0: off
  long max_connects = 0;                         // connections the handle keeps; 0: libcurl's
  std::chrono::seconds max_idle{0};  // a kept connection idle longer is not reused; 0: libcurl's
  // Every address, a redirect's included, passes netguard::RefuseBlockedSockaddr before it is
  // connected to.
  bool guard = true;
  Verify verify = Verify::kLibraryDefault;
  // For Verify::kRoots; an empty path is none at all, not libcurl's built-in one.
  const Roots* roots = nullptr;
  CURLSH* share = nullptr;  // null: none set
  // The body: at most keep bytes are kept, the next drain bytes are read and dropped, and the
  // transfer ends at the byte after those; with end_when_kept it ends as soon as keep bytes are
  // kept.
  size_t keep = std::numeric_limits<size_t>::max();
  size_t drain = 0;
  bool end_when_kept = false;
  std::stop_token stop;  // a stop request ends the transfer
  // A header not read whole by then ends the transfer.
  std::optional<std::chrono::steady_clock::time_point> header_deadline;
};

// One transfer on a handle: the constructor sets the handle's options and points its callbacks
// at this object, which therefore stays in place until the handle is reset or freed. Not safe
// for concurrent use.
class Transfer {
 public:
  Transfer(CURL* c, Options opts);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sees every header line as received, status lines and the blank end of each header
  // included.
  void OnHeader(std::function<void(std::string_view line)> fn) { on_header_ = std::move(fn); }
  // Runs once when keep bytes of the body are kept.
  void OnKept(std::function<void()> fn) { on_kept_ = std::move(fn); }

  CURLcode Perform();
  // rc is a success: no error, or the end of a body cut at its cap.
  bool Clean(CURLcode rc) const;
  // Why the transfer failed, the guard aside: "context canceled" after a stop request,
  // "timeout awaiting response headers" past the header deadline, else libcurl's message.
  std::string Message(CURLcode rc) const;

  // The guard's text when it refused an address; empty otherwise.
  const std::string& refusal() const { return refusal_; }
  // "ip:port" of the last connection attempt.
  const std::string& dialled() const { return dialled_; }
  // The header of the answer last begun has been read whole.
  bool header_done() const { return header_done_; }
  // keep bytes of the body are kept.
  bool kept_all() const { return kept_all_; }
  // The body was cut at its cap and the transfer ended there.
  bool capped() const { return capped_; }
  std::string& body() { return body_; }
  // Drops the body read so far, as for a new answer.
  void ResetBody();

  int ResponseCode() const;
  // The address last asked for, a redirect's included; null when unknown.
  const char* EffectiveURL() const;

 private:
  static curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* addr);
  static size_t onHeader(char* data, size_t size, size_t n, void* userp);
  static size_t onBody(char* data, size_t size, size_t n, void* userp);
  static int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* c_;
  Options opts_;
  std::function<void(std::string_view)> on_header_;
  std::function<void()> on_kept_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::string refusal_;
  std::string dialled_;
  bool header_done_ = false;
  bool header_late_ = false;
  bool kept_all_ = false;
  bool capped_ = false;
  size_t drained_ = 0;
  std::string body_;
};

// The time a transfer may take: what is left before deadline, at most limit when given, in whole
// milliseconds (rounded up with round_up, so that libcurl's limit never ends before the
// deadline). Fails with "context canceled" after a stop request and with "context deadline
// exceeded" when no time is left.
Result<std::chrono::milliseconds> TimeAllowed(const std::stop_token& stop,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::optional<std::chrono::milliseconds> limit,
                                              bool round_up = false);

// "scheme://host:port" of url (the port filled in from the scheme when it gives none); nothing
// when url is null or does not parse.
std::optional<std::string> Origin(const char* url);

}  // namespace quillfern::outbound
