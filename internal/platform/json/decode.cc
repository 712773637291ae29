/*
 * Turns JSON text into Boost.JSON values, and those values into typed results or precise errors.
 * Parse and ParseFirst share one parser routine, which repairs bad UTF-8 before handing the value
 * out; the Decode overloads, Find and RejectUnknown then work on that tree, and WriteValue sends
 * it back out through a Writer. The type and range errors are built by a few helpers, so they
 * share one wording, and containers add the index or field name as an error travels outwards.
 */
#include "internal/platform/json/decode.h"

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <cmath>
#include <exception>

#include "internal/platform/text/text.h"

namespace quillfern::json {
namespace {

// A view without a copy: it stays valid only while the Boost string it came from does.
std::string_view sv(boost::json::string_view s) { return {s.data(), s.size()}; }

Error invalid(std::string text) { return Error(kInvalid, std::move(text)); }

// Replaces invalid UTF-8 in every string and key of v (parsed with invalid UTF-8 allowed).
void repairStrings(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      if (!text::ValidUTF8(sv(v.get_string()))) v = text::RepairUTF8(sv(v.get_string()));
      break;
    case boost::json::kind::array:
      for (boost::json::value& e : v.get_array()) repairStrings(e);
      break;
    case boost::json::kind::object: {
      boost::json::object& o = v.get_object();
      bool bad_key = false;
      for (auto& m : o) {
        repairStrings(m.value());
        if (!text::ValidUTF8(sv(m.key()))) bad_key = true;
      }
      // Keys cannot be changed in place, so one bad key means rebuilding the object. The values
      // are moved over in order, and if two keys become equal after the repair, the later value
      // wins.
      if (bad_key) {
        // Using the same storage lets the final move hand over the contents instead of copying
        // them.
        boost::json::object fixed(o.storage());
        fixed.reserve(o.size());
        for (auto& m : o)
          fixed.insert_or_assign(text::RepairUTF8(sv(m.key())), std::move(m.value()));
        v = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

Result<FirstValue> parse(std::string_view text, ParseOptions opts, bool whole) {
  try {
    boost::json::parse_options po;
    po.max_depth = opts.max_depth;
    po.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, po);
    boost::system::error_code ec;
    size_t n;
    // write fails if anything but white space follows the value, while write_some stops after the
    // first value and reports how far it got.
    if (whole) {
      n = p.write(text.data(), text.size(), ec);
    } else {
      n = p.write_some(text.data(), text.size(), ec);
    }
    // A top-level number such as 12 has no closing character, so the parser learns that it is
    // complete only here. For truncated text such as [1, this call sets the error.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) {
      // Blank input gets its own message instead of the parser's wording for an incomplete value.
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return Fail(invalid("invalid JSON: empty input"));
      return Fail(invalid("invalid JSON: " + ec.message() + " near byte " + std::to_string(n)));
    }
    FirstValue out{p.release(), n};
    // Only the consumed bytes are checked, and valid text, the usual case, skips the walk over the
    // tree.
    if (!text::ValidUTF8(text.substr(0, n))) repairStrings(out.value);
    return out;
  } catch (const std::exception& e) {
    return Fail(invalid(std::string("invalid JSON: ") + e.what()));
  } catch (...) {
    return Fail(invalid("invalid JSON: unknown failure"));
  }
}

// "a string", "an array", "null", ...
std::string withArticle(const boost::json::value& v) {
  std::string_view kind = KindName(v);
  // null reads better without an article: "want a string, got null".
  if (v.is_null()) return std::string(kind);
  return (v.is_array() || v.is_object() ? "an " : "a ") + std::string(kind);
}

Error outOfRange(const std::string& number, long long lo, unsigned long long hi, bool is_signed) {
  // For an unsigned 8-bit target, 300 gives "number 300 is out of range (0 to 255)".
  std::string range = is_signed ? std::to_string(lo) : "0";
  return invalid("number " + number + " is out of range (" + range + " to " + std::to_string(hi) +
                 ")");
}

bool matchesKnown(std::string_view key, const std::string_view* begin,
                  const std::string_view* end) {
  return std::any_of(begin, end,
                     [&](std::string_view k) { return k == key || text::EqualFold(k, key); });
}

Status rejectUnknown(const boost::json::object& o, const std::string_view* begin,
                     const std::string_view* end) {
  // Stops at the first unknown key in document order. The error carries both sentinels, so callers
  // can test for the specific or the general one.
  for (const auto& m : o) {
    if (!matchesKnown(sv(m.key()), begin, end))
      return Fail(Error(kUnknownField, "json: unknown field " + Quote(sv(m.key()))).Mark(kInvalid));
  }
  return {};
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, ParseOptions opts) {
  QF_ASSIGN_OR_RETURN(FirstValue first, parse(text, opts, true));
  return std::move(first.value);
}

Result<FirstValue> ParseFirst(std::string_view text, ParseOptions opts) {
  return parse(text, opts, false);
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    // Covers int64, uint64 and double, which are separate kinds in Boost.JSON but one type in
    // JSON.
    default:
      return "number";
  }
}

const boost::json::value* Find(const boost::json::object& o, std::string_view key) {
  // The exact match uses the object's own lookup; the slower scan runs only when that misses.
  if (auto it = o.find(boost::json::string_view(key.data(), key.size())); it != o.end())
    return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& m : o) {
    // No early exit, so a later match replaces an earlier one: looking up "port" in
    // {"Port":1,"PORT":2} finds 2.
    if (text::EqualFold(sv(m.key()), key)) found = &m.value();
  }
  return found;
}

Result<const boost::json::object*> AsObject(const boost::json::value& v) {
  if (!v.is_object()) return Fail(detail::typeError("an object", v));
  // The pointer borrows from v and must not outlive it.
  return &v.get_object();
}

Result<const boost::json::array*> AsArray(const boost::json::value& v) {
  if (!v.is_array()) return Fail(detail::typeError("an array", v));
  return &v.get_array();
}

Status Decode(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(detail::typeError("a string", v));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status Decode(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(detail::typeError("a boolean", v));
  out = v.get_bool();
  return {};
}

Status Decode(const boost::json::value& v, double& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      // The parser reads a literal beyond the range of a double as an infinity.
      if (!std::isfinite(v.get_double()))
        return Fail(invalid("number is out of range for a double"));
      out = v.get_double();
      return {};
    default:
      return Fail(detail::typeError("a number", v));
  }
}

Status Decode(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return {};
}

Status RejectUnknown(const boost::json::object& o, std::initializer_list<std::string_view> known) {
  return rejectUnknown(o, known.begin(), known.end());
}

Status RejectUnknown(const boost::json::object& o, const std::vector<std::string_view>& known) {
  // An empty list gives an empty range, so the first key of a non-empty object is rejected.
  return rejectUnknown(o, known.data(), known.data() + known.size());
}

namespace detail {

Error typeError(std::string_view want, const boost::json::value& got) {
  return invalid("want " + std::string(want) + ", got " + withArticle(got));
}

// Each enclosing container wraps the error once more, so the finished message reads as a path from
// the outside in.
Error atIndex(Error e, size_t i) { return std::move(e).Wrap("index " + std::to_string(i)); }

Error atKey(Error e, std::string_view key) { return std::move(e).Wrap("field " + Quote(key)); }

// Success sets both s and u, and the calling template picks the one that suits its type. On
// failure neither is written, so the caller's target stays as it was.
Status decodeInteger(const boost::json::value& v, long long lo, unsigned long long hi,
                     bool is_signed, long long* s, unsigned long long* u) {
  switch (v.kind()) {
    case boost::json::kind::int64: {
      long long i = v.get_int64();
      // Tested before the range, so -1 for an unsigned target is reported as negative and not as
      // out of range.
      if (i < 0 && !is_signed)
        return Fail(invalid("want a non-negative integer, got " + std::to_string(i)));
      // The i > 0 guard keeps negatives out of the unsigned comparison: -5 would turn into 2^64 -
      // 5 and fail a limit of 127.
      if (i < lo || (i > 0 && static_cast<unsigned long long>(i) > hi))
        return Fail(outOfRange(std::to_string(i), lo, hi, is_signed));
      *s = i;
      *u = static_cast<unsigned long long>(i);
      return {};
    }
    case boost::json::kind::uint64: {
      unsigned long long x = v.get_uint64();
      // The parser uses this kind only for values above the int64 maximum, so the lower bound
      // needs no check.
      if (x > hi) return Fail(outOfRange(std::to_string(x), lo, hi, is_signed));
      *s = static_cast<long long>(x);
      *u = x;
      return {};
    }
    case boost::json::kind::double_: {
      // The parser makes a double of every literal with a fraction or an exponent, and of
      // integers too large for 64 bits; only plain integer literals are integers here.
      double d = v.get_double();
      std::string text;
      AppendDouble(text, d);
      // Every path in this case fails; the order picks the message. Magnitudes from 2^63 up are
      // reported as out of range first, then 1.5 as a fraction, then -2.0 as negative for an
      // unsigned target, and what remains, such as 5.0 or 5e0, as written in the wrong form.
      if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0)
        return Fail(outOfRange(std::isfinite(d) ? text : "beyond a double", lo, hi, is_signed));
      if (std::trunc(d) != d) return Fail(invalid("want an integer, got the fraction " + text));
      if (d < 0 && !is_signed) return Fail(invalid("want a non-negative integer, got " + text));
      return Fail(invalid("want an integer without a fraction or exponent, got " + text));
    }
    default:
      return Fail(typeError("an integer", v));
  }
}

}  // namespace detail

void WriteValue(Writer& w, const boost::json::value& v, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(sv(v.get_string()));
      break;
    case boost::json::kind::array:
      w.BeginArray();
      // Recursion goes as deep as the value is nested, which for parsed values is limited by
      // max_depth.
      for (const boost::json::value& e : v.get_array()) WriteValue(w, e, order);
      w.EndArray();
      break;
    case boost::json::kind::object: {
      const boost::json::object& o = v.get_object();
      // Sorting pointers leaves the const object untouched and copies no values.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      if (order == KeyOrder::kSorted) {
        // Plain byte comparison puts "B" before "a", and keys starting with non-ASCII characters
        // after those starting with ASCII ones.
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return sv(a->key()) < sv(b->key()); });
      }
      w.BeginObject();
      for (const auto* m : members) {
        w.Key(sv(m->key()));
        // The order is passed down, so nested objects are written in the same order as the outer
        // one.
        WriteValue(w, m->value(), order);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace quillfern::json
