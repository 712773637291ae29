/*
 * Drives an HTTP/1.1 server from the client side over one blocking IPv4 connection, in plain TCP
 * or TLS. A dialled socket is wrapped in a Client, raw request bytes go out as given, and incoming
 * bytes collect in buf_, from which answers are parsed. Whatever lies past the current answer
 * stays in buf_, so several answers on one connection can be read in turn. A null ssl_ selects the
 * plain socket calls. The free functions at the end build request text and a short-lived
 * certificate.
 */
#include "internal/platform/http/test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quillfern::http::testing {
namespace {

// The host must be a numeric IPv4 address, since inet_pton looks up no names; an empty host or
// "::" becomes loopback. The caller owns the returned descriptor; -1 means failure.
int dial(const std::string& addr) {
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) return -1;
  std::string host = hp->host.empty() || hp->host == "::" ? "127.0.0.1" : hp->host;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // The limit applies to each blocking call, so an answer that trickles in can take longer than 10
  // seconds overall.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Reports the oldest queued error and drops the rest, so that leftovers can't distort a later
// SSL_get_error.
std::string sslError() {
  unsigned long e = ERR_get_error();
  std::string out =
      e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown" : "no error";
  ERR_clear_error();
  return out;
}

}  // namespace

std::optional<Client> Client::Connect(const std::string& addr) {
  int fd = dial(addr);
  if (fd < 0) return std::nullopt;
  return Client(fd, nullptr, nullptr);
}

std::optional<Client> Client::ConnectTLS(const std::string& addr, const TLSClientOptions& opts,
                                         std::string* error) {
  int fd = dial(addr);
  if (fd < 0) {
    if (error) *error = "connect failed";
    return std::nullopt;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Old protocol versions need the lowest security level on this side; the server must refuse.
  SSL_CTX_set_security_level(ctx, 0);
  // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately.
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  if (opts.min_version) SSL_CTX_set_min_proto_version(ctx, opts.min_version);
  if (opts.max_version) SSL_CTX_set_max_proto_version(ctx, opts.max_version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // From here c owns all three handles, so the failure return below releases them.
  Client c(fd, ctx, ssl);
  if (SSL_connect(ssl) != 1) {
    if (error) *error = sslError();
    return std::nullopt;
  }
  return c;
}

// The source must be emptied, or both destructors would release the same handles.
Client::Client(Client&& o) noexcept
    : fd_(o.fd_), ctx_(o.ctx_), ssl_(o.ssl_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
  o.ctx_ = nullptr;
  o.ssl_ = nullptr;
}

Client::~Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

// A plain send may accept only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a fatal SIGPIPE.
bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Client::fill() {
  char tmp[16384];
  long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
  if (n > 0) {
    buf_.append(tmp, static_cast<size_t>(n));
    return n;
  }
  if (n == 0) return 0;
  if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN) return 0;
  // A reset on a plain socket counts as the end of the connection, not as an error.
  if (!ssl_ && errno == ECONNRESET) return 0;
  ERR_clear_error();
  return -1;
}

// Removes the line and its CRLF from buf_: with "ab\r\ncd" buffered it returns "ab" and leaves
// "cd".
std::optional<std::string> Client::readLine() {
  while (true) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (fill() <= 0) return std::nullopt;
  }
}

std::optional<WireResponse> Client::Read(bool head_request) {
  WireResponse r;
  std::optional<std::string> status = readLine();
  // "HTTP/1.1 200" has 12 characters: the code starts at offset 9 and is three long.
  if (!status || status->size() < 12) return std::nullopt;
  r.status = std::stoi(status->substr(9, 3));
  while (true) {
    std::optional<std::string> line = readLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string v = line->substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.header.Add(line->substr(0, colon), v);
  }
  if (r.status == 100) return Read(head_request);  // an interim answer
  // These answers have no body even if they carry a Content-Length, so waiting for one would
  // stall.
  if (head_request || r.status == 204 || r.status == 304) return r;
  if (r.header.Get("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    while (true) {
      std::optional<std::string> size_line = readLine();
      if (!size_line) return std::nullopt;
      // Sizes are hexadecimal, and parsing stops at the first other character: "1a;x=y" gives 26.
      size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        (void)readLine();  // the empty line after the last chunk
        return r;
      }
      // The extra 2 is the CRLF after the chunk data: for size 5, wait for 7 bytes, keep 5 and
      // drop 7.
      while (buf_.size() < size + 2)
        if (fill() <= 0) return std::nullopt;
      r.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
    }
  }
  if (r.header.Has("Content-Length")) {
    size_t n = std::stoul(std::string(r.header.Get("Content-Length")));
    while (buf_.size() < n)
      if (fill() <= 0) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  while (fill() > 0) {
  }
  r.body = std::move(buf_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buf_.clear();
  return r;
}

void Client::Leave(bool notify, bool reset) {
  if (notify && ssl_) SSL_shutdown(ssl_);
  if (reset) {
    // Lingering for zero seconds makes close discard unsent data and send a reset.
    linger l{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    fd_ = -1;
    return;
  }
  // A half-close sends the FIN even with unread bytes (TLS session tickets) waiting here,
  // where a close would send a reset.
  ::shutdown(fd_, SHUT_WR);
}

// Returns fewer than n bytes if reading stops early; any surplus stays in buf_.
std::string Client::ReadN(size_t n) {
  while (buf_.size() < n)
    if (fill() <= 0) break;
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool Client::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  buf_.clear();
  while (std::chrono::steady_clock::now() < deadline) {
    // Bytes OpenSSL has already decrypted don't make the socket readable, so polling then could
    // wait in vain.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      // A negative timeout would make poll block indefinitely, hence the floor of 1 ms.
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    }
    long n = fill();
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    buf_.clear();
  }
  return false;
}

// Empty on a plain connection or without a certificate. The get1 call takes a reference, which
// X509_free gives back.
std::string Client::PeerCommonName() const {
  if (!ssl_) return {};
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

Request NewRequest(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  Status st = r.SetTarget(target);
  if (!st) std::abort();
  return r;
}

std::optional<WireResponse> Get(const std::string& addr, std::string_view path) {
  std::optional<Client> c = Client::Connect(addr);
  if (!c || !c->Send(RequestText("GET", path))) return std::nullopt;
  return c->Read();
}

std::string RequestText(std::string_view method, std::string_view path, std::string_view extra,
                        std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}", method, path, extra);
  // The length is added only for a non-empty body: "hi" yields "Content-Length: 2".
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

KeyPair SelfSigned(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Using the subject as issuer makes it self-signed; signing comes last because it covers the
  // fields set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  KeyPair kp;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // data points into the BIO's own memory, so it must be copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  kp.cert_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  kp.key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

}  // namespace quillfern::http::testing
