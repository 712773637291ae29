// Status texts and the small answers every handler uses: plain-text errors, 404, redirects,
// cookies; and the in-memory recorder for tests.
#include <fmt/format.h>

#include "internal/platform/http/http.h"

namespace quillfern::http {
namespace {

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. Both
// quote characters are covered because Redirect puts the result inside a quoted attribute: x="1"&y
// becomes x=&#34;1&#34;&amp;y.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// An unlisted code gives an empty view, which callers must expect; in Redirect it would leave the
// link without text. The views refer to string literals and do not expire.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  Header& h = w.header();
  // A length set earlier for another body would not fit the message written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers not to guess another type from the text.
  h.Set("X-Content-Type-Options", "nosniff");
  // The headers have to be complete by now, since WriteHeader fixes what is sent;
  // ResponseRecorder, for one, copies them at this point.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, 404, "404 page not found"); }

// A Content-Type set by the caller beforehand means the caller supplies its own body, so neither
// the type nor the short HTML link is added. Otherwise GET gets both, HEAD gets the type without a
// body, and other methods get just the status and Location.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  Header& h = w.header();
  // Read before this function sets a type itself, as the answer is needed again after WriteHeader.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.method == "GET") {
    (void)w.Write(
        fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), StatusText(status)));
  }
}

// A cookie whose String() is empty is silently left out. Add is used instead of Set because each
// cookie needs its own Set-Cookie line.
void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string v = cookie.String();
  if (!v.empty()) w.header().Add("Set-Cookie", v);
}

// ---- ResponseRecorder ----

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins and later calls do nothing. The header is copied once, so changes a
  // handler makes afterwards show in header_ but not in sent_header_.
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  // A body written without a status implies 200, which also fixes the headers.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return {};
}

Status ResponseRecorder::Flush() {
  // Flushing commits the status and headers even when no body has been written yet.
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
  return {};
}

}  // namespace quillfern::http
