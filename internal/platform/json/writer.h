// A streaming JSON writer that appends to a std::string, with the escaping and number rules of
// every answer the server writes: strings are always valid UTF-8 JSON, "<", ">" and "&" are
// escaped for HTML safety, and a non-finite number is written as null, never as invalid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::json {

struct WriterOptions {
  // Writes "<", ">" and "&" inside strings as \u003c, \u003e and \u0026 (every API answer does).
  bool html_safe = true;
  // Spaces per nesting level; 0 writes compactly. Indented output puts one member or element on
  // a line, a blank after each colon, and leaves empty objects and arrays as {} and [].
  int indent = 0;
};

// Appends JSON text to `out`. Calls follow the document's structure: Key before every member
// value, Begin/End in pairs. A call out of order (a value where a key is due, an End that
// closes nothing) or a Raw that is not one JSON value marks the writer failed; it keeps going
// so the output stays well formed where it can, and status() reports the first such failure.
// Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions opts = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // The shortest text that reads back as v: plain decimals for 1e-6 <= |v| < 1e21 (and 0),
  // otherwise exponent form with a sign and no leading zero in the exponent (1e+21, 1e-7,
  // 1.5e-10). NaN and infinities are written as null.
  Writer& Double(double v);
  // Six significant digits in the manner of printf's %g (12.5, 100, 123457, 1.23457e+06,
  // 1e-05), the form of time-series bucket values. NaN and infinities are written as null.
  Writer& Double6(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Key(key) and then Int(v), Double(v) or String(v) in one step, for the members of records
  // written by the thousand (chart points): the same text at a fraction of the cost.
  Writer& IntMember(std::string_view key, int64_t v);
  Writer& DoubleMember(std::string_view key, double v);
  Writer& StringMember(std::string_view key, std::string_view v);
  // The value, or null when there is none.
  Writer& Optional(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }
  Writer& Optional(const std::optional<double>& v) { return v ? Double(*v) : Null(); }
  // The member key with the text, left out when the text is empty.
  Writer& NonEmptyMember(std::string_view key, std::string_view text) {
    if (!text.empty()) Key(key).String(text);
    return *this;
  }
  // A value that is already JSON text. It is checked to be exactly one JSON value, then
  // written again under this writer's rules: white space dropped (or re-indented), HTML
  // characters escaped inside its strings, invalid UTF-8 replaced. Invalid input writes null
  // and fails the writer.
  Writer& Raw(std::string_view json);

  // Makes room for about n more bytes of output, so that a large document grows it once.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  bool ok() const { return !err_.has_value(); }
  Status status() const;
  // Nesting depth of open objects and arrays.
  size_t depth() const { return stack_.size(); }

 private:
  struct Level {
    bool object;
    size_t count;
  };
  void beforeValue();
  // The member of key in one step, when the output is compact and the key needs no escaping:
  // the comma, the quoted key and the colon, then what value(at) writes (at most extra bytes,
  // returning its end). False, with nothing written, otherwise.
  template <class F>
  bool appendMember(std::string_view key, size_t extra, F&& value);
  // True when the output is compact and key needs no escaping: its prefix goes in one step.
  bool plainKey(std::string_view key) const;
  void beginContainer(bool object, char open);
  void endContainer(bool object, char close);
  void newline(size_t depth);
  void fail(std::string text);

  std::string& out_;
  WriterOptions opts_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool wrote_top_ = false;
  std::optional<Error> err_;
};

// The same text rules as free functions, for callers that build JSON by hand.
// A JSON string literal (quotes included): quotes, backslashes and control characters escaped,
// U+2028 and U+2029 always escaped, each byte of invalid UTF-8 replaced by \ufffd, and with
// html_safe "<", ">" and "&" escaped.
void AppendString(std::string& out, std::string_view s, bool html_safe = true);
// Writer::Double's text.
void AppendDouble(std::string& out, double v);
// Writer::Double6's text.
void AppendDouble6(std::string& out, double v);

}  // namespace quillfern::json
