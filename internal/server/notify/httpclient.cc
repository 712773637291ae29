#include "internal/server/notify/httpclient.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/outbound/transfer.h"

namespace quillfern::notify {

struct HTTPClient::Impl {
  bool insecure = false;
  std::chrono::milliseconds request_limit = kSendTimeout;
  outbound::Roots roots;  // empty paths when insecure
  // Connections, DNS answers and TLS sessions, shared by every request of the client.
  outbound::Share share{CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
};

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr long kMaxRedirects = 10;
constexpr long kMaxIdleConnections = 20;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr auto kKeepAlive = std::chrono::seconds(30);

std::unique_ptr<HTTPClient::Impl> newTransport(bool insecure,
                                               std::chrono::milliseconds request_limit) {
  auto impl = std::make_unique<HTTPClient::Impl>();
  impl->insecure = insecure;
  impl->request_limit = request_limit;
  if (!insecure) impl->roots = outbound::SystemRoots();
  return impl;
}

// Every answer of a redirect chain starts with its status line: "HTTP/1.1 404 Not Found".
void readHeaderLine(HTTPResponse& res, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view reason;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      if (size_t sp2 = line.find(' ', sp + 1); sp2 != std::string_view::npos) {
        reason = line.substr(sp2 + 1);
      }
    }
    res.reason = std::string(reason);
    res.header.clear();
    return;
  }
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    res.header.Add(text::TrimASCII(line.substr(0, colon)), text::TrimASCII(line.substr(colon + 1)));
  }
}

// A header value may not hold control characters other than the tab: a CR or LF would start a
// header of its own.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

constexpr std::string_view kUnreadable = "(address not readable)";

// The address as errors may show it: scheme, host and port only. For the chat channels the
// path is the credential. kUnreadable for an address without a scheme or that does not parse.
std::string shownAddress(const char* url) {
  return outbound::Origin(url).value_or(std::string(kUnreadable));
}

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
  quillfern::Result<std::chrono::milliseconds> left =
      outbound::TimeAllowed(ctx.stop(), ctx.deadline(), impl_->request_limit);
  if (!left) return fail(shown, left.error().text());

  outbound::Easy easy = outbound::NewEasy();
  if (!easy) return fail(shown, "could not start a transfer");

  outbound::HeaderList headers;
  for (const auto& [name, value] : req.headers) {
    // libcurl drops a header written "Name:" and sends "Name;" as one with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  headers.Add("Expect:");

  outbound::Options o;
  o.url = req.url;
  o.method = req.method;
  o.body = &req.body;
  o.headers = &headers;
  o.max_redirects = kMaxRedirects;
  o.timeout = *left;
  o.connect_timeout = kConnectTimeout;
  o.keep_alive = kKeepAlive;
  o.max_connects = kMaxIdleConnections;
  o.max_idle = kIdleTimeout;
  o.verify = impl_->insecure ? outbound::Verify::kOff : outbound::Verify::kRoots;
  o.roots = &impl_->roots;
  o.share = impl_->share.get();
  // Enough read at body_limit: ending the transfer there saves fetching the rest.
  if (req.body_limit > 0) o.keep = req.body_limit;
  o.end_when_kept = true;
  o.stop = ctx.stop();
  outbound::Transfer t(easy.get(), std::move(o));
  HTTPResponse res;
  t.OnHeader([&res](std::string_view line) { readHeaderLine(res, line); });

  const CURLcode rc = t.Perform();
  const char* effective = t.EffectiveURL();
  const std::string at = effective != nullptr ? shownAddress(effective) : shown;
  if (!t.Clean(rc)) {
    if (!t.refusal().empty()) return Fail(failure(at, t.refusal()).Mark(netguard::kBlocked));
    return fail(at, t.Message(rc));
  }
  res.status = t.ResponseCode();
  res.body = std::move(t.body());
  if (res.reason.empty()) res.reason = std::string(http::StatusText(res.status));
  return res;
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
