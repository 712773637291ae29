// Errors as values: an Error carries its whole text and the sentinels of its wrap chain;
// Result<T> and Status are std::expected over it. No exception crosses a package boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern {

// One fixed condition that callers test for, through any number of wraps. Sentinels are
// compared by address, so each is defined once (as an inline constexpr in its package header).
struct Sentinel {
  std::string_view text;
};

// A failure: its whole text ("load rules: open fleet.db: disk I/O error") and the sentinels in
// its chain. A plain value, cheap to move, safe to hand to another thread.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s)
      : text_(s.text), sentinels_{&s} {}  // NOLINT(google-explicit-constructor)
  // An error with its own text that still answers Is(s), for "%w: detail" forms.
  Error(const Sentinel& s, std::string text) : text_(std::move(text)), sentinels_{&s} {}

  // "context: " + text; an empty context leaves the error as it is.
  [[nodiscard]] Error Wrap(std::string_view context) &&;
  [[nodiscard]] Error Wrap(std::string_view context) const&;
  // True when s is anywhere in the chain.
  [[nodiscard]] bool Is(const Sentinel& s) const;
  // Adds s to the chain without changing the text.
  [[nodiscard]] Error Mark(const Sentinel& s) &&;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<const Sentinel*> sentinels_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for the failing side of a Result or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error(std::string(text))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return Fail(Error(s)); }

// Operating-system conditions that callers test for; SysError marks errno values with them.
inline constexpr Sentinel kNotExist{"file does not exist"};
inline constexpr Sentinel kExist{"file already exists"};
inline constexpr Sentinel kPermission{"permission denied"};

// The text of an errno value in lower case ("no such file or directory"), marked with the
// matching sentinel above where there is one.
Error SysError(int errnum);

// Go-style quoting (%q): double quotes, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s);

}  // namespace quillfern

#define QF_INTERNAL_CONCAT2(a, b) a##b
#define QF_INTERNAL_CONCAT(a, b) QF_INTERNAL_CONCAT2(a, b)
// Argument-count dispatch: with n arguments before them, QF_INTERNAL_PICKn names the macro in
// the first place after them; with one argument fewer, the one in the second place.
#define QF_INTERNAL_PICK2(a1, a2, name, ...) name
#define QF_INTERNAL_PICK3(a1, a2, a3, name, ...) name

// QF_TRY(expr): on error, return the error unchanged.
// QF_TRY(expr, context): on error, return it wrapped with context (evaluated only on the error
// path).
#define QF_TRY(...) \
  QF_INTERNAL_PICK2(__VA_ARGS__, QF_INTERNAL_TRY2, QF_INTERNAL_TRY1, )(__VA_ARGS__)

#define QF_INTERNAL_TRY1(expr) QF_INTERNAL_TRY2(expr, ::std::string_view())
#define QF_INTERNAL_TRY2(expr, context)                       \
  do {                                                        \
    auto&& qf_try_result_ = (expr);                           \
    if (!qf_try_result_) [[unlikely]]                         \
      return ::std::unexpected<::quillfern::Error>(           \
          ::std::move(qf_try_result_).error().Wrap(context)); \
  } while (0)

// QF_ASSIGN_OR_RETURN(lhs, expr): lhs = value of expr; on error, return the error unchanged.
// QF_ASSIGN_OR_RETURN(lhs, expr, context): the same, the error wrapped with context (evaluated
// only on the error path).
#define QF_ASSIGN_OR_RETURN(...)                                                                 \
  QF_INTERNAL_PICK3(__VA_ARGS__, QF_INTERNAL_ASSIGN_OR_RETURN3, QF_INTERNAL_ASSIGN_OR_RETURN2, ) \
  (__VA_ARGS__)

#define QF_INTERNAL_ASSIGN_OR_RETURN2(lhs, expr) \
  QF_INTERNAL_ASSIGN_OR_RETURN3(lhs, expr, ::std::string_view())
#define QF_INTERNAL_ASSIGN_OR_RETURN3(lhs, expr, context) \
  QF_INTERNAL_ASSIGN_OR_RETURN(QF_INTERNAL_CONCAT(qf_result_, __LINE__), lhs, expr, context)

#define QF_INTERNAL_ASSIGN_OR_RETURN(tmp, lhs, expr, context)                             \
  auto tmp = (expr);                                                                      \
  if (!tmp) [[unlikely]]                                                                  \
    return ::std::unexpected<::quillfern::Error>(::std::move(tmp).error().Wrap(context)); \
  lhs = ::std::move(*tmp)
