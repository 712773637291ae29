// JSON answers, JSON bodies, path ids and form redirects.
#include "internal/server/api/conventions.h"

#include <charconv>
#include <cmath>

#include "internal/platform/text/text.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/viewer.h"
#include "internal/server/diag/log.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::api {

void detail::sendJSON(http::ResponseWriter& w, int status, std::string& body) {
  w.header().Set("Content-Type", "application/json");
  // The length is known, so small answers are not worth compressing.
  w.header().Set("Content-Length", std::to_string(body.size()));
  // The headers must be set before this call, which sends them off with the status.
  w.WriteHeader(status);
  (void)w.Write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  // The callable goes through writeValue's first branch, so the object is written straight into
  // the answer's buffer.
  writeJSON(w, status, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("error").String(message);
    jw.EndObject();
  });
}

Status requireJSONContentType(const http::Request& r) {
  std::string_view ct = r.header.Get("Content-Type");
  // Without a ";" find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON " and then trimmed.
  ct = text::TrimASCII(ct.substr(0, ct.find(';')));
  if (!text::EqualFold(ct, "application/json")) return Fail(kNotJSON);
  return {};
}

Result<boost::json::value> readJSONValue(http::Request& r) {
  QF_TRY(requireJSONContentType(r));
  r.LimitBody(kMaxJSONBody);
  QF_ASSIGN_OR_RETURN(std::string_view prefix, r.ReadBody(kMaxJSONBody));
  // Whether the body goes on past the limit, or was cut off short of it by the HTTP layer (a
  // chunked body over the route's limit ends at a chunk boundary); reading past it closes the
  // connection afterwards.
  auto overran = [&] { return !r.ReadBody(1).has_value(); };
  Result<json::FirstValue> first = json::ParseFirst(prefix);
  if (!first) {
    // A value cut off at the limit looks malformed, so the overrun is checked first; otherwise a
    // body that is too large would answer 400 instead of 413.
    if (overran()) return Fail(kBodyTooLarge);
    return Fail(std::move(first).error());
  }
  // A number that ends where the body ends may go on beyond it.
  const bool cut_number = first->value.is_number() && !prefix.empty() &&
                          text::TrimASCII(prefix.substr(prefix.size() - 1)).size() == 1;
  // The order matters: overran() reads on, so it is asked only when the last byte kept may belong
  // to an unfinished number. For "12 " the last byte trims away, the number is known to be
  // complete and nothing more is read.
  if (cut_number && overran()) return Fail(kBodyTooLarge);
  return std::move(first->value);
}

void logServerFault(const http::Request& r, std::string_view context, const Error& err) {
  // A read cut short because the caller went away failed nobody: no log line for it.
  if (err.Is(tsdb::kCanceled) && r.StopToken().stop_requested()) return;
  diag::Logf("quillfern-server: {}: {}", context, redactSecrets(err.text()));
}

void serverError(http::ResponseWriter& w, const http::Request& r, std::string_view context,
                 const Error& err, std::string_view message) {
  // The cause goes to the log only; the caller sees just the message.
  logServerFault(r, context, err);
  if (wantsJSON(r)) return writeError(w, 500, message);
  http::PlainError(w, 500, message);
}

void jsonError(http::ResponseWriter& w, const Error& err) {
  // This layer and the HTTP layer each have their own sentinel for an oversized body, and both get
  // the same answer.
  if (err.Is(kBodyTooLarge) || err.Is(http::kBodyTooLarge)) {
    writeError(w, 413, kBodyTooLarge.text);
  } else if (err.Is(kNotJSON)) {
    writeError(w, 415, kNotJSON.text);
  } else {
    writeError(w, 400, "invalid JSON");
  }
}

Result<int64_t> pathID(const http::Request& r, std::string_view name) {
  return text::ParseInt64(r.PathValue(name));
}

int64_t pointsParam(std::string_view param) {
  constexpr int64_t kDefaultPoints = 400;
  constexpr int64_t kMaxPoints = 5000;
  Result<int64_t> n = text::ParseInt64(param);
  // A value out of range is not clamped: "6000" gives 400, not 5000.
  return n && *n >= 1 && *n <= kMaxPoints ? *n : kDefaultPoints;
}

int64_t atoiDefault(std::string_view text, int64_t fallback) {
  Result<int64_t> n = text::ParseInt64(text::TrimASCII(text));
  return n ? *n : fallback;
}

std::optional<double> parseOptionalFloat(std::string_view s) {
  s = text::TrimSpace(s);
  // std::from_chars does not accept a leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "4x", and isfinite is needed because from_chars
  // also reads "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

double parseFloatDefault(std::string_view s, double def) {
  return parseOptionalFloat(s).value_or(def);
}

void redirectWithError(http::ResponseWriter& w, http::Request& r, std::string_view target,
                       std::string_view message) {
  http::Redirect(w, r, addQuery(target, "err", message), 303);
}

std::string selfLink(const http::Request& r) {
  std::string link = r.raw_path.empty() ? r.path : r.raw_path;
  if (!r.raw_query.empty()) link += "?" + r.raw_query;
  return link;
}

std::string addQuery(std::string_view address, std::string_view key, std::string_view value) {
  std::string out(address);
  // Only the value is escaped below, so the key must already be fit for a query.
  out += address.find('?') == std::string_view::npos ? '?' : '&';
  out += key;
  out += '=';
  out += http::QueryEscape(value);
  return out;
}

std::string safeBack(std::string_view back) {
  constexpr std::string_view kDefault = "/alerts";
  // The empty check comes first, which makes reading back[0] valid.
  if (back.empty() || back.size() > 512 || back[0] != '/') return std::string(kDefault);
  // Browsers take "//name" as another host and treat a backslash like a slash, so both forms are
  // refused. A lone "/" has no second byte and passes.
  if (back.size() > 1 && (back[1] == '/' || back[1] == '\\')) return std::string(kDefault);
  for (const char c : back) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the comparison
    // with 0x20, so it is compared unsigned.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::string(kDefault);
  }
  return std::string(back);
}

}  // namespace quillfern::api
