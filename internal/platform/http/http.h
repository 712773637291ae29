// The HTTP/1.1 request and response model shared by the server, the router and every handler:
// header maps, query and form values, cookies, Basic credentials, multipart forms, the request
// body with its size limit, and the response writer. Free of any networking library.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::http {

// A read of the request body went past its limit; the connection is closed after the answer.
inline constexpr Sentinel kBodyTooLarge{"http: request body too large"};
// FormFile found no file under the name.
inline constexpr Sentinel kMissingFile{"http: no such file"};
// ParseMultipartForm on a request that is not multipart/form-data.
inline constexpr Sentinel kNotMultipart{"request Content-Type isn't multipart/form-data"};
// Write on a response whose status allows no body (1xx, 204, 304).
inline constexpr Sentinel kBodyNotAllowed{
    "http: request method or response status code does not allow body"};
// Write past the Content-Length the handler declared.
inline constexpr Sentinel kContentLength{"http: wrote more than the declared Content-Length"};
// The client went away or the write time-out passed; later writes fail the same way.
inline constexpr Sentinel kConnectionClosed{"http: connection closed"};

// Header fields in arrival order. Names are matched without regard to case and stored in
// canonical form ("content-type" becomes "Content-Type").
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type"; a name with bytes outside the token set is returned as is.
std::string CanonicalHeaderKey(std::string_view name);
// Whether s is an RFC 9110 token, as a method or a header name must be.
bool IsToken(std::string_view s);

// Query or form values: keys in arrival order, several values per key.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of the key, or "" when it is absent.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=x+y", keys sorted, values of one key in order, query-escaped.
  std::string Encode() const;

  const std::vector<Pair>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=2" (keys and values query-unescaped: "+" is a space). A pair that does not
// decode, or whose key holds ";", is skipped; the first such failure goes to *first_error.
Values ParseQuery(std::string_view query, std::optional<Error>* first_error = nullptr);
// Query escaping: space as "+", every byte but letters, digits and "-_.~" as %XX.
std::string QueryEscape(std::string_view s);
// Path-segment escaping: like QueryEscape but space as %20.
std::string PathEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space); a broken %-escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
// Undoes %-escapes only ("+" stays); a broken escape is an error.
Result<std::string> PathUnescape(std::string_view s);

// A cookie as received or as set. For a Set-Cookie, Max-Age 0 sends none and a negative value
// sends "Max-Age=0" (delete now).
enum class SameSite { kDefault, kLax, kStrict, kNone };
struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<std::chrono::system_clock::time_point> expires{};
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie value; bytes not allowed in a value are dropped, a value holding a space or
  // a comma is quoted. Empty when the name is not a valid token.
  std::string String() const;
};

// The cookies of a "Cookie" header value; pairs with an invalid name or value are skipped.
std::vector<Cookie> ParseCookies(std::string_view cookie_header);

struct BasicCredentials {
  std::string username;
  std::string password;
};
// The credentials of an "Authorization: Basic ..." value (scheme in any case, standard base64
// of "user:password"); nullopt for any other or malformed value.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// A media type with its parameters: type and parameter names in lower case.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Parses "text/html; charset=UTF-8" or a Content-Disposition value; quoted values with
// escapes and RFC 2231 "name*=utf-8''..." values are decoded.
Result<MediaType> ParseMediaType(std::string_view value);

// One uploaded file of a multipart form; content points into the request body.
struct FormFile {
  std::string filename;  // the base name the client sent, without any directory
  Header header;         // the part's own headers (Content-Type, Content-Disposition)
  std::string_view content;
};

struct MultipartForm {
  Values values;
  std::map<std::string, std::vector<FormFile>, std::less<>> files;
};

// Bounds of a multipart parse.
struct MultipartLimits {
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 16 << 10;
};

// Parses a multipart/form-data body with the given boundary. Fields land in values, parts with
// a filename in files; parts without a form-data name are skipped. Views point into body.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits = {});

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port", "[v6]:port" or ":port"; fails when there is no port separator.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// Lexically cleaned absolute path: "//" collapsed, "." and ".." resolved; a trailing "/" stays.
std::string CleanPath(std::string_view path);

// One request. The server fills it and hands it to the handler, which owns it for the call; the
// router adds the path values. Not thread-safe.
class Request {
 public:
  std::string method;     // "GET", as sent (methods are case-sensitive)
  std::string target;     // the request-target as sent: path and query
  std::string path;       // the decoded path, "/hosts/7"
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // the text after "?", not decoded
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;             // the "Host" header (or the host of an absolute target)
  std::string remote_addr;      // the peer, "192.0.2.1:5555" or "[2001:db8::1]:5555"
  bool tls = false;             // the request came over the TLS listener
  int64_t content_length = -1;  // the declared length; -1 when unknown (chunked)

  Request() = default;
  // A request for tests and for the server: parses target into path, raw_path and raw_query.
  static Result<Request> Make(std::string_view method, std::string_view target);
  // Sets path, raw_path and raw_query from an origin-form ("/a?b") or absolute target.
  Status SetTarget(std::string_view target);

  // The value of a "{name}" segment of the pattern that matched, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // A value that a step before the handler attaches (the signed-in caller, say), one per type.
  template <class T>
  void SetValue(T value) {
    for (std::any& a : values_) {
      if (a.type() == typeid(T)) {
        a = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::move(value));
  }
  // The attached value of type T, or nullptr.
  template <class T>
  const T* Value() const {
    for (const std::any& a : values_)
      if (const T* p = std::any_cast<T>(&a)) return p;
    return nullptr;
  }

  // The query values, parsed on first use; broken pairs are skipped.
  const Values& Query();
  // The value of the named cookie; nullopt when the request has none by that name.
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<Cookie> Cookies() const;
  // HTTP Basic credentials of the "Authorization" header.
  std::optional<BasicCredentials> BasicAuth() const;

  // The body. The server keeps no more than its limit of it (ServerOptions) and hands a longer
  // one over cut off. Reading past a limit set here, or past the end of a body set as
  // truncated, fails with kBodyTooLarge and the connection is closed after the answer.
  void SetBody(std::string body, bool truncated = false);
  // Reads of the rest of the body may take at most n more bytes.
  void LimitBody(size_t n);
  // The next at most max bytes of the body; empty at its end.
  Result<std::string_view> ReadBody(size_t max);
  // The rest of the body.
  Result<std::string_view> Body();
  // Whether the connection must close after this answer (a body limit was passed).
  bool close_connection() const { return close_connection_; }
  void set_close_connection() { close_connection_ = true; }

  // Stopped once the caller goes away while the handler runs (it closes or resets the
  // connection, or sends a TLS alert) and when the server cuts the connection. Long reads take
  // it so that they end with the request. A request that came over no connection has a token
  // that never stops. Callbacks registered on it run on a socket thread: they must not block.
  std::stop_token StopToken() const { return stop_; }
  void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }

  // Parses the query and, for POST, PUT and PATCH with an urlencoded body, the body. Values
  // that fail to decode are skipped and reported; idempotent.
  Status ParseForm();
  // Parses a multipart/form-data body of at most max_bytes (beyond: "multipart: message too
  // large"), after ParseForm. Idempotent.
  Status ParseMultipartForm(size_t max_bytes);
  // ParseMultipartForm(max_multipart_bytes) for a multipart/form-data body, else ParseForm.
  Status ParseAnyForm(size_t max_multipart_bytes);
  // The first value for key, body values before query values; parses the form (multipart
  // included, within the body limit) on first use and ignores its errors.
  std::string_view FormValue(std::string_view key);
  // The first value for key from the body alone.
  std::string_view PostFormValue(std::string_view key);
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }
  // The first file uploaded under key; kMissingFile when there is none.
  Result<const FormFile*> GetFormFile(std::string_view key);
  const MultipartForm* multipart_form() const { return multipart_.get(); }

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::any> values_;
  std::stop_token stop_;
  std::optional<Values> query_;
  std::string body_;
  size_t body_offset_ = 0;
  size_t body_limit_ = static_cast<size_t>(-1);
  bool body_truncated_ = false;
  bool close_connection_ = false;
  bool form_parsed_ = false;
  Values form_;
  Values post_form_;
  std::unique_ptr<MultipartForm> multipart_;
};

// Where a handler writes its answer. Headers set before the first Write or WriteHeader go out
// with the status; the body may be streamed with Write and Flush. Belongs to one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header map; changes after the status went out have no effect.
  virtual Header& header() = 0;
  // Sends the status (only the first call counts; a Write without it sends 200).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails with kConnectionClosed once the client is gone, kBodyNotAllowed
  // for a status without a body, kContentLength past a declared length.
  virtual Status Write(std::string_view data) = 0;
  // Sends what was written so far to the client.
  virtual Status Flush() = 0;
};

// Handlers are plain synchronous functions; they may block (a pool thread runs them).
using Handler = std::function<void(ResponseWriter&, Request&)>;

// What a route declares about the requests it serves (Router::Handle), and so what the server
// learns of a request once its header is read (ServerOptions::classify, Router::Classify).
struct RouteOptions {
  // The most of a request body the route takes; 0: the server's own bound.
  size_t max_body_bytes = 0;
  // The lane whose threads run the route's requests (lanes.h); "": the default lane.
  std::string lane;
};

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

// A plain-text answer: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and message followed by a newline.
void PlainError(ResponseWriter& w, int status, std::string_view message);
// 404 with the text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Answers status (3xx) with "Location" set to location; a GET or HEAD gets a short HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);
// Adds a "Set-Cookie" header; a cookie with an invalid name is dropped.
void SetCookie(ResponseWriter& w, const Cookie& cookie);
// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three HTTP date forms; nullopt when it is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// A writer that keeps the answer in memory, for tests of handlers.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The header map as it was when the status went out.
  const Header& sent_header() const { return wrote_header_ ? sent_header_ : header_; }
  bool wrote_header() const { return wrote_header_; }
  bool flushed() const { return flushed_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool flushed_ = false;
  std::string body_;
};

}  // namespace quillfern::http
