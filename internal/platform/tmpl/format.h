// Text forms of template values: the default printing of a value, number formatting, printf,
// and the escaping functions that templates can call by name (html, js, urlquery). Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl::internal {

// The default text of a value: nil prints nothing, numbers in their shortest form (floats as
// FormatFloat), lists as "[a b]", maps as "map[k:v]" in key order, objects as "{Type}".
std::string PrintValue(const Value& v);
void AppendValue(std::string& out, const Value& v);

// Appends the UTF-8 form of code point r (U+FFFD for what is not a scalar value).
void AppendRune(std::string& out, uint32_t r);

// The shortest text that reads back as d: "%g"-like ("1e+06", "0.5", "3"); NaN, +Inf, -Inf.
std::string FormatFloat(double d);
// A JSON / JavaScript number: the shortest form, positional from 1e-6 up to 1e21.
std::string FormatJSONNumber(double d);

// printf: %v %s %q %d %x %X %o %b %c %U %e %E %f %F %g %G %t %% with flags "+- #0", width and
// precision. A verb that does not fit its argument writes "%!d(string=x)"; a missing argument
// "%!d(MISSING)"; arguments left over "%!(EXTRA int=1)".
// With max_size above 0, printf, print and println stop once their text is longer than max_size,
// so that many wide or long arguments cannot build a text without bound; the caller rejects it.
std::string Sprintf(std::string_view format, std::span<const Value> args, size_t max_size = 0);
// print: the values' texts, with a blank between two operands when neither is a string.
std::string Sprint(std::span<const Value> args, size_t max_size = 0);
// println: the values' texts separated by blanks, then a newline.
std::string Sprintln(std::span<const Value> args, size_t max_size = 0);

// HTML-escapes s (& < > " ' and NUL; what the function html returns). keep_amp leaves "&"
// alone, for trusted markup whose character references are written already; unquoted also
// escapes what would end an unquoted attribute value (white space, "=", "`").
std::string HTMLEscape(std::string_view s, bool keep_amp = false, bool unquoted = false);
// What the functions js and urlquery return for one text.
std::string JSEscapeString(std::string_view s);
std::string QueryEscapeString(std::string_view s);

}  // namespace quillfern::tmpl::internal
