// The end-to-end fixture: the real quillfern-server binary on a temporary data directory and
// configuration, listening on 127.0.0.1, with its log captured line by line; an HTTP client
// with headers, methods, bodies and cookies; and a bare TLS handshake. Tests talk only to
// loopback addresses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::e2e {

using namespace std::chrono_literals;

// A directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int FreePort();

// Writes text to path with the given mode.
void WriteFile(const std::string& path, std::string_view text, unsigned mode = 0640);

// ---- HTTP ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResponse {
  int status = 0;
  HeaderList headers;  // as received, in order
  std::string body;    // as received (not decompressed)

  // The first value of a header (name without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
};

// One libcurl handle with its own cookie jar, so a sequence of requests behaves like one
// browser. Redirects are not followed; bodies are not decoded. Not thread-safe.
class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Trusts these PEM certificates for HTTPS (and verifies the server against them).
  void TrustPEM(std::string pem) { ca_pem_ = std::move(pem); }

  Result<HTTPResponse> Do(const HTTPRequest& req);
  Result<HTTPResponse> Get(const std::string& url, HeaderList headers = {});
  Result<HTTPResponse> Post(const std::string& url, std::string body, HeaderList headers = {});
  // The cookies held, in Netscape cookie-file lines.
  std::vector<std::string> Cookies() const;

 private:
  void* curl_;  // CURL*
  std::string ca_pem_;
};

// gzip-compressed bytes decoded; an error when they are not a whole gzip stream.
Result<std::string> Gunzip(std::string_view in);

// ---- TLS ----

struct Handshake {
  bool ok = false;
  std::string error;     // OpenSSL's reason when !ok
  std::string version;   // "TLSv1.3"
  std::string leaf_der;  // the presented leaf certificate, DER
  std::string common_name;
};

// One TLS handshake with "127.0.0.1:port" (no verification), the protocol versions bounded as
// given (OpenSSL's TLS1_x_VERSION constants; 0 leaves a bound open). The client allows old
// versions and weak keys, so that a refusal is the server's.
Handshake TLSHandshake(int port, int min_version, int max_version);

// ---- The server process ----

// The binary on its own data directory and configuration file. The destructor kills a process
// that still runs.
class ServerProcess {
 public:
  explicit ServerProcess(std::string binary = QF_SERVER_BIN);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& DataDir() const { return data_dir_; }
  const std::string& ConfigPath() const { return config_path_; }
  const std::string& Dir() const { return dir_.path(); }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  // Writes the configuration: listen on 127.0.0.1 and a free port, the data directory, then
  // the extra lines (each ending in a newline), with the given mode.
  void WriteConfig(std::string_view extra = "", unsigned mode = 0640);

  // Starts the binary with args (by default "-config" and the configuration path). Standard
  // output and standard error are captured line by line.
  Status Start(std::vector<std::string> args = {});
  // Start, then wait for "quillfern-server: listening on"; fails with the log so far.
  Status StartAndWait(std::vector<std::string> args = {});

  // The first message (a log line less its time stamp) that contains text, waiting up to
  // timeout for it; nullopt when none came (or the process ended without it).
  std::optional<std::string> WaitForLog(std::string_view text,
                                        std::chrono::milliseconds timeout = 30s);
  // Every message so far: log lines less their "YYYY/MM/DD HH:MM:SS " stamp (other lines whole).
  std::vector<std::string> Messages() const;
  // Every message joined by newlines, for failure output.
  std::string Log() const;

  bool Signal(int sig);
  // The exit status (128 + signal when killed), or nullopt when it did not end within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);
  // SIGTERM, then Wait.
  std::optional<int> Stop();
  bool Running() const { return pid_ > 0; }
  // The threads the process has now (Threads in /proc/<pid>/status); 0 when it does not run.
  int Threads() const;

 private:
  void readLoop(int fd);

  std::string binary_;
  TempDir dir_;
  std::string data_dir_;
  std::string config_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  int open_streams_ = 0;            // guarded by mu_
};

}  // namespace quillfern::e2e
