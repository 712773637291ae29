// Decoding of request bodies and files over Boost.JSON: parsing that never throws, field lookup
// that matches keys exactly first and else without regard to case, typed decoding that rejects
// values of the wrong type precisely, and the strict check of dashboard files. Every failure
// is marked with kInvalid, so a handler answers 400 "invalid JSON" for any of them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/writer.h"

namespace quillfern::json {

// Every parse and decode failure carries this sentinel.
inline constexpr Sentinel kInvalid{"invalid JSON"};
// Strict decoding met a key that the record does not know (also marked kInvalid).
inline constexpr Sentinel kUnknownField{"unknown field"};

struct ParseOptions {
  // Deepest nesting of objects and arrays accepted.
  size_t max_depth = 64;
};

// Parses text that holds exactly one JSON value (white space around it allowed). Strings and
// keys with invalid UTF-8 are accepted and each bad byte is replaced by U+FFFD. Never throws.
Result<boost::json::value> Parse(std::string_view text, ParseOptions opts = {});

// The first JSON value of text and the number of bytes it took; what follows it is not read.
// This is how request bodies are read: "{} trailing" decodes as {}.
struct FirstValue {
  boost::json::value value;
  size_t consumed = 0;
};
Result<FirstValue> ParseFirst(std::string_view text, ParseOptions opts = {});

// "string", "number", "boolean", "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// The member for key: the member whose key is exactly key, else the last member whose key
// equals it ignoring letter case; nullptr when there is none.
const boost::json::value* Find(const boost::json::object& o, std::string_view key);

// v as an object or array; an error naming v's kind otherwise.
Result<const boost::json::object*> AsObject(const boost::json::value& v);
Result<const boost::json::array*> AsArray(const boost::json::value& v);

// Decode(v, out) stores v in out or fails with kInvalid and a message such as "want an
// integer, got a string". A null leaves out unchanged (and succeeds), except for the types
// that can hold "nothing": std::optional is reset, std::vector and std::map are cleared.
// Records provide `Status Decode(const boost::json::value&, Record&)` in their own namespace;
// vectors, maps and optionals of them then decode through it.
Status Decode(const boost::json::value& v, std::string& out);
Status Decode(const boost::json::value& v, bool& out);
// Any number; one beyond the range of a double (1e400) fails.
Status Decode(const boost::json::value& v, double& out);
// A copy of the value, whatever it is.
Status Decode(const boost::json::value& v, boost::json::value& out);

namespace detail {
// An integer literal that fits [lo, hi]; fractions, exponents and out-of-range numbers fail.
Status decodeInteger(const boost::json::value& v, long long lo, unsigned long long hi,
                     bool is_signed, long long* s, unsigned long long* u);
Error typeError(std::string_view want, const boost::json::value& got);
Error atIndex(Error e, size_t i);
Error atKey(Error e, std::string_view key);
}  // namespace detail

// Declared together so that each container template sees the others (vector<optional<T>>).
template <std::integral T>
requires(!std::same_as<T, bool>) Status Decode(const boost::json::value& v, T& out);
template <class T>
Status Decode(const boost::json::value& v, std::optional<T>& out);
template <class T>
Status Decode(const boost::json::value& v, std::vector<T>& out);
template <class T>
Status Decode(const boost::json::value& v, std::map<std::string, T>& out);

template <std::integral T>
requires(!std::same_as<T, bool>) Status Decode(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  long long s = 0;
  unsigned long long u = 0;
  constexpr bool kSigned = std::is_signed_v<T>;
  QF_TRY(detail::decodeInteger(v, kSigned ? std::numeric_limits<T>::min() : 0,
                               std::numeric_limits<T>::max(), kSigned, &s, &u));
  out = kSigned ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

template <class T>
Status Decode(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp = out.has_value() ? *out : T{};
  QF_TRY(Decode(v, tmp));
  out = std::move(tmp);
  return {};
}

// An array replaces the vector's contents; each element starts from T{}.
template <class T>
Status Decode(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return std::unexpected(detail::typeError("an array", v));
  const boost::json::array& a = v.get_array();
  std::vector<T> tmp;
  tmp.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    T elem{};
    if (Status st = Decode(a[i], elem); !st) return std::unexpected(detail::atIndex(st.error(), i));
    tmp.push_back(std::move(elem));
  }
  out = std::move(tmp);
  return {};
}

// An object's members are added to the map (replacing entries with the same key).
template <class T>
Status Decode(const boost::json::value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return std::unexpected(detail::typeError("an object", v));
  for (const auto& m : v.get_object()) {
    std::string_view key(m.key().data(), m.key().size());
    T elem{};
    if (Status st = Decode(m.value(), elem); !st)
      return std::unexpected(detail::atKey(st.error(), key));
    out.insert_or_assign(std::string(key), std::move(elem));
  }
  return {};
}

// The value of v as a T (T{} for null).
template <class T>
Result<T> Get(const boost::json::value& v) {
  T out{};
  QF_TRY(Decode(v, out));
  return out;
}

// Decodes the member for key (Find) into out; an absent member leaves out unchanged. A failure
// names the field: `field "port": want an integer, got a string`.
template <class T>
Status ReadField(const boost::json::object& o, std::string_view key, T& out) {
  const boost::json::value* v = Find(o, key);
  if (v == nullptr) return {};
  if (Status st = Decode(*v, out); !st) return std::unexpected(detail::atKey(st.error(), key));
  return {};
}

// Strict decoding: fails with kUnknownField (and kInvalid), `json: unknown field "x"`, for the
// first key of o that matches none of known (compared as Find compares).
Status RejectUnknown(const boost::json::object& o, std::initializer_list<std::string_view> known);
Status RejectUnknown(const boost::json::object& o, const std::vector<std::string_view>& known);

// The order in which WriteValue writes the members of an object.
enum class KeyOrder {
  kSorted,  // ascending byte order, the order of map-shaped answers
  kAsRead,  // the order of the document the value was parsed from
};

// Writes a decoded value: object keys in the given order, numbers as Writer::Int, Uint and
// Double write them.
void WriteValue(Writer& w, const boost::json::value& v, KeyOrder order = KeyOrder::kSorted);

}  // namespace quillfern::json
