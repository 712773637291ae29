/*
 * Turns a channel's configuration and a message into one HTTP request and judges the answer.
 * Validate and Send share the same URL and header parsers, so header text refused on saving is
 * refused on sending too. Send works in stages: body, method and address, headers, exchange,
 * verdict. The result is written only once an answer has come, so an earlier failure leaves it
 * untouched.
 */
#include "internal/server/notify/webhook.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <unordered_map>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"
#include "internal/server/notify/httpclient.h"

namespace quillfern::notify {
namespace {

// How much of an answer's body is read and kept as the result's detail.
constexpr size_t kDetailBytes = 2048;

using ParsedURL = boost::urls::url_view;

// The address as a URL reference: an absolute URL, or a relative one without a scheme.
quillfern::Result<ParsedURL> parseURL(std::string_view url) {
  // The view points into the caller's text and owns nothing, so that text must outlive it. The
  // callers keep the string in a local variable for this reason.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(u.error().message());
  return *u;
}

}  // namespace

quillfern::Result<std::vector<std::pair<std::string, std::string>>> parseHeaders(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Where each name sits in out: a search of out for every line took time quadratic in the
  // number of lines, and the text may be megabytes long.
  std::unordered_map<std::string, size_t> at;
  int number = 0;
  // Takes one line off the front of text per round. Without a line feed substr(0, npos) yields the
  // rest, so a last line with no line end is still read, and an empty text counts as one empty
  // line.
  for (;;) {
    ++number;
    const size_t lf = text.find('\n');
    // Trimming also removes the carriage return of a "\r\n" line end.
    const std::string_view line = text::TrimSpace(text.substr(0, lf));
    if (!line.empty()) {
      // Only the first colon separates: "X-One: b: c" gives the value "b: c".
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Fail(fmt::format("header line {} is not \"Name: value\": {}", number, Quote(line)));
      }
      std::string name(text::TrimSpace(line.substr(0, colon)));
      if (name.empty()) return Fail(fmt::format("header line {} has no name", number));
      std::string value(text::TrimSpace(line.substr(colon + 1)));
      // out.size() is the index the new pair is about to get. For a known name try_emplace changes
      // nothing and hands back the old index, so "A: 1", "B: 2", "A: 3" gives A=3, then B=2. The
      // map copies the name, which leaves it free to be moved into out.
      if (auto [it, added] = at.try_emplace(name, out.size()); added) {
        out.emplace_back(std::move(name), std::move(value));
      } else {
        out[it->second].second = std::move(value);
      }
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Uses the encoded parts, so percent escapes appear just as they were stored.
std::string Webhook::Describe(const Config& cfg) const {
  std::string url = cfg.Str("url");
  quillfern::Result<ParsedURL> u = parseURL(url);
  if (!u || u->encoded_host().empty()) return url;
  // No user information, query or fragment: they may carry credentials.
  return fmt::format("{}://{}{}", std::string_view(u->scheme()),
                     std::string_view(u->encoded_host_and_port()),
                     std::string_view(u->encoded_path()));
}

Status Webhook::Validate(const Config& cfg) const {
  const std::string stored = cfg.Str("url");
  const std::string_view url = text::TrimSpace(stored);
  if (url.empty()) return Fail("a webhook needs a URL");
  quillfern::Result<ParsedURL> u = parseURL(url);
  if (!u) return Fail(std::move(u).error().Wrap("that URL will not parse"));
  const std::string scheme = text::ASCIILower(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("the URL must start with http:// or https://, not {}", Quote(scheme)));
  }
  if (u->encoded_host().empty()) return Fail("that URL has no host");
  // Parsed only for its error; the pairs are thrown away and Send parses the text again.
  QF_TRY(parseHeaders(cfg.Str("headers")));
  return {};
}

Status Webhook::Send(std::stop_token stop, const Config& cfg, const Message& msg,
                     Result& result) const {
  std::unique_ptr<SendContext> ctx = withTimeout(std::move(stop));
  // The body comes first: a message that has no JSON form, such as one with a NaN value, fails
  // before the request is built.
  QF_ASSIGN_OR_RETURN(std::string body, MessageJSON(msg));

  HTTPRequest req;
  req.method = cfg.Str("method");
  if (req.method.empty()) req.method = "POST";
  req.url = cfg.Str("url");
  // Only checks that the address parses; the request carries the stored string itself.
  if (quillfern::Result<ParsedURL> u = parseURL(req.url); !u) {
    return Fail(std::move(u).error().Wrap("could not build the request"));
  }
  // A method must be a single HTTP token. "PO ST" has a space, which would break the request line
  // apart.
  if (!http::IsToken(req.method)) {
    return Fail("could not build the request: invalid method " + Quote(req.method));
  }

  // Each later setting replaces an earlier one of the same name, in any letter case, so a
  // header line can replace the first two and the secret header replaces a line.
  http::Header header;
  header.Set("Content-Type", "application/json");
  header.Set("User-Agent", "quillfern");
  QF_ASSIGN_OR_RETURN(auto lines, parseHeaders(cfg.Str("headers")));
  // parseHeaders keeps "A" and "a" as two pairs because it compares names exactly. Set ignores
  // case, so "A: 1" and "a: 2" end as one header with the value 2.
  for (const auto& [name, value] : lines) header.Set(name, value);
  if (const std::string secret = cfg.Str("secret_header"); !secret.empty()) {
    std::string name = cfg.Str("secret_header_name");
    header.Set(name.empty() ? "Authorization" : name, secret);
  }
  req.headers = header.Fields();
  req.body = std::move(body);
  req.body_limit = kDetailBytes;

  QF_ASSIGN_OR_RETURN(HTTPResponse res, httpClient(cfg.Bool("insecure_skip_verify")).Do(*ctx, req),
                      "could not reach it");
  // Filled in before the status is judged, so that a refused delivery still reports its code and
  // text. Trimming follows the read limit: 2048 bytes that start with two spaces leave 2046.
  result.response_code = res.status;
  result.detail = std::string(text::TrimSpace(res.body));
  // A redirect status that comes back as the final answer counts as delivered.
  if (res.status < 400) return {};
  return Fail(fmt::format("it answered {}: {}", statusLine(res), firstLine(result.detail)));
}

std::vector<Field> Webhook::Fields() const {
  // Covers what the fields have in common; required and choices are set on single entries
  // afterwards.
  const auto field = [](std::string key, std::string label, std::string kind, std::string help,
                        std::string default_value = "") {
    Field f;
    f.key = std::move(key);
    f.label = std::move(label);
    f.kind = std::move(kind);
    f.help = std::move(help);
    f.default_value = std::move(default_value);
    return f;
  };
  std::vector<Field> out = {
      field("url", "URL", "text",
            "Where to POST. Internal addresses are fine and are usually the point."),
      field("method", "Method", "choice", "", "POST"),
      field("headers", "Headers", "textarea",
            "One per line, Name: value. Use this for an Authorization header."),
      field("secret_header", "Secret header value", "password",
            "If set, sent as the value of the header named below. Stored encrypted and never "
            "shown again."),
      field("secret_header_name", "Secret header name", "text", "", "Authorization"),
      field("insecure_skip_verify", "Skip TLS verification", "bool",
            "For an internal endpoint with a self-signed certificate. Off unless you know why you "
            "need it."),
  };
  // These indexes depend on the order of the list above: 0 is url and 1 is method. Moving an entry
  // means changing them as well.
  out[0].required = true;
  out[1].choices = {"POST", "PUT", "PATCH"};
  return out;
}

}  // namespace quillfern::notify
