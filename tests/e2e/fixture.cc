/*
 * Runs a server binary as a child process and gives tests the means to probe it over HTTP and TLS.
 * A run goes from writing the configuration to spawning; two reader threads then drain the child's
 * pipes into a shared line buffer, and log waits sleep on a condition variable until a line
 * matches or both pipes close. One mutex guards the buffer and the count of open pipes. The
 * process id stays set until a wait reaps the child, so a restart needs a successful wait first.
 */
#include "tests/e2e/fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace quillfern::e2e {
namespace {

// Accepts any non-digit as a separator, so "2026-01-02T15:04:05 x" passes too. A true result means
// at least 20 characters, which lets callers cut the stamp with substr(20).
bool isStamp(std::string_view line) {
  // "2026/01/02 15:04:05 "
  if (line.size() < 20) return false;
  for (size_t i = 0; i < 19; ++i) {
    char c = line[i];
    bool digit = c >= '0' && c <= '9';
    bool want_sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    if (want_sep ? digit : !digit) return false;
  }
  return line[19] == ' ';
}

// libcurl may deliver one body in many pieces, hence the append. Returning a count other than the
// bytes offered would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl passes one whole header line per call, status line and closing blank line included. The
// blank line has no colon and is dropped; "X-A:  b\r\n" is stored as "X-A" and "b".
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* r = static_cast<HTTPResponse*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a 100 Continue came first
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/qf-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a string literal.
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// sin_port stays 0 so that the kernel picks the port, and getsockname writes the choice back into
// sa. Returns 0 on failure. Nothing reserves the port once the socket is closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(sa.sin_port);
}

void WriteFile(const std::string& path, std::string_view text, unsigned mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set. Setting it with chmod makes the result independent of the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// ---- HTTP ----

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing sizes first keeps strncasecmp inside both buffers, since a string_view need not
    // end in a null byte.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// Tells a missing header from one present with an empty value, which Header reports alike.
bool HTTPResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

HTTPClient::HTTPClient() {
  // A function-local static runs the global libcurl setup once, before the first handle is made,
  // even when clients are built on several threads.
  static CurlInit init;
  curl_ = curl_easy_init();
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");  // an in-memory jar
}

HTTPClient::~HTTPClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The handle keeps its options between calls, so whatever depends on the request is set again
// here. A 404 or 500 is still a successful result; the error return is for failed transfers.
Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req) {
  CURL* c = static_cast<CURL*>(curl_);
  HTTPResponse out;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, req.method == "HEAD" ? 1L : 0L);
  if (req.method == "HEAD" || req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Drops the method name that an earlier POST or PUT left on the handle.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    // CURLOPT_HTTPGET switches NOBODY off again, so HEAD has to set it after that option.
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // An explicit size lets the body contain null bytes. libcurl keeps the pointer without
    // copying, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headers = nullptr;
  // Removes the Expect header libcurl may add by itself, so larger bodies go out without waiting
  // for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
  if (!ca_pem_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call, so the list is detached before it is freed; both happen ahead
  // of the error return so that a failed transfer does not leak it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Fail(std::string("curl: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  return out;
}

Result<HTTPResponse> HTTPClient::Get(const std::string& url, HeaderList headers) {
  return Do({"GET", url, std::move(headers), ""});
}

Result<HTTPResponse> HTTPClient::Post(const std::string& url, std::string body,
                                      HeaderList headers) {
  return Do({"POST", url, std::move(headers), std::move(body)});
}

std::vector<std::string> HTTPClient::Cookies() const {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_COOKIELIST, &list);
  for (curl_slist* p = list; p != nullptr; p = p->next) out.emplace_back(p->data);
  curl_slist_free_all(list);
  return out;
}

Result<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("gunzip: init failed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  // Each pass yields up to 16384 bytes: 40000 decoded bytes arrive as 16384, 16384 and 7232.
  // Truncated or empty input ends in Z_BUF_ERROR, and so fails the Z_STREAM_END check below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gunzip: not a whole gzip stream");
  return out;
}

// ---- TLS ----

Handshake TLSHandshake(int port, int min_version, int max_version) {
  Handshake out;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    out.error = "connect: " + std::string(strerror(errno));
    return out;
  }
  // Bounds each read at ten seconds, so a peer that accepts but never answers fails the handshake
  // instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  if (min_version != 0) SSL_CTX_set_min_proto_version(ctx, min_version);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    out.version = SSL_get_version(ssl);
    if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
      // A null pointer makes i2d_X509 allocate the buffer, which is then ours to release with
      // OPENSSL_free.
      unsigned char* der = nullptr;
      int n = i2d_X509(leaf, &der);
      if (n > 0) out.leaf_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
      out.common_name = cn;
      X509_free(leaf);
    }
    SSL_shutdown(ssl);
  } else {
    // This text stands when OpenSSL queued no error, as can happen when the peer just drops the
    // connection.
    char buf[256] = "handshake failed";
    if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
    out.error = buf;
  }
  // The error queue belongs to the thread, so leftovers would show up as the reason for a later
  // handshake.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return out;
}

// ---- The server process ----

ServerProcess::ServerProcess(std::string binary) : binary_(std::move(binary)) {
  data_dir_ = dir_.path() + "/data";
  config_path_ = dir_.path() + "/server.conf";
  // Chosen once per object, so the base URL stays the same across restarts.
  port_ = FreePort();
}

ServerProcess::~ServerProcess() {
  // The kill must precede the joins: readers return at end of file, which a living child holding
  // the pipes would withhold. The temporary directory is a member and so is removed after this
  // body.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait(10s);
  }
  for (std::thread& t : readers_) t.join();
}

std::string ServerProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServerProcess::WriteConfig(std::string_view extra, unsigned mode) {
  std::string text =
      "# written by the end-to-end fixture\nlisten=127.0.0.1:" + std::to_string(port_) +
      "\ndata_dir=" + data_dir_ + "\n" + std::string(extra);
  WriteFile(config_path_, text, mode);
}

Status ServerProcess::Start(std::vector<std::string> args) {
  if (pid_ > 0) return Fail("already running");
  // Readers of the previous run must finish before the buffer is cleared, or their last lines
  // could land in the new run's log.
  for (std::thread& t : readers_) t.join();
  readers_.clear();
  {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  if (args.empty()) args = {"-config", config_path_};
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copies made by dup2 on 1
  // and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return Fail(SysError(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_s = {binary_};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // These pointers refer into argv_s, which must not change before the spawn.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the readers would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // A failed spawn may leave pid_ unspecified; -1 keeps later signals and waits away from it.
    pid_ = -1;
    return Fail(SysError(rc).Wrap("spawn " + binary_));
  }
  {
    std::lock_guard lock(mu_);
    // Set before the readers start, since each one decrements it when its pipe closes.
    open_streams_ = 2;
  }
  readers_.emplace_back([this, fd = out[0]] { readLoop(fd); });
  readers_.emplace_back([this, fd = err[0]] { readLoop(fd); });
  return {};
}

Status ServerProcess::StartAndWait(std::vector<std::string> args) {
  QF_TRY(Start(std::move(args)));
  if (!WaitForLog("quillfern-server: listening on")) {
    return Fail("the server did not report listening; its log:\n" + Log());
  }
  return {};
}

// Text after the last newline waits in pending for the next read: "ab\ncd" then "ef\n" gives "ab"
// and "cdef".
void ServerProcess::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Taken after the blocking read and released at the end of the pass, so an idle pipe never
    // holds up other users of the buffer.
    std::lock_guard lock(mu_);
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // An unterminated last line is kept, and stored under the same lock as the decrement, so whoever
  // sees zero open streams also sees all the output.
  if (!pending.empty()) lines_.push_back(pending);
  --open_streams_;
  cv_.notify_all();
}

std::vector<std::string> ServerProcess::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) out.push_back(isStamp(l) ? l.substr(20) : l);
  return out;
}

std::string ServerProcess::Log() const {
  std::string out;
  for (const std::string& m : Messages()) out += m + "\n";
  return out;
}

std::optional<std::string> ServerProcess::WaitForLog(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The predicate runs before any sleep and scans from the start, so a message logged earlier
  // matches at once and repeated calls find the same line. Lines are checked before the stream
  // count, so final output still matches after the process ends.
  cv_.wait_for(lock, timeout, [&] {
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = isStamp(l) ? l.substr(20) : l;
        return true;
      }
    }
    return open_streams_ == 0;
  });
  return found;
}

int ServerProcess::Threads() const {
  if (pid_ <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

bool ServerProcess::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the id may be reused by the system, so it is forgotten here. A second wait
      // then returns nullopt.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by SIGTERM (15) gives 143, by SIGKILL (9) 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // On timeout pid_ is kept, so the caller can signal or wait again.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<int> ServerProcess::Stop() {
  // A child that has exited but is not yet reaped still accepts the signal, so its own exit status
  // comes back.
  if (!Signal(SIGTERM)) return std::nullopt;
  return Wait();
}

}  // namespace quillfern::e2e
