// The LDAP client: our own TCP dial (time-out, stop request), handed to libldap with
// ldap_init_fd; TLS through libldap's LDAP_OPT_X_TLS_* options on a context of the connection's
// own; requests sent asynchronously and awaited with a time-out; a watchdog thread that cuts the
// socket when a request's time-out or the caller's deadline passes or a stop is requested.
#include "internal/server/auth/ldap_client.h"

#include <fmt/format.h>
#include <ldap.h>
#include <openldap.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/server/netguard/netguard.h"

namespace quillfern::auth {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Where Debian keeps the system's trusted roots.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

enum class Cut { kNone, kRequest, kDeadline, kCancel };

// "15s", "1.5s", "250ms".
std::string shortDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{:g}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

// Ends whatever the connection is doing once the request under way outlives its time-out, the
// caller's deadline passes or the caller asks to stop: it shuts the socket down, so every
// blocking read or write in libldap returns at once, and stops the dial through its token.
class Watchdog {
 public:
  explicit Watchdog(const Deadline& d) : overall_(d.at) {
    if (d.stop.stop_possible()) {
      on_stop_.emplace(d.stop, [this] {
        {
          std::lock_guard lock(mu_);
          cancelled_ = true;
        }
        cv_.notify_all();
      });
    }
    thread_ = std::jthread([this](std::stop_token own) { run(own); });
  }
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stopped when the watchdog cuts: the dial listens to it.
  std::stop_token token() const { return cut_src_.get_token(); }
  SteadyClock::time_point overall() const { return overall_; }

  // The socket to shut down when cutting; -1 forgets it (before libldap closes it).
  void SetFD(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (fd_ >= 0 && cut_ != Cut::kNone) ::shutdown(fd_, SHUT_RDWR);
  }
  // The request under way must end by t (the caller's deadline bounds it too).
  void Arm(SteadyClock::time_point t) {
    {
      std::lock_guard lock(mu_);
      request_ = t;
      changed_ = true;
    }
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    request_ = SteadyClock::time_point::max();
  }
  Cut cut() {
    std::lock_guard lock(mu_);
    return cut_;
  }

 private:
  void run(std::stop_token own) {
    std::unique_lock lock(mu_);
    auto woken = [this] { return cancelled_ || changed_; };
    while (!own.stop_requested()) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (cut_ == Cut::kNone) {
        if (cancelled_) {
          cutLocked(Cut::kCancel);
        } else if (now >= overall_) {
          cutLocked(Cut::kDeadline);
        } else if (now >= request_) {
          cutLocked(Cut::kRequest);
        }
      }
      if (cut_ != Cut::kNone) {
        cv_.wait(lock, own, [] { return false; });  // until the connection goes away
        return;
      }
      changed_ = false;
      const SteadyClock::time_point until = std::min(overall_, request_);
      if (until == SteadyClock::time_point::max()) {
        cv_.wait(lock, own, woken);
      } else {
        cv_.wait_until(lock, own, until, woken);
      }
    }
  }
  void cutLocked(Cut why) {
    cut_ = why;
    cut_src_.request_stop();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  const SteadyClock::time_point overall_;
  std::stop_source cut_src_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int fd_ = -1;                                                       // guarded by mu_
  SteadyClock::time_point request_ = SteadyClock::time_point::max();  // guarded by mu_
  bool cancelled_ = false;                                            // guarded by mu_
  bool changed_ = false;                                              // guarded by mu_
  Cut cut_ = Cut::kNone;                                              // guarded by mu_
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::jthread thread_;  // last: it stops before the members it reads go
};

// The text of a libldap result code, with the server's or library's diagnostic when there is one.
std::string ldapText(int code, const char* diag) {
  std::string s = ldap_err2string(code);
  if (diag != nullptr && *diag != '\0') s += fmt::format(" ({})", diag);
  return s;
}

// The diagnostic message libldap keeps on the handle, or "".
std::string handleDiagnostic(LDAP* ld) {
  char* msg = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg);
  std::string out = msg != nullptr ? msg : "";
  if (msg != nullptr) ldap_memfree(msg);
  return out;
}

int handleCode(LDAP* ld) {
  int code = LDAP_OTHER;
  ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
  return code;
}

timeval toTimeval(std::chrono::microseconds d) {
  if (d.count() < 1000) d = std::chrono::microseconds(1000);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

// The PEM text in a file of its own for libldap to read (removed again by the destructor).
class TempPEM {
 public:
  static Result<TempPEM> Write(std::string_view pem) {
    std::string path = (std::filesystem::temp_directory_path() / "qf-ldap-ca-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail(SysError(errno).Wrap("write CA file"));
    TempPEM f(path);
    size_t done = 0;
    while (done < pem.size()) {
      ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error e = SysError(errno).Wrap("write CA file");
        ::close(fd);
        return Fail(std::move(e));
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return f;
  }
  TempPEM(TempPEM&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  TempPEM& operator=(TempPEM&&) = delete;
  ~TempPEM() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempPEM(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// libldap reads its configuration files and sets up its global state on first use; doing that
// once, up front, keeps concurrent first connections from racing on it.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    int version = LDAP_VERSION3;
    ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
}

}  // namespace

Deadline Deadline::After(std::chrono::steady_clock::duration d, std::stop_token stop) {
  return Deadline{SteadyClock::now() + d, std::move(stop)};
}

const std::vector<std::string>& LDAPEntry::Values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  for (const LDAPAttribute& a : attributes) {
    if (a.name == name) return a.values;
  }
  return kNone;
}

std::string LDAPEntry::First(std::string_view name) const {
  const std::vector<std::string>& v = Values(name);
  return v.empty() ? "" : v.front();
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c > 127) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

struct LDAPConn::Impl {
  explicit Impl(const Deadline& d) : watchdog(d) {}
  ~Impl() { close(); }

  void close() {
    if (ld == nullptr) return;
    watchdog.SetFD(-1);  // libldap closes the socket; its number may be reused at once
    ldap_unbind_ext(ld, nullptr, nullptr);
    ld = nullptr;
  }

  // The error of a failed operation: the watchdog's reason when it cut the connection, else
  // libldap's.
  Error failure(std::string_view op, int code, const std::string& diag,
                std::chrono::milliseconds request_timeout) {
    switch (watchdog.cut()) {
      case Cut::kRequest:
        return Error(kDirectoryTimedOut, fmt::format("{}: no answer from the directory within {}",
                                                     op, shortDuration(request_timeout)));
      case Cut::kDeadline:
        return Error(kDirectoryTimedOut,
                     fmt::format("{}: the time allowed for this attempt ran out", op));
      case Cut::kCancel:
        return Error(kDirectoryCancelled, fmt::format("{}: cancelled", op));
      case Cut::kNone:
        break;
    }
    return Error(fmt::format("{}: {}", op, ldapText(code, diag.c_str())));
  }

  // The end of the request that starts now.
  SteadyClock::time_point requestEnd(std::chrono::milliseconds request_timeout) const {
    const SteadyClock::time_point now = SteadyClock::now();
    const SteadyClock::time_point overall = watchdog.overall();
    if (overall - now <= request_timeout) return overall;
    return now + request_timeout;
  }

  // Fails at once when the connection was cut or closed, so nothing more is sent on it.
  Status usable(std::string_view op, std::chrono::milliseconds request_timeout) {
    if (ld == nullptr) return Fail(fmt::format("{}: the connection is closed", op));
    if (watchdog.cut() != Cut::kNone) {
      return Fail(failure(op, LDAP_SERVER_DOWN, "", request_timeout));
    }
    if (SteadyClock::now() >= watchdog.overall()) {
      return Fail(Error(kDirectoryTimedOut,
                        fmt::format("{}: the time allowed for this attempt ran out", op)));
    }
    return {};
  }

  // Waits for the whole answer to msgid (entries and final result) until the request's end.
  Result<LDAPMessage*> await(std::string_view op, int msgid,
                             std::chrono::milliseconds request_timeout) {
    const SteadyClock::time_point end = requestEnd(request_timeout);
    watchdog.Arm(end);
    LDAPMessage* res = nullptr;
    timeval tv =
        toTimeval(std::chrono::duration_cast<std::chrono::microseconds>(end - SteadyClock::now()));
    int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    watchdog.Disarm();
    if (rc > 0) return res;
    if (res != nullptr) ldap_msgfree(res);
    if (rc == 0) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      if (watchdog.cut() != Cut::kNone) return Fail(failure(op, LDAP_TIMEOUT, "", request_timeout));
      if (end == watchdog.overall()) {
        return Fail(Error(kDirectoryTimedOut,
                          fmt::format("{}: the time allowed for this attempt ran out", op)));
      }
      return Fail(
          Error(kDirectoryTimedOut, fmt::format("{}: no answer from the directory within {}", op,
                                                shortDuration(request_timeout))));
    }
    return Fail(failure(op, handleCode(ld), handleDiagnostic(ld), request_timeout));
  }

  // The final result code of an answer; frees it.
  Status finish(std::string_view op, LDAPMessage* res, std::chrono::milliseconds request_timeout) {
    int code = LDAP_OTHER;
    char* diag = nullptr;
    int rc = ldap_parse_result(ld, res, &code, nullptr, &diag, nullptr, nullptr, 1);
    std::string d = diag != nullptr ? diag : "";
    if (diag != nullptr) ldap_memfree(diag);
    if (rc != LDAP_SUCCESS) return Fail(failure(op, rc, handleDiagnostic(ld), request_timeout));
    if (code != LDAP_SUCCESS) return Fail(fmt::format("{}: {}", op, ldapText(code, d.c_str())));
    return {};
  }

  // TLS settings on a context of this connection's own.
  Status applyTLS(const LDAPTLS& tls) {
    int require = tls.insecure_skip_verify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) != LDAP_OPT_SUCCESS) {
      return Fail("TLS settings: the certificate check cannot be set");
    }
    std::optional<TempPEM> ca;
    const char* roots = nullptr;
    if (!tls.ca_pem.empty()) {
      QF_ASSIGN_OR_RETURN(TempPEM f, TempPEM::Write(tls.ca_pem), "TLS settings");
      ca.emplace(std::move(f));
      roots = ca->path().c_str();
    } else if (std::filesystem::exists(kSystemRoots)) {
      roots = kSystemRoots;
    }
    if (roots != nullptr &&
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, roots) != LDAP_OPT_SUCCESS) {
      return Fail("TLS settings: the trusted certificates cannot be set");
    }
    int is_server = 0;
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != LDAP_OPT_SUCCESS) {
      return Fail(
          fmt::format("TLS settings: {}", ldapText(handleCode(ld), handleDiagnostic(ld).c_str())));
    }
    return {};
  }

  // The TLS handshake on the connection as it stands.
  Status handshake(std::chrono::milliseconds request_timeout) {
    watchdog.Arm(requestEnd(request_timeout));
    int rc = ldap_install_tls(ld);
    watchdog.Disarm();
    if (rc != LDAP_SUCCESS) {
      return Fail(failure("TLS handshake", rc, handleDiagnostic(ld), request_timeout));
    }
    return {};
  }

  Watchdog watchdog;
  LDAP* ld = nullptr;
};

LDAPConn::LDAPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), request_timeout_(15'000) {}

LDAPConn::~LDAPConn() = default;

void LDAPConn::Close() { impl_->close(); }

Result<std::unique_ptr<LDAPConn>> LDAPConn::Dial(std::string_view url, const LDAPTLS& tls,
                                                 const LDAPDialOptions& opts) {
  initLibrary();
  const std::string ctx = fmt::format("connect {}", url);
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(std::string(url).c_str(), &lud) != LDAP_URL_SUCCESS) {
    return Fail(ctx + ": not an LDAP address");
  }
  const std::string scheme = lud->lud_scheme != nullptr ? lud->lud_scheme : "";
  const std::string host = lud->lud_host != nullptr ? lud->lud_host : "";
  const int port = lud->lud_port;
  ldap_free_urldesc(lud);
  const bool ldaps = scheme == "ldaps";
  if ((!ldaps && scheme != "ldap") || host.empty() || port <= 0) {
    return Fail(ctx + ": not an ldap:// or ldaps:// address with a host and port");
  }

  auto impl = std::make_unique<Impl>(opts.deadline);
  auto conn = std::unique_ptr<LDAPConn>(new LDAPConn(std::move(impl)));
  conn->request_timeout_ = opts.request_timeout;
  Impl& c = *conn->impl_;

  // The dial: at most the connect time-out, never past the caller's deadline.
  const SteadyClock::time_point now = SteadyClock::now();
  std::chrono::milliseconds connect_timeout = opts.connect_timeout;
  if (opts.deadline.at != SteadyClock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(opts.deadline.at - now);
    connect_timeout = std::max(std::chrono::milliseconds(1), std::min(connect_timeout, left));
  }
  netguard::DialerOptions dopts;
  dopts.connect_timeout = connect_timeout;
  dopts.control = nullptr;  // the directory is the administrator's choice, like the SMTP server
  const std::string address = netguard::JoinHostPort(host, std::to_string(port));
  Result<netguard::Socket> sock = netguard::Dialer(dopts).Dial("tcp", address, c.watchdog.token());
  if (!sock) {
    if (c.watchdog.cut() != Cut::kNone) {
      return Fail(c.failure(ctx, LDAP_SERVER_DOWN, "", opts.request_timeout));
    }
    return Fail(std::move(sock).error().Wrap(ctx));
  }

  // libldap takes the socket over; the URL names the server for TLS (the certificate must carry
  // the configured name, whatever address it resolved to).
  const std::string name = tls.server_name.empty() ? host : tls.server_name;
  const std::string named_url = fmt::format("{}://{}", ldaps ? "ldaps" : "ldap",
                                            netguard::JoinHostPort(name, std::to_string(port)));
  const int fd = sock->fd();
  LDAP* ld = nullptr;
  int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, named_url.c_str(), &ld);
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    return Fail(fmt::format("{}: {}", ctx, ldapText(rc, nullptr)));
  }
  (void)sock->Release();
  c.ld = ld;
  c.watchdog.SetFD(fd);

  int version = LDAP_VERSION3;
  int deref = LDAP_DEREF_NEVER;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  timeval net = toTimeval(opts.request_timeout);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);

  if (ldaps) {
    QF_TRY(c.applyTLS(tls), ctx);
    QF_TRY(c.handshake(opts.request_timeout), ctx);
  }
  return conn;
}

Status LDAPConn::StartTLS(const LDAPTLS& tls) {
  Impl& c = *impl_;
  QF_TRY(c.usable("StartTLS request", request_timeout_));
  QF_TRY(c.applyTLS(tls));
  int msgid = 0;
  c.watchdog.Arm(c.requestEnd(request_timeout_));
  int rc = ldap_start_tls(c.ld, nullptr, nullptr, &msgid);
  c.watchdog.Disarm();
  if (rc != LDAP_SUCCESS) {
    return Fail(c.failure("StartTLS request", rc, handleDiagnostic(c.ld), request_timeout_));
  }
  QF_ASSIGN_OR_RETURN(LDAPMessage * res, c.await("StartTLS request", msgid, request_timeout_));
  QF_TRY(c.finish("StartTLS request", res, request_timeout_));
  return c.handshake(request_timeout_);
}

Status LDAPConn::Bind(std::string_view dn, std::string_view password) {
  if (password.empty()) return Fail(kEmptyBindPassword);
  Impl& c = *impl_;
  QF_TRY(c.usable("bind", request_timeout_));
  const std::string d(dn);
  std::string pw(password);
  berval cred;
  cred.bv_val = pw.data();
  cred.bv_len = pw.size();
  int msgid = 0;
  c.watchdog.Arm(c.requestEnd(request_timeout_));
  int rc = ldap_sasl_bind(c.ld, d.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  c.watchdog.Disarm();
  if (rc != LDAP_SUCCESS) {
    return Fail(c.failure("bind", rc, handleDiagnostic(c.ld), request_timeout_));
  }
  QF_ASSIGN_OR_RETURN(LDAPMessage * res, c.await("bind", msgid, request_timeout_));
  return c.finish("bind", res, request_timeout_);
}

Result<std::vector<LDAPEntry>> LDAPConn::Search(const LDAPSearch& req) {
  Impl& c = *impl_;
  QF_TRY(c.usable("search", request_timeout_));
  std::vector<char*> attrs;
  for (const std::string& a : req.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval limit{};
  limit.tv_sec = req.time_limit_seconds;
  int msgid = 0;
  c.watchdog.Arm(c.requestEnd(request_timeout_));
  int rc = ldap_search_ext(c.ld, req.base_dn.c_str(), LDAP_SCOPE_SUBTREE, req.filter.c_str(),
                           req.attributes.empty() ? nullptr : attrs.data(), 0, nullptr, nullptr,
                           req.time_limit_seconds > 0 ? &limit : nullptr, req.size_limit, &msgid);
  c.watchdog.Disarm();
  if (rc != LDAP_SUCCESS) {
    return Fail(c.failure("search", rc, handleDiagnostic(c.ld), request_timeout_));
  }
  QF_ASSIGN_OR_RETURN(LDAPMessage * res, c.await("search", msgid, request_timeout_));

  std::vector<LDAPEntry> entries;
  LDAPMessage* final_result = nullptr;
  for (LDAPMessage* m = ldap_first_message(c.ld, res); m != nullptr;
       m = ldap_next_message(c.ld, m)) {
    const int type = ldap_msgtype(m);
    if (type == LDAP_RES_SEARCH_RESULT) {
      final_result = m;
      continue;
    }
    if (type != LDAP_RES_SEARCH_ENTRY) continue;  // references are not followed
    LDAPEntry e;
    if (char* dn = ldap_get_dn(c.ld, m)) {
      e.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(c.ld, m, &ber); a != nullptr;
         a = ldap_next_attribute(c.ld, m, ber)) {
      LDAPAttribute attr;
      attr.name = a;
      if (berval** vals = ldap_get_values_len(c.ld, m, a)) {
        for (berval** v = vals; *v != nullptr; ++v)
          attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
      e.attributes.push_back(std::move(attr));
    }
    if (ber != nullptr) ber_free(ber, 0);
    entries.push_back(std::move(e));
  }
  Status st;
  if (final_result == nullptr) {
    st = Fail("search: the directory sent no result");
  } else {
    int code = LDAP_OTHER;
    char* diag = nullptr;
    int prc = ldap_parse_result(c.ld, final_result, &code, nullptr, &diag, nullptr, nullptr, 0);
    std::string d = diag != nullptr ? diag : "";
    if (diag != nullptr) ldap_memfree(diag);
    if (prc != LDAP_SUCCESS) {
      st = Fail(c.failure("search", prc, handleDiagnostic(c.ld), request_timeout_));
    } else if (code != LDAP_SUCCESS) {
      st = Fail(fmt::format("search: {}", ldapText(code, d.c_str())));
    }
  }
  ldap_msgfree(res);
  if (!st) return Fail(std::move(st).error());
  return entries;
}

}  // namespace quillfern::auth
