/*
 * Runs the checks of one endpoint and gathers what they find in one Result. Run turns the time
 * limit into a single steady-clock deadline and hands it to runHTTP, runTCP and runTLS in that
 * order, so each gets only the time the earlier ones left; it then derives up from the fields they
 * set. HTTP goes through one of two pooled clients, while TCP and TLS each open a new guarded
 * socket through dial. HTTP and TCP share r.error, where the first failure stays; TLS writes its
 * own tls_error. Latencies and certificate days come from the configurable clock, never the steady
 * one.
 */
#include "internal/server/probe/prober.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>

#include "internal/server/tlsconf/handshake.h"

namespace quillfern::probe {
namespace {

using Steady = std::chrono::steady_clock;

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // "" when the URL gives none
};

// The URL's scheme, host and port when it parses as a URL with a host.
std::optional<ParsedURL> parseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  ParsedURL p;
  p.host = std::string(u->host_address());
  // A bare "db.example:5432" can parse with "db.example" as its scheme and no host; refusing it
  // here lets tcpAddress treat it as host:port.
  if (p.host.empty()) return std::nullopt;
  p.scheme = std::string(u->scheme());
  for (char& c : p.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (u->has_port()) p.port = std::string(u->port());
  return p;
}

// The time left before the deadline, at least a millisecond so that a wait never means "none".
std::chrono::milliseconds remaining(Steady::time_point deadline) {
  // The cast drops fractions: 0.4 ms left becomes 0, and a passed deadline is negative; both are
  // raised to 1 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max(left, std::chrono::milliseconds(1));
}

std::string issuerCommonName(X509* cert) {
  X509_NAME* name = X509_get_issuer_name(cert);
  // The search starts after index -1, so it finds the first common name; the name and its entries
  // belong to cert and are not freed here.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns its length in bytes; a negative result leaves nothing
  // to free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

// The constructor is private and New is its friend, which std::make_unique is not.
std::unique_ptr<Prober> New(ProberOptions opts) {
  return std::unique_ptr<Prober>(new Prober(std::move(opts)));
}

namespace {
// Runs while opts_ is being initialised; opts_ is declared before the two clients, so both receive
// a clock that is not null.
ProberOptions withClock(ProberOptions o) {
  if (o.clock == nullptr) o.clock = &SystemClock();
  return o;
}
}  // namespace

Prober::Prober(ProberOptions opts)
    : opts_(withClock(std::move(opts))),
      client_(TransportOptions{.verify = true, .clock = opts_.clock}),
      insecure_(TransportOptions{.verify = false, .clock = opts_.clock}) {
  // A null context does not stop the prober: runTLS reports it and the other checks still work.
  // With verification off, an expired certificate can still get through the handshake and have its
  // dates read.
  tls_ = SSL_CTX_new(TLS_client_method());
  if (tls_ != nullptr) {
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    // The TLS check reads dates; it does not judge trust.
    SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
  }
}

Prober::~Prober() {
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void Prober::Close() {
  // The TCP and TLS checks pool nothing: they close their connections at once.
  client_.CloseIdle();
  insecure_.CloseIdle();
}

quillfern::Result<netguard::Socket> Prober::dial(const std::string& address, std::stop_token stop,
                                                 Steady::time_point deadline) const {
  // A deadline already passed fails the dial at once, as a stop request does.
  if (Steady::now() >= deadline) return Fail("dial tcp " + address + ": i/o timeout");
  netguard::DialerOptions o;
  // remaining never gives less than 1 ms, so without the test above a passed deadline would still
  // allow a short attempt.
  o.connect_timeout = remaining(deadline);
  o.keep_alive = std::chrono::seconds(0);
  o.resolve = opts_.resolve;  // the control hook stays RefuseBlocked
  return netguard::Dialer(std::move(o)).Dial("tcp", address, std::move(stop));
}

double Prober::msSince(std::chrono::system_clock::time_point start) const {
  return msSince(start, opts_.clock->Now());
}

double Prober::msSince(std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point end) {
  // Cutting to whole microseconds keeps three decimals: 1,234,567 ns becomes 1234 us, then 1.234
  // ms.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
  return static_cast<double>(us.count()) / 1000.0;
}

Config ProbeConfig(const model::Endpoint& e) {
  Config c;
  c.url = e.url;
  c.method = e.method;
  c.expect_status = e.expect_status;
  c.keyword = e.keyword;
  c.keyword_absent = e.keyword_absent;
  c.check_http = e.check_http;
  c.check_tcp = e.check_tcp;
  c.check_tls = e.check_tls;
  c.tcp_port = e.tcp_port;
  // Zero seconds stays zero here, and Run turns that into its default.
  c.timeout = std::chrono::seconds(e.timeout_seconds);
  c.follow_redirects = e.follow_redirects;
  c.verify_tls = e.verify_tls;
  return c;
}

// With expect 0, 204 and 301 pass and 404 fails; with expect 404, only 404 passes. expectation
// splits on the same test, so change both together.
bool statusOK(int64_t status, int64_t expect) {
  if (expect > 0) return status == expect;
  return status >= 200 && status <= 399;
}

std::string expectation(int64_t expect, int64_t got) {
  if (expect > 0) return fmt::format("expected {}, got {}", expect, got);
  return fmt::format("expected a 2xx or 3xx, got {}", got);
}

quillfern::Result<std::string> tcpAddress(std::string_view url, int64_t tcp_port) {
  if (std::optional<ParsedURL> u = parseURL(url)) {
    if (!u->port.empty()) return netguard::JoinHostPort(u->host, u->port);
    int64_t port = tcp_port;
    if (port == 0) port = u->scheme == "https" ? 443 : 80;
    return netguard::JoinHostPort(u->host, std::to_string(port));
  }
  if (netguard::SplitHostPort(url)) return std::string(url);
  if (tcp_port > 0) return netguard::JoinHostPort(url, std::to_string(tcp_port));
  return Fail("no port to connect to: give the URL a port, or set one on the endpoint");
}

Result Prober::Run(std::stop_token stop, const Config& cfg) const {
  Result r;
  const std::chrono::milliseconds timeout =
      cfg.timeout > std::chrono::milliseconds(0) ? cfg.timeout : std::chrono::seconds(10);
  // Fixed once for all checks: of 10 s, an HTTP check that takes 7 leaves 3 for TCP and TLS
  // together.
  const Steady::time_point deadline = Steady::now() + timeout;
  if (cfg.check_http) runHTTP(cfg, stop, deadline, r);
  if (cfg.check_tcp) runTCP(cfg, stop, deadline, r);
  if (cfg.check_tls) runTLS(cfg, stop, deadline, r);

  if (cfg.check_http) {
    r.up = r.status > 0 && statusOK(r.status, cfg.expect_status) &&
           (!r.keyword_checked || r.keyword_ok);
  } else if (cfg.check_tcp) {
    r.up = r.tcp_up;
  } else {
    // runTLS leaves tls_checked unset for a URL that is not https; an empty tls_error alone would
    // then pass for success.
    r.up = r.tls_checked && r.tls_error.empty();
  }
  return r;
}

void Prober::runHTTP(const Config& cfg, std::stop_token stop, Steady::time_point deadline,
                     Result& r) const {
  HTTPRequest req;
  req.method = cfg.method.empty() ? "GET" : cfg.method;
  req.url = cfg.url;
  req.headers = {{"User-Agent", "Quillfern"}, {"Accept", "*/*"}};
  req.body_limit = kBodyLimit;
  req.drain_limit = kBodyLimit;
  // The clients have separate transports, so a connection opened without verification is never
  // reused for a probe that asks for it.
  const HTTPClient& chosen = cfg.verify_tls ? client_ : insecure_;
  const HTTPClient client = cfg.follow_redirects ? chosen : chosen.WithoutRedirects();

  const auto start = opts_.clock->Now();
  quillfern::Result<HTTPResponse> res = client.Do(req, stop, deadline);
  if (!res) {
    // Do reports this before any transfer starts, so there is no latency to record.
    if (res.error().Is(kBadRequest)) {
      r.error = "that URL cannot be requested: " + res.error().text();
      return;
    }
    r.latency_ms = msSince(start);
    r.error = res.error().text();
    return;
  }
  r.status = res->status;
  // read_end is taken once the kept part is read, so draining the rest does not count as latency.
  r.latency_ms = msSince(start, res->read_end);
  if (!res->body_error.empty()) {
    r.error = "the response ended early: " + res->body_error;
    return;
  }
  if (!statusOK(r.status, cfg.expect_status)) r.error = expectation(cfg.expect_status, r.status);
  if (!cfg.keyword.empty()) {
    r.keyword_checked = true;
    const bool found = res->body.find(cfg.keyword) != std::string::npos;
    // Found and wanted absent must differ: a keyword found passes when absent is false and fails
    // when it is true.
    r.keyword_ok = found != cfg.keyword_absent;
    // A status failure is already in r.error and takes precedence over the keyword's.
    if (!r.keyword_ok && r.error.empty()) {
      r.error = std::string(cfg.keyword_absent ? "the response contains "
                                               : "the response does not contain ") +
                Quote(cfg.keyword);
    }
  }
}

void Prober::runTCP(const Config& cfg, std::stop_token stop, Steady::time_point deadline,
                    Result& r) const {
  // Set before the address is worked out, so a missing port counts as a failed check, not a
  // skipped one.
  r.tcp_checked = true;
  quillfern::Result<std::string> addr = tcpAddress(cfg.url, cfg.tcp_port);
  if (!addr) {
    if (r.error.empty()) r.error = addr.error().text();
    return;
  }
  const auto start = opts_.clock->Now();
  quillfern::Result<netguard::Socket> sock = dial(*addr, stop, deadline);
  // Taken before the result is looked at, so a failed dial has a latency too.
  r.tcp_latency = msSince(start);
  if (!sock) {
    if (r.error.empty()) r.error = sock.error().text();
    return;
  }
  r.tcp_up = true;  // nothing is sent; the socket closes here
}

void Prober::runTLS(const Config& cfg, std::stop_token stop, Steady::time_point deadline,
                    Result& r) const {
  std::optional<ParsedURL> u = parseURL(cfg.url);
  if (!u || u->scheme != "https") return;
  r.tls_checked = true;
  if (tls_ == nullptr) {
    r.tls_error = "tls: the client settings could not be made";
    return;
  }
  const std::string addr = netguard::JoinHostPort(u->host, u->port.empty() ? "443" : u->port);
  quillfern::Result<netguard::Socket> sock = dial(addr, stop, deadline);
  if (!sock) {
    r.tls_error = sock.error().text();
    return;
  }
  // sock is declared before on_stop and so outlives it: the callback is gone before the descriptor
  // closes and cannot shut down a reused number.
  const int fd = sock->fd();
  netguard::SetIOTimeout(fd, remaining(deadline));
  // A stop request ends the handshake at once.
  std::stop_callback on_stop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

  // SSL_set_fd does not take ownership of the descriptor; freeing the SSL leaves closing it to
  // sock.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    r.tls_error = "tls: could not start the handshake";
    return;
  }
  // The server name extension carries host names only, so an IP address is left out.
  if (!netguard::IPAddress::Parse(u->host)) SSL_set_tlsext_host_name(ssl.get(), u->host.c_str());
  // OpenSSL's error queue and errno belong to the thread; leftovers from earlier work would be
  // mistaken for this handshake's failure.
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    r.tls_error = tlsconf::HandshakeError(ssl.get(), rc, errno, stop);
    ERR_clear_error();
    return;
  }
  std::unique_ptr<X509, decltype(&X509_free)> leaf(SSL_get1_peer_certificate(ssl.get()), X509_free);
  if (!leaf) {
    r.tls_error = "the server presented no certificate";
    return;
  }
  // Stored before the dates are judged, so an expired certificate still shows its issuer.
  r.tls_issuer = issuerCommonName(leaf.get());
  std::tm expiry{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &expiry) != 1) {
    r.tls_error = "the certificate's expiry date cannot be read";
    return;
  }
  // Certificate times are UTC, which timegm assumes; mktime would shift them by the local zone.
  const auto not_after = std::chrono::system_clock::from_time_t(timegm(&expiry));
  // Days keep their fraction: 36 hours left is 1.5, and 12 hours past expiry is -0.5, which
  // already counts as expired.
  r.tls_days =
      std::chrono::duration<double, std::ratio<86400>>(not_after - opts_.clock->Now()).count();
  if (r.tls_days < 0) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "Jan 2024".
    r.tls_error = fmt::format("expired {} {} {}", expiry.tm_mday, kMonths[expiry.tm_mon % 12],
                              expiry.tm_year + 1900);
  }
}

}  // namespace quillfern::probe
