// Lexer and recursive-descent parser of the template language: text with actions between
// "{{" and "}}", "{{-" and "-}}" trimming the white space beside them, and "{{/* */}}" comments.
#include "internal/platform/tmpl/parse.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "internal/platform/tmpl/format.h"

namespace quillfern::tmpl::internal {
namespace {

// Turns template source into syntax trees in two passes. The Lexer splits the whole text into
// tokens, dealing with trim markers and comments so that the parser does not see them, and ends
// the list with an end-of-input token. The Parser then walks that list by recursive descent: list
// reads nodes and hands actions to control, templateCall or pipeline, some of which come back to
// list for their bodies. Along the way it tracks the variable names in scope, open loops and
// nesting depth, and it resolves function names. The first error stops the work and carries the
// template name and line.
constexpr std::string_view kLeft = "{{";
constexpr int kMaxNesting = 100;
constexpr std::string_view kRight = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names may hold non-ASCII UTF-8 characters without being
// decoded.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Field and variable tokens keep their leading "." or "$"; the parser strips the dot later but
// keeps the "$" as part of the name.
enum class Tok : uint8_t {
  kText,
  kLeft,
  kRight,
  kIdent,     // function name or keyword
  kField,     // .Name
  kVariable,  // $ or $name
  kDot,
  kString,  // quoted or raw string; text is the decoded value
  kChar,    // 'x'; text is the decoded character
  kNumber,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  kComma,
  kEOF,
};

struct Token {
  Tok kind;
  std::string text;
  int line;
  bool space_before = false;  // white space separated it from the previous token
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEOF:
      return "end of input";
    case Tok::kRight:
      return "\"}}\"";
    case Tok::kLeft:
      return "\"{{\"";
    case Tok::kString:
      return "string " + Quote(t.text);
    default:
      return Quote(t.text);
  }
}

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // Alternates between a stretch of plain text and one action until the source ends. The tokens
  // are moved out at the end, so a Lexer is good for one run.
  Result<std::vector<Token>> Run() {
    while (pos_ < src_.size()) {
      size_t open = src_.find(kLeft, pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      // The trim marker needs white space after it: "{{- 3}}" trims the text before, while
      // "{{-3}}" is the number -3.
      bool trim_left = false;
      if (open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
          isSpace(src_[open + 3]))
        trim_left = true;
      int text_line = line_;
      // The position moves over the full text before the view is trimmed, so the lines of the
      // trimmed white space are still counted.
      advance(text.size());
      if (trim_left) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) out_.push_back(Token{Tok::kText, std::string(text), text_line});
      if (open == std::string_view::npos) break;
      QF_TRY(action(trim_left));
    }
    out_.push_back(Token{Tok::kEOF, "", line_});
    return std::move(out_);
  }

 private:
  Error fail(int line, std::string_view msg) const {
    return Error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                 std::string(msg));
  }

  // Moves pos_ forward by n bytes, counting lines.
  void advance(size_t n) {
    // Line numbers stay right only if forward moves go through here; the caller must keep pos_ + n
    // within the source.
    for (size_t i = 0; i < n; ++i) {
      if (src_[pos_ + i] == '\n') ++line_;
    }
    pos_ += n;
  }

  bool at(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // At " -}}" (white space, then the trimming right delimiter)?
  size_t rightTrimAt() const {
    // Returns the length of the white space before the marker, which the caller skips first; 0
    // means no match. At least one space is required, so in "{{3-}}" the minus does not trim.
    size_t i = pos_;
    while (i < src_.size() && isSpace(src_[i])) ++i;
    if (i > pos_ && src_.substr(i, 3) == "-}}") return i - pos_;
    return 0;
  }

  // Ends an action whose right delimiter starts at pos_ (after any trim marker's spaces).
  void closeAction(bool trim_right) {
    // Three bytes for "-}}" or two for "}}". After a trim marker the white space that follows is
    // dropped here, before Run looks for the next text.
    advance(trim_right ? 3 : 2);
    if (trim_right) {
      size_t n = 0;
      while (pos_ + n < src_.size() && isSpace(src_[pos_ + n])) ++n;
      advance(n);
    }
  }

  Status action(bool trim_left) {
    int start_line = line_;
    advance(trim_left ? 3 : 2);
    // A comment must fill the whole action.
    size_t save = pos_;
    int save_line = line_;
    while (pos_ < src_.size() && isSpace(src_[pos_])) advance(1);
    // A comment leaves no token at all, so the parser just sees the text on both sides as separate
    // text tokens.
    if (at("/*")) {
      size_t end = src_.find("*/", pos_ + 2);
      if (end == std::string_view::npos)
        return std::unexpected(fail(start_line, "unclosed comment"));
      advance(end + 2 - pos_);
      size_t t = rightTrimAt();
      if (t > 0) {
        advance(t);
        closeAction(true);
        return {};
      }
      if (at(kRight)) {
        closeAction(false);
        return {};
      }
      return std::unexpected(fail(line_, "comment ends before closing delimiter"));
    }
    // Not a comment, so go back over the skipped white space. Position and line must go back
    // together, or lines would be counted twice.
    pos_ = save;
    line_ = save_line;

    out_.push_back(Token{Tok::kLeft, "{{", start_line});
    bool space = true;
    while (true) {
      if (pos_ >= src_.size()) return std::unexpected(fail(start_line, "unclosed action"));
      // This must come before white space is skipped: the marker is recognised only together with
      // the space in front of it, so " -}}" would otherwise be read as a stray minus.
      if (size_t t = rightTrimAt(); t > 0) {
        advance(t);
        out_.push_back(Token{Tok::kRight, "}}", line_});
        closeAction(true);
        return {};
      }
      if (at(kRight)) {
        out_.push_back(Token{Tok::kRight, "}}", line_});
        closeAction(false);
        return {};
      }
      char c = src_[pos_];
      if (isSpace(c)) {
        // The whole run at once: rightTrimAt scans the run, so one space at a time would take
        // time quadratic in its length.
        size_t n = 1;
        while (pos_ + n < src_.size() && isSpace(src_[pos_ + n])) ++n;
        advance(n);
        space = true;
        continue;
      }
      QF_ASSIGN_OR_RETURN(Token tok, token());
      tok.space_before = space;
      space = false;
      out_.push_back(std::move(tok));
    }
  }

  // Reads one token at pos_, which the caller has made sure is inside the source and not white
  // space. A field takes one name at a time, so ".A.B" comes out as ".A" and ".B".
  Result<Token> token() {
    int line = line_;
    char c = src_[pos_];
    auto simple = [&](Tok k, size_t n) {
      Token t{k, std::string(src_.substr(pos_, n)), line};
      advance(n);
      return t;
    };
    switch (c) {
      case '(':
        return simple(Tok::kLParen, 1);
      case ')':
        return simple(Tok::kRParen, 1);
      case '|':
        return simple(Tok::kPipe, 1);
      case ',':
        return simple(Tok::kComma, 1);
      case '=':
        return simple(Tok::kAssign, 1);
      case ':':
        if (at(":=")) return simple(Tok::kDeclare, 2);
        return std::unexpected(fail(line, "expected :="));
      case '"':
        return quoted();
      case '`': {
        // Raw strings have no escapes and may span lines, so they end at the next backquote
        // whatever comes before it.
        size_t end = src_.find('`', pos_ + 1);
        if (end == std::string_view::npos)
          return std::unexpected(fail(line, "unterminated raw quoted string"));
        Token t{Tok::kString, std::string(src_.substr(pos_ + 1, end - pos_ - 1)), line};
        advance(end + 1 - pos_);
        return t;
      }
      case '\'':
        return charConst();
      case '$': {
        size_t n = 1;
        while (pos_ + n < src_.size() && isAlnum(src_[pos_ + n])) ++n;
        return simple(Tok::kVariable, n);
      }
      case '.': {
        // A point followed by a digit starts a number, so ".5" is 0.5 and not a field.
        if (pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])) return number();
        size_t n = 1;
        while (pos_ + n < src_.size() && isAlnum(src_[pos_ + n])) ++n;
        if (n == 1) return simple(Tok::kDot, 1);
        return simple(Tok::kField, n);
      }
      default:
        break;
    }
    // A sign starts a number only when a digit or a point follows directly; otherwise it falls
    // through to the error below.
    if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
                       (isDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.')))
      return number();
    if (isAlpha(c)) {
      size_t n = 1;
      while (pos_ + n < src_.size() && isAlnum(src_[pos_ + n])) ++n;
      return simple(Tok::kIdent, n);
    }
    return std::unexpected(fail(
        line, "unexpected character " + Quote(std::string_view(&src_[pos_], 1)) + " in action"));
  }

  Result<Token> number() {
    int line = line_;
    size_t n = 0;
    auto peek = [&](size_t k) { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; };
    if (peek(n) == '+' || peek(n) == '-') ++n;
    bool hex = peek(n) == '0' && (peek(n + 1) == 'x' || peek(n + 1) == 'X');
    // Takes every character that could belong to a number and leaves the checking to parseNumber,
    // so "12ab" becomes one bad number instead of two tokens.
    while (true) {
      char c = peek(n);
      // A sign continues the number only after an exponent letter: "1e-5" is one token, "1-5" is
      // two. In hex e is a digit, so "0x1e+5" stops before the plus. A leading sign was already
      // taken above, so n - 1 is not reached with n at 0.
      bool exp_sign = (c == '+' || c == '-') && !hex && (peek(n - 1) == 'e' || peek(n - 1) == 'E');
      if (!isAlnum(c) && c != '.' && !exp_sign) break;
      ++n;
    }
    Token t{Tok::kNumber, std::string(src_.substr(pos_, n)), line};
    advance(n);
    return t;
  }

  // Decodes one backslash escape of a quoted string or character constant, starting after the
  // backslash; returns false on a bad escape.
  bool escape(char quote, std::string& out) {
    if (pos_ >= src_.size()) return false;
    char c = src_[pos_];
    advance(1);
    auto hex = [&](int digits) -> std::optional<uint32_t> {
      if (pos_ + digits > src_.size()) return std::nullopt;
      uint32_t v = 0;
      // from_chars may stop early, so the end pointer is checked too: "\x4g" fails instead of
      // giving 4.
      auto r = std::from_chars(src_.data() + pos_, src_.data() + pos_ + digits, v, 16);
      if (r.ec != std::errc() || r.ptr != src_.data() + pos_ + digits) return std::nullopt;
      advance(digits);
      return v;
    };
    switch (c) {
      case 'n':
        out += '\n';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x': {
        auto v = hex(2);
        if (!v) return false;
        out.push_back(static_cast<char>(*v));
        return true;
      }
      case 'u':
      case 'U': {
        auto v = hex(c == 'u' ? 4 : 8);
        if (!v) return false;
        AppendRune(out, *v);
        return true;
      }
      default:
        // Only the quote that delimits the constant may be escaped: \' is an error in a
        // double-quoted string, and so is \" in a character constant.
        if (c == quote) {
          out += c;
          return true;
        }
        // An octal escape has exactly three digits, the first already taken: \101 gives 1, 8, 65,
        // the letter A. \400 would be 256 and is rejected as it does not fit a byte.
        if (c >= '0' && c <= '7' && pos_ + 1 < src_.size()) {
          int v = c - '0';
          for (int i = 0; i < 2; ++i) {
            char d = src_[pos_];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
            advance(1);
          }
          if (v > 255) return false;
          out.push_back(static_cast<char>(v));
          return true;
        }
        return false;
    }
  }

  Result<Token> quoted() {
    int line = line_;
    advance(1);
    std::string out;
    while (true) {
      // A newline ends the search, so a forgotten quote is reported on its own line instead of
      // swallowing the rest of the template.
      if (pos_ >= src_.size() || src_[pos_] == '\n')
        return std::unexpected(fail(line, "unterminated quoted string"));
      char c = src_[pos_];
      if (c == '"') {
        advance(1);
        return Token{Tok::kString, std::move(out), line};
      }
      advance(1);
      if (c == '\\') {
        if (!escape('"', out)) return std::unexpected(fail(line, "bad escape in quoted string"));
      } else {
        out += c;
      }
    }
  }

  Result<Token> charConst() {
    int line = line_;
    advance(1);
    std::string out;
    // Gathers all characters up to the closing quote; whether they make exactly one code point is
    // decided later by singleRune in the parser.
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n')
        return std::unexpected(fail(line, "unterminated character constant"));
      char c = src_[pos_];
      advance(1);
      if (c == '\'') break;
      if (c == '\\') {
        if (!escape('\'', out))
          return std::unexpected(fail(line, "bad escape in character constant"));
      } else {
        out += c;
      }
    }
    return Token{Tok::kChar, std::move(out), line};
  }

  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> out_;
};

// The first code point of a UTF-8 text and its length; nullopt when the text is not exactly one
// well-formed code point.
std::optional<uint32_t> singleRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte gives the length and its low bits the start of the value; each further byte adds
  // six bits. C3 A9 gives 3, then 3 * 64 + 41 = 233, which is U+00E9. The size check must come
  // before the loop, which reads n bytes.
  uint32_t r;
  size_t n;
  if (b(0) < 0x80) {
    r = b(0);
    n = 1;
  } else if ((b(0) & 0xE0) == 0xC0) {
    r = b(0) & 0x1F;
    n = 2;
  } else if ((b(0) & 0xF0) == 0xE0) {
    r = b(0) & 0x0F;
    n = 3;
  } else if ((b(0) & 0xF8) == 0xF0) {
    r = b(0) & 0x07;
    n = 4;
  } else {
    return std::nullopt;
  }
  if (s.size() != n) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return r;
}

// Reads a number literal: integers (decimal, 0x, 0o, 0b, with an optional sign) become int or,
// when too large, uint; anything with a point or an exponent becomes a float.
std::optional<Value> parseNumber(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  if (body.size() > 2 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) body.remove_prefix(2);
  }
  // Only base 10 can be a float: the e in "0x1e" is a digit, and the result is 30.
  bool is_float = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    uint64_t u = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    if (neg) {
      // A negative literal may reach 2^63, one more than a positive int64_t, so that INT64_MIN can
      // be written. 0 - u wraps to the two's complement form: 5 becomes 2^64 - 5, which is -5 as
      // int64_t.
      if (u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
      return Value(static_cast<int64_t>(0 - u));
    }
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    return Value(u);
  }
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return Value(neg ? -d : d);
}

// Holds the token list for its whole life without changing it, so the Token references given out
// by peek and next stay valid while parsing goes on. The name and the function map are only
// referred to and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> toks, const FuncMap& funcs)
      : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

  Result<std::vector<Tree>> Run() {
    // The main template comes first in the result; definitions are added behind it. Its scope
    // starts with "$" alone.
    trees_.push_back(Tree{std::string(name_), {}});
    vars_ = {"$"};
    QF_ASSIGN_OR_RETURN(End end, list(trees_[0].root, /*top=*/true));
    if (end.kind != EndKind::kEOF)
      return std::unexpected(fail(end.line, "unexpected {{" + keyword(end.kind) + "}}"));
    return std::vector<Tree>(std::make_move_iterator(trees_.begin()),
                             std::make_move_iterator(trees_.end()));
  }

 private:
  enum class EndKind : uint8_t { kEOF, kEnd, kElse };
  struct End {
    EndKind kind;
    int line;
  };

  static std::string keyword(EndKind k) { return k == EndKind::kEnd ? "end" : "else"; }

  // Keeps the nesting depth (and so the recursion of parsing, compiling and rendering) bounded.
  struct Nesting {
    explicit Nesting(int& n) : n_(n) {}
    ~Nesting() { --n_; }
    int& n_;
  };
  Status enter(int line) {
    if (++nesting_ > kMaxNesting) {
      // No guard exists yet when this fails, so the count is taken back here.
      --nesting_;
      return std::unexpected(
          fail(line, "actions nest deeper than " + std::to_string(kMaxNesting) + " levels"));
    }
    return {};
  }

  Error fail(int line, std::string_view msg) const {
    return Error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                 std::string(msg));
  }

  const Token& peek(size_t k = 0) const {
    // Looking past the end gives the last token, which is the end of input, so callers need no
    // bounds checks. next stays on it in the same way, and loops over tokens must therefore stop
    // at kEOF.
    size_t i = std::min(pos_ + k, toks_.size() - 1);
    return toks_[i];
  }
  const Token& next() {
    const Token& t = toks_[std::min(pos_, toks_.size() - 1)];
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }

  Status expectRight(std::string_view what) {
    const Token& t = next();
    if (t.kind != Tok::kRight)
      return std::unexpected(
          fail(t.line, "unexpected " + describe(t) + " in " + std::string(what)));
    return {};
  }

  // Parses nodes into out until {{end}}, {{else}} (both consumed up to the keyword) or the end
  // of input.
  Result<End> list(NodeList& out, bool top) {
    while (true) {
      const Token& t = next();
      if (t.kind == Tok::kEOF) return End{EndKind::kEOF, t.line};
      if (t.kind == Tok::kText) {
        Node n = MakeNode(NodeType::kText, t.line);
        n.text = t.text;
        out.push_back(std::move(n));
        continue;
      }
      // t is "{{".
      int line = t.line;
      // Keywords count only as the first token of an action; elsewhere the same word is looked up
      // as a function.
      const Token& k = peek();
      if (k.kind == Tok::kIdent) {
        const std::string& w = k.text;
        if (w == "end" || w == "else") {
          next();
          return End{w == "end" ? EndKind::kEnd : EndKind::kElse, line};
        }
        if (w == "if" || w == "range" || w == "with") {
          next();
          QF_ASSIGN_OR_RETURN(Node n, control(w, line));
          out.push_back(std::move(n));
          continue;
        }
        if (w == "define") {
          next();
          if (!top)
            return std::unexpected(fail(line, "{{define}} is only allowed at the top level"));
          // A definition leaves no node behind; its tree goes into trees_ instead.
          QF_TRY(define(line));
          continue;
        }
        if (w == "template" || w == "block") {
          next();
          QF_ASSIGN_OR_RETURN(Node n, templateCall(w == "block", line));
          out.push_back(std::move(n));
          continue;
        }
        if (w == "break" || w == "continue") {
          next();
          // loops_ counts the {{range}} bodies open around this point within the current template.
          if (loops_ == 0) return std::unexpected(fail(line, "{{" + w + "}} outside {{range}}"));
          Node n = MakeNode(w == "break" ? NodeType::kBreak : NodeType::kContinue, line);
          QF_TRY(expectRight(w));
          out.push_back(std::move(n));
          continue;
        }
      }
      auto p = pipeline("command", true, Tok::kRight);
      if (!p) return std::unexpected(std::move(p).error());
      next();  // "}}"
      Node n = MakeNode(NodeType::kAction, line);
      n.pipe = std::move(*p);
      out.push_back(std::move(n));
    }
  }

  // {{if p}} / {{range p}} / {{with p}} ... [{{else [if|with] ...}} ...] {{end}}; the keyword
  // has been read.
  Result<Node> control(const std::string& kw, int line) {
    // Each {{else if}} is parsed by a nested call while this one is still open, so a chain of them
    // uses up nesting levels too.
    QF_TRY(enter(line));
    Nesting guard(nesting_);
    NodeType type = kw == "if" ? NodeType::kIf : kw == "range" ? NodeType::kRange : NodeType::kWith;
    // vars_ works as a stack: remembering its size here and cutting it back later ends the scope
    // of what was declared inside.
    size_t mark = vars_.size();
    Node n = MakeNode(type, line);
    QF_ASSIGN_OR_RETURN(n.pipe, pipeline(kw, true, Tok::kRight));
    if (n.pipe->decl.size() > (type == NodeType::kRange ? 2u : 1u))
      return std::unexpected(fail(line, "too many declarations in {{" + kw + "}}"));
    next();  // "}}"
    size_t after_decl = vars_.size();
    if (type == NodeType::kRange) ++loops_;
    QF_ASSIGN_OR_RETURN(End end, list(n.list, false));
    // Closed before the {{else}} part, which lies outside the loop: a {{break}} there belongs to
    // an outer {{range}} or is an error.
    if (type == NodeType::kRange) --loops_;
    // The variables of an if or with stay visible in its else; a range's are only set while
    // it iterates.
    vars_.resize(type == NodeType::kRange ? mark : after_decl);
    if (end.kind == EndKind::kElse) {
      const Token& k = peek();
      // The word after else must be the same as the opening one, so {{with}} takes {{else with}}
      // but not {{else if}}.
      if (type != NodeType::kRange && k.kind == Tok::kIdent && k.text == kw) {
        // {{else if ...}} / {{else with ...}}: a nested control that shares our {{end}}.
        next();
        QF_ASSIGN_OR_RETURN(Node nested, control(kw, end.line));
        n.else_list.push_back(std::move(nested));
        // The nested call has already consumed the shared {{end}}, so none is expected here.
        vars_.resize(mark);
        return n;
      }
      QF_TRY(expectRight("{{else}}"));
      QF_ASSIGN_OR_RETURN(End end2, list(n.else_list, false));
      end = end2;
      if (end.kind == EndKind::kElse)
        return std::unexpected(fail(end.line, "more than one {{else}} in {{" + kw + "}}"));
    }
    if (end.kind == EndKind::kEOF)
      return std::unexpected(fail(line, "{{" + kw + "}} is never closed: missing {{end}}"));
    QF_TRY(expectRight("{{end}}"));
    vars_.resize(mark);
    return n;
  }

  Result<std::string> templateName(int line, std::string_view kw) {
    const Token& t = next();
    if (t.kind != Tok::kString)
      return std::unexpected(
          fail(line, "{{" + std::string(kw) + "}} needs a quoted template name"));
    return t.text;
  }

  // Parses a definition body into a new tree with a scope of its own.
  Status body(const std::string& tname, int line, std::string_view kw) {
    // The body starts with only "$" and no open loop, so it cannot use variables or a {{range}}
    // from around a {{block}}. Both are put back afterwards for the text that follows.
    std::vector<std::string> saved_vars = std::exchange(vars_, {"$"});
    int saved_loops = std::exchange(loops_, 0);
    Tree tree{tname, {}};
    QF_ASSIGN_OR_RETURN(End end, list(tree.root, false));
    vars_ = std::move(saved_vars);
    loops_ = saved_loops;
    if (end.kind == EndKind::kElse)
      return std::unexpected(fail(end.line, "unexpected {{else}} in {{" + std::string(kw) + "}}"));
    if (end.kind == EndKind::kEOF)
      return std::unexpected(fail(line, "{{" + std::string(kw) + " " + Quote(tname) +
                                            "}} is never closed: missing {{end}}"));
    QF_TRY(expectRight("{{end}}"));
    // Two definitions of one name clash only if both have content. Otherwise the one with content
    // stays, whichever came first, so an empty definition does not replace it.
    for (Tree& t : trees_) {
      if (t.name != tree.name) continue;
      if (!IsEmptyTree(t.root) && !IsEmptyTree(tree.root))
        return std::unexpected(fail(line, "template " + Quote(tname) + " is defined twice"));
      if (!IsEmptyTree(tree.root)) t.root = std::move(tree.root);
      return {};
    }
    trees_.push_back(std::move(tree));
    return {};
  }

  Status define(int line) {
    QF_ASSIGN_OR_RETURN(std::string tname, templateName(line, "define"));
    QF_TRY(expectRight("{{define}}"));
    return body(tname, line, "define");
  }

  // {{template "name" [p]}} or {{block "name" p}} ... {{end}}.
  Result<Node> templateCall(bool block, int line) {
    std::string_view kw = block ? "block" : "template";
    QF_ASSIGN_OR_RETURN(std::string tname, templateName(line, kw));
    Node n = MakeNode(NodeType::kTemplate, line);
    n.name = tname;
    if (peek().kind != Tok::kRight) {
      QF_ASSIGN_OR_RETURN(n.pipe, pipeline(kw, false, Tok::kRight));
    } else if (block) {
      return std::unexpected(fail(line, "{{block}} needs a pipeline"));
    }
    next();  // "}}"
    // A {{block}} is a definition and a call in one: the argument was parsed in the scope around
    // it, the body gets its own.
    if (block) QF_TRY(body(tname, line, "block"));
    return n;
  }

  // A pipeline up to (not including) the token `stop`.
  Result<std::shared_ptr<const Pipeline>> pipeline(std::string_view ctx, bool allow_decl,
                                                   Tok stop) {
    auto p = std::make_shared<Pipeline>();
    p->line = peek().line;
    // Declarations: $x := / $x = / $i, $v :=
    if (allow_decl && peek().kind == Tok::kVariable) {
      // Looks ahead before taking anything, because "$x" may also just begin a command, as in {{$x
      // | f}}.
      if (peek(1).kind == Tok::kDeclare || peek(1).kind == Tok::kAssign) {
        std::string v = next().text;
        bool assign = next().kind == Tok::kAssign;
        if (assign) {
          if (!known(v)) return std::unexpected(fail(p->line, "undefined variable " + Quote(v)));
        }
        p->is_assign = assign;
        p->decl.push_back(v);
      } else if (ctx == "range" && peek(1).kind == Tok::kComma && peek(2).kind == Tok::kVariable &&
                 peek(3).kind == Tok::kDeclare) {
        p->decl.push_back(next().text);
        next();
        p->decl.push_back(next().text);
        next();
      }
    }
    while (true) {
      QF_ASSIGN_OR_RETURN(Command c, command(stop));
      // Catches an empty action, empty parentheses and a pipe with nothing before or after it.
      if (c.args.empty())
        return std::unexpected(fail(peek().line, "missing value for " + std::string(ctx)));
      p->cmds.push_back(std::move(c));
      if (peek().kind == Tok::kPipe) {
        next();
        continue;
      }
      if (peek().kind == stop) break;
      return std::unexpected(
          fail(peek().line, "unexpected " + describe(peek()) + " in " + std::string(ctx)));
    }
    // Declared variables become visible after the whole pipeline.
    if (!p->is_assign) {
      // Adding them only now makes {{$x := $x}} read the outer $x. A name may be in vars_ twice,
      // as shadowing only needs it to be known.
      for (const std::string& v : p->decl) vars_.push_back(v);
    }
    return std::shared_ptr<const Pipeline>(std::move(p));
  }

  bool known(std::string_view v) const {
    for (const std::string& s : vars_) {
      if (s == v) return true;
    }
    return false;
  }

  Result<Command> command(Tok stop) {
    Command c;
    c.line = peek().line;
    while (true) {
      const Token& t = peek();
      // kRight also ends a command inside parentheses, so that pipeline can report an unclosed
      // parenthesis as an unexpected "}}".
      if (t.kind == stop || t.kind == Tok::kPipe || t.kind == Tok::kEOF || t.kind == Tok::kRight)
        return c;
      // Operands must be separated, so "f(x)" is an error and "f (x)" a call.
      if (!c.args.empty() && !t.space_before)
        return std::unexpected(fail(t.line, "missing space before " + describe(t)));
      QF_ASSIGN_OR_RETURN(Operand o, operand());
      c.args.push_back(std::move(o));
    }
  }

  Result<Operand> operand() {
    const Token& t = next();
    Operand o;
    switch (t.kind) {
      case Tok::kDot:
        o.kind = Operand::Kind::kDot;
        break;
      case Tok::kField:
        o.kind = Operand::Kind::kDot;
        o.fields.push_back(t.text.substr(1));
        break;
      case Tok::kVariable:
        if (!known(t.text))
          return std::unexpected(fail(t.line, "undefined variable " + Quote(t.text)));
        o.kind = Operand::Kind::kVariable;
        o.name = t.text;
        break;
      case Tok::kString:
        o.kind = Operand::Kind::kConst;
        o.constant = Value(t.text);
        break;
      case Tok::kChar: {
        auto r = singleRune(t.text);
        if (!r) return std::unexpected(fail(t.line, "malformed character constant"));
        o.kind = Operand::Kind::kConst;
        o.constant = Value(static_cast<int64_t>(*r));
        break;
      }
      case Tok::kNumber: {
        auto v = parseNumber(t.text);
        if (!v) return std::unexpected(fail(t.line, "bad number syntax: " + Quote(t.text)));
        o.kind = Operand::Kind::kConst;
        o.constant = std::move(*v);
        break;
      }
      case Tok::kLParen: {
        QF_TRY(enter(t.line));
        Nesting guard(nesting_);
        o.kind = Operand::Kind::kPipe;
        QF_ASSIGN_OR_RETURN(o.pipe, pipeline("parenthesized pipeline", false, Tok::kRParen));
        next();  // ")"
        break;
      }
      case Tok::kIdent: {
        // true, false and nil are tested before the function table, so a function of that name is
        // out of reach.
        if (t.text == "true" || t.text == "false") {
          o.kind = Operand::Kind::kConst;
          o.constant = Value(t.text == "true");
          break;
        }
        if (t.text == "nil") {
          o.kind = Operand::Kind::kNil;
          break;
        }
        o.kind = Operand::Kind::kFunc;
        o.name = t.text;
        // Given functions come before the built-in ones and can replace them. The operand keeps a
        // pointer into the map, so the map must outlive the parsed trees with these entries in
        // place.
        if (auto it = funcs_.find(t.text); it != funcs_.end()) {
          o.func = &it->second;
        } else {
          o.builtin = LookupBuiltin(t.text);
          if (o.builtin == Builtin::kNone)
            return std::unexpected(fail(t.line, "function " + Quote(t.text) + " not defined"));
        }
        break;
      }
      default:
        return std::unexpected(fail(t.line, "unexpected " + describe(t) + " in operand"));
    }
    // A chain of fields written right after the operand: .A.B, $x.A, (p).A
    while (peek().kind == Tok::kField && !peek().space_before) {
      if (o.kind == Operand::Kind::kConst || o.kind == Operand::Kind::kNil ||
          o.kind == Operand::Kind::kFunc)
        return std::unexpected(
            fail(peek().line, "unexpected " + describe(peek()) + " after " + describe(t)));
      o.fields.push_back(next().text.substr(1));
    }
    return o;
  }

  std::string_view name_;
  std::vector<Token> toks_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  std::deque<Tree> trees_;  // a deque: the tree being filled must not move when one is added
  std::vector<std::string> vars_;
  int loops_ = 0;
  int nesting_ = 0;  // open control structures and parentheses
};

}  // namespace

Builtin LookupBuiltin(std::string_view name) {
  static const std::map<std::string_view, Builtin> table = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
      {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
      {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"html", Builtin::kHTML},   {"js", Builtin::kJS},         {"urlquery", Builtin::kURLQuery},
  };
  auto it = table.find(name);
  return it == table.end() ? Builtin::kNone : it->second;
}

bool IsEmptyTree(const NodeList& root) {
  for (const Node& n : root) {
    // Any node but white space text makes a tree non-empty, even if it would print nothing.
    // {{define}} adds no node, so a text of definitions alone counts as empty.
    if (n.type != NodeType::kText) return false;
    for (char c : n.text) {
      if (!isSpace(c)) return false;
    }
  }
  return true;
}

Result<std::vector<Tree>> Parse(std::string_view name, std::string_view text,
                                const FuncMap& funcs) {
  // The whole text is lexed first, so a lexical error near the end is reported before a syntax
  // error near the start.
  QF_ASSIGN_OR_RETURN(std::vector<Token> toks, Lexer(name, text).Run());
  return Parser(name, std::move(toks), funcs).Run();
}

}  // namespace quillfern::tmpl::internal
