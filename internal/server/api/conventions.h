// What every JSON route and web form of the server shares: writing JSON answers and error
// objects, reading one JSON body under the 4 MiB limit, the answer to a storage failure, path
// ids, and the redirect that carries a form's failure back to its page.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::api {

// The body limit of readJSON: 4 MiB.
inline constexpr size_t kMaxJSONBody = 4 << 20;
inline constexpr Sentinel kBodyTooLarge{"that request body is larger than the 4 MiB limit"};
inline constexpr Sentinel kNotJSON{"this endpoint takes application/json"};

// Writes one value with the server's JSON rules: records through their WriteJSON(json::Writer&,
// const T&) (found by argument-dependent lookup), strings, numbers, booleans, optionals (null
// when empty), vectors as arrays, string-keyed maps as objects in ascending key order, decoded
// values (keys sorted), and callables taking the json::Writer.
template <class T>
void writeValue(json::Writer& w, const T& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The answer's framing: "Content-Type: application/json", its length, the status, the body.
void sendJSON(http::ResponseWriter& w, int status, std::string& body);
}  // namespace detail

template <class T>
void writeValue(json::Writer& w, const T& v) {
  if constexpr (std::is_invocable_v<const T&, json::Writer&>) {
    v(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    json::WriteValue(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) writeValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();  // std::map orders its keys bytewise, as answers must
    for (const auto& [k, e] : v) {
      w.Key(k);
      writeValue(w, e);
    }
    w.EndObject();
  } else {
    WriteJSON(w, v);
  }
}

// Answers status with value as JSON followed by one newline ("<", ">" and "&" in strings
// escaped). Failures to write are ignored: the status has gone out.
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  json::Writer jw(body);
  writeValue(jw, value);
  body += '\n';
  detail::sendJSON(w, status, body);
}

// writeJSON of {"error": message}.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// kNotJSON unless "Content-Type", cut at its first ";" and trimmed, is application/json in any
// letter case.
Status requireJSONContentType(const http::Request& r);

// The first JSON value of the body, read under the 4 MiB limit (what follows it is not read).
// Errors: kNotJSON before any reading; kBodyTooLarge when the value runs past the limit (the
// connection closes after the answer); json::kInvalid for an empty or malformed body.
Result<boost::json::value> readJSONValue(http::Request& r);

// Reads the body into dest (through json::Decode, so keys match exactly, else without regard
// to case, and unknown keys are ignored). A body that is null leaves dest unchanged. Errors
// as readJSONValue, and the decode failure (json::kInvalid) for a value of the wrong type.
template <class T>
Status readJSON(http::Request& r, T& dest) {
  QF_ASSIGN_OR_RETURN(boost::json::value v, readJSONValue(r));
  if (v.is_null()) return {};
  using json::Decode;
  return Decode(v, dest);
}

// Answers a failure of readJSON: 413 for kBodyTooLarge, 415 for kNotJSON, else 400
// {"error":"invalid JSON"} (the decoder's own message is not shown).
void jsonError(http::ResponseWriter& w, const Error& err);

// The named path segment of the matched pattern as a decimal signed 64-bit integer; fails for
// an empty, non-numeric or out-of-range segment (callers answer 400 "invalid id").
Result<int64_t> pathID(const http::Request& r, std::string_view name);

// Logs a failure: "quillfern-server: <context>: <cause>", credentials redacted. A read
// cancelled because the caller went away (the request's stop token) is not logged.
void logServerFault(const http::Request& r, std::string_view context, const Error& err);

// Answers 500 with message ("db error" by default; JSON for a JSON caller, plain text otherwise)
// after logging the cause through logServerFault.
void serverError(http::ResponseWriter& w, const http::Request& r, std::string_view context,
                 const Error& err, std::string_view message = "db error");

// A chart's "points" parameter: 1 to 5000, else 400.
int64_t pointsParam(std::string_view param);

// text trimmed and read as a decimal integer with an optional sign; fallback otherwise.
int64_t atoiDefault(std::string_view text, int64_t fallback);

// A finite decimal number (an optional sign, digits, a fraction, an exponent), white space
// around it allowed; absent for anything else, so that no NaN or infinity reaches a setting.
std::optional<double> parseOptionalFloat(std::string_view s);
// parseOptionalFloat, or def.
double parseFloatDefault(std::string_view s, double def);

// 303 to target with "err=" and the query-escaped message joined by "?" or "&" (addQuery).
void redirectWithError(http::ResponseWriter& w, http::Request& r, std::string_view target,
                       std::string_view message);

// address, then "?" when it holds none yet and "&" otherwise, the key as it is, "=" and the
// query-escaped value (a blank as "+").
std::string addQuery(std::string_view address, std::string_view key, std::string_view value);

// The return address a form sent, when it is a local path that cannot lead off the site: not
// empty, at most 512 bytes, beginning with "/" but not "//" or "/\", and without control
// characters (below 0x20, and 0x7F; browsers drop tabs and line breaks from an address, so
// "/\t/x" would read as "//x"); "/alerts" otherwise.
std::string safeBack(std::string_view back);

// The address of the page being answered, path and query as the request gave them.
std::string selfLink(const http::Request& r);

}  // namespace quillfern::api
