#include "internal/platform/smtp/address.h"

#include <cstring>
#include <optional>

#include "internal/platform/text/text.h"

namespace quillfern::smtp {
namespace {

bool isAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8, checked as a whole before parsing
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// A visible ASCII character or UTF-8.
bool isVisible(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7f) || u >= 0x80;
}

// A recursive-descent reader over the text; each consume* either takes what it names and
// moves on, or fails and leaves the position where the fault is.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }
  void reset(size_t pos) { pos_ = pos; }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // Blanks and comments, nested comments included.
  Status skipCFWS() {
    for (;;) {
      while (pos_ < s_.size() && isWSP(s_[pos_])) ++pos_;
      if (!peek('(')) return {};
      QF_TRY(comment());
    }
  }

  // addr-spec: local part, "@", domain; the text as written, less the blanks and comments
  // around its parts.
  Result<std::string> addrSpec() {
    QF_TRY(skipCFWS());
    std::string out;
    if (peek('"')) {
      QF_ASSIGN_OR_RETURN(out, quoted(true));
    } else {
      out = dotAtom();
      if (out.empty()) return Fail(atEnd() ? "no address" : "the address has no local part");
    }
    QF_TRY(skipCFWS());
    if (!take('@')) return Fail("missing @ in the address");
    out += '@';
    QF_TRY(skipCFWS());
    if (peek('[')) {
      QF_ASSIGN_OR_RETURN(std::string literal, domainLiteral());
      out += literal;
    } else {
      const std::string domain = dotAtom();
      if (domain.empty()) return Fail("the address has no domain");
      out += domain;
    }
    QF_TRY(skipCFWS());
    return out;
  }

  // A display name: one or more words (atoms, which may hold dots as older mail writes them,
  // or quoted strings), joined by single blanks.
  Result<std::string> phrase() {
    std::string out;
    for (;;) {
      QF_TRY(skipCFWS());
      std::string word;
      if (peek('"')) {
        QF_ASSIGN_OR_RETURN(word, quoted(false));
      } else {
        while (pos_ < s_.size() && (isAtext(s_[pos_]) || s_[pos_] == '.')) word += s_[pos_++];
        if (word.empty()) break;
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) return Fail("the display name has no words");
    return out;
  }

 private:
  Status comment() {
    int depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return {};
      } else if (c == '\\') {
        if (pos_ == s_.size() || !(isVisible(s_[pos_]) || isWSP(s_[pos_]))) break;
        ++pos_;
      } else if (!isVisible(c) && !isWSP(c)) {
        return Fail("a comment holds a control character");
      }
    }
    return Fail("unclosed comment");
  }

  std::string dotAtom() {
    const size_t start = pos_;
    for (;;) {
      const size_t atom = pos_;
      while (pos_ < s_.size() && isAtext(s_[pos_])) ++pos_;
      if (pos_ == atom) {
        // Nothing after a dot (or at the start): the dot belongs to no atom.
        if (atom > start) --pos_;
        break;
      }
      if (!take('.')) break;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // A quoted string, with its quotes and escapes when raw, else its value.
  Result<std::string> quoted(bool raw) {
    const size_t start = pos_++;
    std::string value;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') {
        if (raw) return std::string(s_.substr(start, pos_ - start));
        return value;
      }
      if (c == '\\') {
        if (pos_ == s_.size() || !(isVisible(s_[pos_]) || isWSP(s_[pos_]))) break;
        value += s_[pos_++];
      } else if (isVisible(c) || isWSP(c)) {
        value += c;
      } else {
        return Fail("a quoted string holds a control character");
      }
    }
    return Fail("unclosed quoted string");
  }

  Result<std::string> domainLiteral() {
    const size_t start = pos_++;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == ']') return std::string(s_.substr(start, pos_ - start));
      const auto u = static_cast<unsigned char>(c);
      if (c == '[' || c == '\\' || u <= 0x20 || u >= 0x7f) break;
    }
    return Fail("the domain literal is not closed by ]");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// "Name <addr-spec>", or "<addr-spec>" without a name.
Result<Address> nameAddr(Parser& p) {
  Address a;
  QF_TRY(p.skipCFWS());
  if (!p.peek('<')) {
    QF_ASSIGN_OR_RETURN(a.name, p.phrase());
  }
  if (!p.take('<')) return Fail("no address in angle brackets after the display name");
  QF_ASSIGN_OR_RETURN(a.address, p.addrSpec());
  if (!p.take('>')) return Fail("missing > after the address");
  QF_TRY(p.skipCFWS());
  if (!p.atEnd()) return Fail("more than one address");
  return a;
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  if (!text::ValidUTF8(text)) return Fail("the address is not valid UTF-8");
  Parser p(text);
  // A bare address first; what does not read as one in whole may be a named one.
  Result<std::string> spec = p.addrSpec();
  if (spec && p.atEnd()) return Address{"", std::move(*spec)};
  const bool leftover = spec.has_value();
  p.reset(0);
  Result<Address> named = nameAddr(p);
  if (named) return named;
  if (text.find('<') != std::string_view::npos) return named;
  if (leftover) return Fail("more than one address, or a display name without angle brackets");
  return Fail(std::move(spec).error());
}

}  // namespace quillfern::smtp
