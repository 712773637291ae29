// The HTML context machine, the choice of escaping steps per context, the compiler that puts
// them into the trees, and the escaping steps themselves.
#include "internal/platform/tmpl/escape.h"

#include <algorithm>
#include <cstring>

#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/format.h"

namespace quillfern::tmpl::internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
// What replaces a URL with an unsafe scheme: a fragment link that goes nowhere.
constexpr std::string_view kUnsafeURL = "#unsafe";
// What replaces an unsafe CSS value or attribute name.
constexpr std::string_view kUnsafeToken = "unsafe";

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIAlnum(char c) { return isASCIIAlpha(c) || (c >= '0' && c <= '9'); }
// Any byte from 0x80 up counts as part of an identifier, so a non-ASCII name is scanned as one
// word without decoding its UTF-8.
bool isJSIdentPart(char c) {
  return isASCIIAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// These states can also occur in a script or style body; what tells the two apart is delim, which
// is kNone in a body. Machine::step relies on that to choose between attrValue and elementBody.
bool isAttrValueState(State s) {
  switch (s) {
    case State::kAttr:
    case State::kURL:
    case State::kJS:
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSTmpl:
    case State::kJSRegexp:
    case State::kJSLineCmt:
    case State::kJSBlockCmt:
    case State::kCSS:
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
    case State::kCSSBlockCmt:
      return true;
    default:
      return false;
  }
}
bool isJSState(State s) {
  return s == State::kJS || s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSTmpl ||
         s == State::kJSRegexp || s == State::kJSLineCmt || s == State::kJSBlockCmt;
}
bool isCSSState(State s) {
  return s == State::kCSS || s == State::kCSSDqStr || s == State::kCSSSqStr ||
         s == State::kCSSDqURL || s == State::kCSSSqURL || s == State::kCSSURL ||
         s == State::kCSSBlockCmt;
}
bool isURLState(State s) {
  return s == State::kURL || s == State::kCSSDqURL || s == State::kCSSSqURL || s == State::kCSSURL;
}
// Only these states carry the meaning of the next "/" along. A string or regular expression sets
// js to kDivOp when it closes, so nothing has to be remembered while inside one.
bool keepsJSCtx(State s) {
  return s == State::kJS || s == State::kJSLineCmt || s == State::kJSBlockCmt;
}
bool isTagState(State s) {
  return s == State::kTag || s == State::kAttrName || s == State::kAfterName ||
         s == State::kAttrNameValue || s == State::kBeforeValue;
}

// Zeroes the fields that do not matter in c's state.
Context canon(Context c) {
  // Contexts are compared with == and used as cache keys, so a leftover field, such as the url of
  // an attribute already closed, would make equal contexts differ and split the cache or fail a
  // join. Starting from a fresh Context and copying only what counts avoids this.
  Context r;
  r.state = c.state;
  if (isTagState(c.state)) {
    r.element = c.element;
    // In plain kTag no attribute is open, so its type is dropped; the next name sets it again.
    if (c.state != State::kTag) r.attr = c.attr;
  } else if (c.state == State::kRCDATA) {
    r.element = c.element;
  } else if (isAttrValueState(c.state)) {
    r.element = c.element;
    r.delim = c.delim;
    if (isURLState(c.state)) r.url = c.url;
    if (keepsJSCtx(c.state)) r.js = c.js;
  }
  return r;
}

// Expects a lower-case name, as both callers pass. Prefixes are removed first, so "data-href" and
// "xlink:href" are both judged as "href", and "data-onclick" as "onclick". The exact list comes
// before the looser rules at the end.
Attr attrType(std::string name) {
  if (name.starts_with("data-")) name.erase(0, 5);
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    // This must be tested before the prefix is cut off: "xmlns:svg" would otherwise be judged as
    // "svg" and become plain.
    if (name.substr(0, colon) == "xmlns") return Attr::kURL;
    name.erase(0, colon + 1);
  }
  static constexpr std::string_view kURLAttrs[] = {
      "action",     "archive", "background", "cite",     "classid",  "codebase", "data",
      "formaction", "href",    "icon",       "longdesc", "manifest", "ping",     "poster",
      "profile",    "src",     "srcset",     "usemap",   "xmlns"};
  for (std::string_view u : kURLAttrs) {
    if (name == u) return Attr::kURL;
  }
  if (name == "style") return Attr::kCSS;
  if (name.starts_with("on")) return Attr::kJS;
  // A name that merely contains one of these parts is treated as a URL, so a custom "imgsrc" gets
  // the scheme filter too. Since "on" is tested earlier, "onurlchange" is still JavaScript.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return Attr::kURL;
  return Attr::kPlain;
}

Element elementOf(std::string_view lower_name) {
  if (lower_name == "script") return Element::kScript;
  if (lower_name == "style") return Element::kStyle;
  if (lower_name == "textarea") return Element::kTextarea;
  if (lower_name == "title") return Element::kTitle;
  return Element::kNone;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    case Element::kNone:
      break;
  }
  return "";
}

// The context right after the ">" of a tag.
Context afterTag(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::kScript:
      c.state = State::kJS;
      break;
    case Element::kStyle:
      c.state = State::kCSS;
      break;
    case Element::kTextarea:
    case Element::kTitle:
      c.state = State::kRCDATA;
      break;
    case Element::kNone:
      c.state = State::kText;
      break;
  }
  return canon(c);
}

// The value state that an attribute of kind a starts.
Context valueState(Attr a, Delim d, Element e) {
  Context c;
  c.delim = d;
  c.element = e;
  switch (a) {
    case Attr::kURL:
      c.state = State::kURL;
      break;
    case Attr::kJS:
      c.state = State::kJS;
      break;
    case Attr::kCSS:
      c.state = State::kCSS;
      break;
    default:
      c.state = State::kAttr;
      break;
  }
  return canon(c);
}

// Empty text leaves the part alone, so a value after it still counts as the start of the URL and
// gets the scheme filter. For example "/a" moves kNone to kPreQuery and "/a?b=" moves it to
// kQuery. kQuery is never left, and kUnknown is resolved only by a "?" or "#".
URLPart advanceURL(URLPart p, std::string_view s) {
  if (s.empty()) return p;
  if (s.find_first_of("?#") != std::string_view::npos) return URLPart::kQuery;
  return p == URLPart::kNone ? URLPart::kPreQuery : p;
}

// Decodes the character references that matter to the JavaScript, CSS and URL machines in an
// attribute value; others stay as written.
std::string decodeEntities(std::string_view s) {
  // The result only steers the machines: attrValue copies the text as written to the output. So
  // onclick="f(&quot; puts a following value inside a JavaScript string, while the reference
  // itself stays in the page.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // A reference whose ";" lies more than ten bytes after the "&" is not tried, which keeps a
    // stray ampersand from swallowing a long stretch of text.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    char c = 0;
    if (ent == "quot")
      c = '"';
    else if (ent == "apos")
      c = '\'';
    else if (ent == "amp")
      c = '&';
    else if (ent == "lt")
      c = '<';
    else if (ent == "gt")
      c = '>';
    else if (ent.size() > 1 && ent[0] == '#') {
      // The number is base 16 after "x" and base 10 otherwise, so "&#x27;" and "&#39;" both give
      // an apostrophe. Only values from 1 to 127 are taken, because the machines look for ASCII
      // characters; zero leaves c unset and the text stays as written.
      long v = (ent[1] == 'x' || ent[1] == 'X')
                   ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                   : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (v > 0 && v < 0x80) c = static_cast<char>(v);
    }
    if (c == 0) {
      out += s[i];
      continue;
    }
    out += c;
    // Jumping to the ";" makes this a single pass: "&amp;lt;" becomes "&lt;" and is not decoded a
    // second time into "<".
    i = semi;
  }
  return out;
}

// After one of these words an operand follows, so "/" opens a regular expression as in "return
// /x/", whereas after an ordinary name it divides.
bool isJSKeywordBeforeExpr(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "await",      "break", "case", "continue", "delete", "do",  "else",   "finally", "in",
      "instanceof", "new",   "of",   "return",   "throw",  "try", "typeof", "void",    "yield"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// The JavaScript machine over s (no element end tags inside).
Result<Context> innerJS(Context c, std::string_view s) {
  // Each round handles one token or one whole run of the current state. A literal or comment still
  // open at the end of s simply leaves its state in c, and the next piece of text goes on from
  // there.
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::kJS: {
        char ch = s[i];
        // A NUL stands in for the character past the end, so the two-character tests below fail
        // there without a bounds check of their own.
        char nx = i + 1 < s.size() ? s[i + 1] : '\0';
        if (isHTMLSpace(ch)) {
          ++i;
        } else if (ch == '"') {
          c.state = State::kJSDqStr;
          ++i;
        } else if (ch == '\'') {
          c.state = State::kJSSqStr;
          ++i;
        } else if (ch == '`') {
          c.state = State::kJSTmpl;
          ++i;
        } else if (ch == '/' && nx == '/') {
          c.state = State::kJSLineCmt;
          i += 2;
        } else if (ch == '/' && nx == '*') {
          c.state = State::kJSBlockCmt;
          i += 2;
        } else if (ch == '/') {
          // js says what a "/" means at this point. In "a/b/c" the name a sets kDivOp, the "/"
          // divides and sets kRegexp because an operand must follow, and b sets kDivOp again, so
          // the second "/" divides too.
          if (c.js == JSCtx::kRegexp) {
            c.state = State::kJSRegexp;
          } else if (c.js == JSCtx::kDivOp) {
            c.js = JSCtx::kRegexp;
          } else {
            // kUnknown comes from join, when branches disagree. It does no harm until a "/" turns
            // up, so the error is raised here and not at the join.
            return std::unexpected(Error(
                "\"/\" could start a division or a regular expression here (the branches before "
                "it end differently)"));
          }
          ++i;
        } else if (isJSIdentPart(ch)) {
          size_t j = i;
          // A token that starts with a digit also takes in dots, so "1.5" is one number. In "a.b"
          // the dot ends the name and is handled as punctuation.
          bool number = ch >= '0' && ch <= '9';
          while (j < s.size() && (isJSIdentPart(s[j]) || (number && s[j] == '.'))) ++j;
          c.js = isJSKeywordBeforeExpr(s.substr(i, j - i)) ? JSCtx::kRegexp : JSCtx::kDivOp;
          i = j;
        } else if (ch == ')' || ch == ']') {
          c.js = JSCtx::kDivOp;
          ++i;
        } else if ((ch == '+' || ch == '-') && nx == ch) {
          c.js = JSCtx::kDivOp;
          i += 2;
        } else {
          // Other punctuation, such as "(", "," or "=", is followed by an operand, so the next "/"
          // starts a regular expression.
          c.js = JSCtx::kRegexp;
          ++i;
        }
        break;
      }
      case State::kJSDqStr:
      case State::kJSSqStr:
      case State::kJSTmpl: {
        char q = c.state == State::kJSDqStr ? '"' : c.state == State::kJSSqStr ? '\'' : '`';
        while (i < s.size()) {
          if (s[i] == '\\') {
            // The escaped character is skipped with its backslash, so an escaped quote does not
            // close the literal. This can move i one past the end of s; the loops test with "<"
            // and so still stop.
            i += 2;
          } else if (s[i] == q) {
            c.state = State::kJS;
            // A finished string is an operand, so a "/" right after it divides.
            c.js = JSCtx::kDivOp;
            ++i;
            break;
          } else {
            ++i;
          }
        }
        break;
      }
      case State::kJSRegexp: {
        // Inside a character class a "/" does not end the expression: "/[/]/" closes at its last
        // slash.
        bool in_class = false;
        while (i < s.size()) {
          char ch = s[i];
          if (ch == '\\') {
            i += 2;
            continue;
          }
          ++i;
          if (ch == '[') in_class = true;
          if (ch == ']') in_class = false;
          if (ch == '/' && !in_class) {
            c.state = State::kJS;
            c.js = JSCtx::kDivOp;
            break;
          }
        }
        break;
      }
      case State::kJSLineCmt: {
        size_t e = s.find('\n', i);
        if (e == std::string_view::npos) return c;
        c.state = State::kJS;
        i = e + 1;
        break;
      }
      case State::kJSBlockCmt: {
        size_t e = s.find("*/", i);
        if (e == std::string_view::npos) return c;
        c.state = State::kJS;
        i = e + 2;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

// i must be inside s, or the subtraction would wrap. The character before must not belong to an
// identifier, so "my-url(" is taken as another function's name and "url(" after a colon or space
// is accepted.
bool startsWithURLParen(std::string_view s, size_t i) {
  if (s.size() - i < 4 || text::ASCIILower(s.substr(i, 4)) != "url(") return false;
  return i == 0 || !(isASCIIAlnum(s[i - 1]) || s[i - 1] == '-' || s[i - 1] == '_');
}

// The CSS machine over s.
Context innerCSS(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::kCSS: {
        char ch = s[i];
        if (ch == '"') {
          c.state = State::kCSSDqStr;
          ++i;
        } else if (ch == '\'') {
          c.state = State::kCSSSqStr;
          ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::kCSSBlockCmt;
          i += 2;
        } else if ((ch == 'u' || ch == 'U') && startsWithURLParen(s, i)) {
          // White space between the parenthesis and the address is skipped first, so that url( "a"
          // ) is recognized as the quoted form and not as an unquoted one that ends at once.
          i += 4;
          while (i < s.size() && isHTMLSpace(s[i])) ++i;
          // Each url() starts its own address, so the part reached in an earlier url() of the same
          // style text must not carry over.
          c.url = URLPart::kNone;
          if (i < s.size() && s[i] == '"') {
            c.state = State::kCSSDqURL;
            ++i;
          } else if (i < s.size() && s[i] == '\'') {
            c.state = State::kCSSSqURL;
            ++i;
          } else {
            c.state = State::kCSSURL;
          }
        } else {
          ++i;
        }
        break;
      }
      case State::kCSSDqStr:
      case State::kCSSSqStr: {
        char q = c.state == State::kCSSDqStr ? '"' : '\'';
        while (i < s.size()) {
          if (s[i] == '\\') {
            // The quote test below advances i in the same expression, so when the string closes i
            // is already past the quote.
            i += 2;
          } else if (s[i++] == q) {
            c.state = State::kCSS;
            break;
          }
        }
        break;
      }
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        size_t start = i;
        bool ended = false;
        while (i < s.size()) {
          char ch = s[i];
          if (ch == '\\') {
            i += 2;
            continue;
          }
          // Each form has its own end: the quoted ones stop only at their quote, while the bare
          // one stops at ")" or white space. After a quoted form the closing parenthesis is read
          // as ordinary CSS.
          if ((c.state == State::kCSSDqURL && ch == '"') ||
              (c.state == State::kCSSSqURL && ch == '\'') ||
              (c.state == State::kCSSURL && (ch == ')' || isHTMLSpace(ch)))) {
            ended = true;
            break;
          }
          ++i;
        }
        // A backslash as the last byte leaves i at size + 1, hence the clamp. The part is updated
        // even when the address goes on past this text, so in url(/a?b= followed by an action the
        // value is known to be in the query.
        c.url = advanceURL(c.url, s.substr(start, std::min(i, s.size()) - start));
        if (ended) {
          c.state = State::kCSS;
          ++i;
        }
        break;
      }
      case State::kCSSBlockCmt: {
        size_t e = s.find("*/", i);
        if (e == std::string_view::npos) return c;
        c.state = State::kCSS;
        i = e + 2;
        break;
      }
      default:
        return c;
    }
  }
  return c;
}

// The machine of the content of an element body or attribute value.
Result<Context> inner(Context c, std::string_view s) {
  // A URL attribute has no quoting of its own, so the whole piece only moves the URL part forward.
  // Plain attribute values and the text of title or textarea fall through unchanged.
  if (c.state == State::kURL) {
    c.url = advanceURL(c.url, s);
    return c;
  }
  if (isJSState(c.state)) return innerJS(c, s);
  if (isCSSState(c.state)) return innerCSS(c, s);
  return c;
}

// The position of the end tag "</name" (any letter case) that closes the element, or npos.
size_t findEndTag(std::string_view s, std::string_view name) {
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    // Too few bytes are left for the name here, and any later "</" has fewer still, so the search
    // can stop.
    if (s.size() - i - 2 < name.size()) return std::string_view::npos;
    if (text::ASCIILower(s.substr(i + 2, name.size())) != name) continue;
    size_t after = i + 2 + name.size();
    // The name must end here, so "</scripts" does not close a script element. The end of s counts
    // as an end too, because the rest of the tag may come after an action.
    if (after == s.size() || isHTMLSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

// Quotes and "<" pass this test on purpose: tag() then meets them inside the name and reports an
// error, where stopping at them would let them start something else.
bool isAttrNameChar(char c) { return !isHTMLSpace(c) && c != '=' && c != '>' && c != '/'; }

// Walks template text from one context to the next and copies it to out_. The position is kept
// entirely in c_, so text cut by an action can be resumed by a new Machine that starts from the
// returned context. out_ is a reference and must outlive the object.
class Machine {
 public:
  Machine(Context c, std::string& out) : c_(c), out_(out) {}

  Result<Context> Run(std::string_view s) {
    while (!s.empty()) {
      // A step may consume nothing when it only changes state. For the ">" in "<a b>", kAfterName
      // becomes kTag with 0 bytes used, and the next step takes the ">". A new zero-length step
      // must likewise lead to a state that consumes, or this loop never ends.
      QF_ASSIGN_OR_RETURN(size_t n, step(s));
      s.remove_prefix(n);
    }
    // Steps may leave fields that no longer matter, so the result is normalized before callers
    // compare it or use it as a cache key.
    return canon(c_);
  }

 private:
  Result<size_t> step(std::string_view s) {
    switch (c_.state) {
      case State::kText:
        return text(s);
      case State::kHTMLCmt: {
        size_t e = s.find("-->");
        // Comment text is counted as consumed but never added to out_, so HTML comments vanish
        // from the compiled template. An action inside one gets kElide and writes nothing either.
        if (e == std::string_view::npos) return s.size();
        c_ = Context{};
        return e + 3;
      }
      case State::kTag:
      case State::kAttrName:
      case State::kAfterName:
      case State::kAttrNameValue:
      case State::kBeforeValue:
        return tag(s);
      default:
        break;
    }
    // By now tags, text and comments are handled, and a set delimiter means an attribute value.
    // The rest is the body of script, style, textarea or title.
    if (c_.delim != Delim::kNone) return attrValue(s);
    return elementBody(s);
  }

  Result<size_t> text(std::string_view s) {
    size_t i = s.find('<');
    if (i == std::string_view::npos) {
      out_ += s;
      return s.size();
    }
    out_ += s.substr(0, i);
    std::string_view t = s.substr(i);
    if (t.starts_with("<!--")) {
      c_.state = State::kHTMLCmt;
      return i + 4;
    }
    // The element is recorded only for start tags. With "</style>" it stays kNone, so the ">"
    // leads back to text and not into another style body.
    bool end = t.size() > 1 && t[1] == '/';
    size_t j = end ? 2 : 1;
    if (j >= t.size())
      return std::unexpected(
          Error("text ends with " + Quote(t) +
                ", so an action would name the tag; write &lt; for a literal \"<\""));
    if (isASCIIAlpha(t[j])) {
      size_t k = j;
      while (k < t.size() && !isHTMLSpace(t[k]) && t[k] != '>' && t[k] != '/') ++k;
      Context n;
      n.state = State::kTag;
      if (!end) n.element = elementOf(text::ASCIILower(t.substr(j, k - j)));
      c_ = n;
      out_ += t.substr(0, k);
      return i + k;
    }
    // A "<" with no letter after it, as in "1 < 2", is literal text. Only that one byte is
    // consumed, so a real tag right behind it is still found.
    out_ += '<';
    return i + 1;
  }

  Result<size_t> tag(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isHTMLSpace(s[i])) ++i;
    out_ += s.substr(0, i);
    // White space ends a name that the previous text or an action left open, as in "{{.}} x". It
    // returns early so that the next character is judged in kAfterName.
    if (i > 0 && (c_.state == State::kAttrName || c_.state == State::kAttrNameValue)) {
      c_.state = State::kAfterName;
      return i;
    }
    if (i == s.size()) return i;
    char ch = s[i];
    switch (c_.state) {
      case State::kAttrNameValue:
        // A name from an action must stand alone: "{{.}}x" is refused, because the literal tail
        // would change a name that the filter has already approved.
        if (isAttrNameChar(ch))
          return std::unexpected(
              Error("an attribute name written by an action must be followed by white space, \"=\" "
                    "or \">\""));
        c_.state = State::kAfterName;
        return i;
      case State::kAfterName:
        // White space is allowed between a name and its "=", so "a = b" still gives a the value b.
        // Without a "=" the attribute has no value and its type is cleared for the next name.
        if (ch == '=') {
          out_ += '=';
          c_.state = State::kBeforeValue;
          return i + 1;
        }
        c_.state = State::kTag;
        c_.attr = Attr::kNone;
        return i;
      case State::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          out_ += ch;
          c_ = valueState(c_.attr, ch == '"' ? Delim::kDouble : Delim::kSingle, c_.element);
          return i + 1;
        }
        // This is "<a href=>": the attribute has no value, and the ">" is left for kTag to
        // consume.
        if (ch == '>') {
          c_.state = State::kTag;
          return i;
        }
        // Any other character is the first one of an unquoted value. It is not consumed, so
        // attrValue sees the value whole.
        c_ = valueState(c_.attr, Delim::kSpace, c_.element);
        return i;
      case State::kTag:
        if (ch == '>') {
          out_ += '>';
          c_ = afterTag(c_.element);
          return i + 1;
        }
        if (ch == '/') {
          out_ += '/';
          return i + 1;
        }
        [[fallthrough]];
      case State::kAttrName: {
        size_t k = i;
        if (c_.state == State::kTag && ch == '=') ++k;  // a stray "=" starts a name
        while (k < s.size() && isAttrNameChar(s[k])) {
          if (s[k] == '"' || s[k] == '\'' || s[k] == '<')
            return std::unexpected(
                Error("unexpected " + Quote(s.substr(k, 1)) + " in an attribute name"));
          ++k;
        }
        if (c_.state == State::kTag) {
          // The type is settled from the lower-case name before the value is reached, since it
          // decides which machine reads that value and which escaping its actions get.
          std::string attr_name = text::ASCIILower(s.substr(i, k - i));
          // Its value is a whole document; escaping it as an attribute would not keep it inert.
          if (attr_name == "srcdoc")
            return std::unexpected(Error("the srcdoc attribute is not supported in templates"));
          c_.attr = attrType(std::move(attr_name));
        }
        out_ += s.substr(i, k - i);
        // The name touches the end of the text, so an action may come next. kAttrName makes
        // escapersFor reject that, because a value glued to a literal name could turn it into
        // another attribute.
        if (k == s.size()) {
          c_.state = State::kAttrName;
          return k;
        }
        if (s[k] == '=') {
          out_ += '=';
          c_.state = State::kBeforeValue;
          return k + 1;
        }
        c_.state = State::kAfterName;
        return k;
      }
      default:
        return s.size();
    }
  }

  Result<size_t> attrValue(std::string_view s) {
    size_t e;
    if (c_.delim == Delim::kDouble) {
      e = s.find('"');
    } else if (c_.delim == Delim::kSingle) {
      e = s.find('\'');
    } else {
      // An unquoted value ends at white space or ">". That character is not consumed below, so
      // tag() still gets to see the ">" and enter the element body.
      e = s.find_first_of(" \t\n\f\r>");
    }
    std::string_view part = s.substr(0, e);
    // A plain value has no inner language to follow, so both the decoding and the machine are
    // skipped.
    if (c_.state != State::kAttr) {
      QF_ASSIGN_OR_RETURN(c_, inner(c_, decodeEntities(part)));
    }
    out_ += part;
    if (e == std::string_view::npos) return s.size();
    // The new context keeps the element but drops the attribute and delimiter. Keeping it is what
    // lets the final ">" of a script tag with attributes lead into JavaScript and not into text.
    Context n;
    n.state = State::kTag;
    n.element = c_.element;
    if (c_.delim != Delim::kSpace) {
      out_ += s[e];
      ++e;
    }
    c_ = n;
    return e;
  }

  Result<size_t> elementBody(std::string_view s) {
    std::string_view name = elementName(c_.element);
    // The end tag is looked for before the JavaScript or CSS machine runs, because HTML closes the
    // element there even in the middle of a string literal. The machine therefore gets only the
    // part before it.
    size_t e = findEndTag(s, name);
    std::string_view part = s.substr(0, e);
    QF_ASSIGN_OR_RETURN(c_, inner(c_, part));
    out_ += part;
    if (e == std::string_view::npos) return s.size();
    out_ += s.substr(e, 2 + name.size());
    // Clearing the element means the ">" of this end tag leads to ordinary text. Only "</" and the
    // name are consumed here; tag() handles what remains.
    c_ = Context{};
    c_.state = State::kTag;
    return e + 2 + name.size();
  }

  Context c_;
  std::string& out_;
};

// Makes the two contexts a branch may end in comparable: a tag or a point after an attribute
// name reads like an attribute name; a point before a value like an unquoted value.
Context nudge(Context c) {
  if (c.state == State::kTag || c.state == State::kAfterName) {
    c.state = State::kAttrName;
  } else if (c.state == State::kBeforeValue) {
    return valueState(c.attr, Delim::kSpace, c.element);
  }
  return canon(c);
}

// The context after two branches that end in a and b; fails when no one context fits both.
Result<Context> join(Context a, Context b) {
  if (a == b) return a;
  // For "<a {{if .X}}checked{{end}}>" one branch ends in kAttrName with a plain type and the other
  // in kTag. The second is nudged to kAttrName with no type, and the tag rule further down merges
  // the two into a plain kAttrName.
  Context x = nudge(a), y = nudge(b);
  if (x == y) return x;
  if (x.state == y.state && isURLState(x.state)) {
    Context p = x, q = y;
    // Branches may disagree on the URL part alone, as "/a{{if .X}}?q=1{{end}}" does with kQuery
    // against kPreQuery. The doubt is recorded, and escapersFor fails only if a value follows
    // before a "?" or "#" settles it.
    p.url = q.url = URLPart::kUnknown;
    if (p == q) return p;
  }
  if (x.state == y.state && keepsJSCtx(x.state)) {
    Context p = x, q = y;
    p.js = q.js = JSCtx::kUnknown;
    if (p == q) return p;
  }
  bool tagish_x = x.state == State::kAttrName || x.state == State::kAttrNameValue;
  bool tagish_y = y.state == State::kAttrName || y.state == State::kAttrNameValue;
  if (tagish_x && tagish_y && x.element == y.element &&
      (x.attr == y.attr || x.attr == Attr::kNone || y.attr == Attr::kNone)) {
    Context r = x;
    r.attr = x.attr != Attr::kNone ? x.attr : y.attr;
    // If either branch ended in a name from an action, the stricter state wins, so that literal
    // text still may not be glued to that name.
    if (y.state == State::kAttrNameValue) r.state = State::kAttrNameValue;
    return canon(r);
  }
  return std::unexpected(Error(Describe(a) + " and " + Describe(b)));
}

// The escaping steps of a value written in context c, and the context after it.
Result<std::pair<std::vector<Esc>, Context>> escapersFor(Context c) {
  std::vector<Esc> e;
  switch (c.state) {
    case State::kText:
      return std::make_pair(std::vector<Esc>{Esc::kHTML}, c);
    case State::kRCDATA:
      return std::make_pair(std::vector<Esc>{Esc::kRCDATA}, c);
    case State::kHTMLCmt:
      return std::make_pair(std::vector<Esc>{Esc::kElide}, c);
    case State::kTag:
    case State::kAfterName: {
      // The name is marked kPlain because attrNameFilter replaces any name that attrType finds to
      // be a URL, script or style. A value after "=" then needs only attribute escaping. The
      // filter passes names marked kHTMLAttr as they are.
      Context n;
      n.state = State::kAttrNameValue;
      n.attr = Attr::kPlain;
      n.element = c.element;
      return std::make_pair(std::vector<Esc>{Esc::kAttrName}, canon(n));
    }
    case State::kAttrName:
      return std::unexpected(Error("a value cannot continue an attribute name"));
    case State::kAttrNameValue:
      return std::unexpected(
          Error("a value cannot follow another value in an attribute name without white space"));
    case State::kBeforeValue:
      // With no quote written before the action, as in "value={{.}}", the value itself starts an
      // unquoted attribute, so it takes the steps of one.
      c = valueState(c.attr, Delim::kSpace, c.element);
      break;
    default:
      break;
  }
  switch (c.state) {
    case State::kAttr:
      break;
    case State::kURL:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      switch (c.url) {
        case URLPart::kNone:
          // Only a value at the very start can choose the scheme, so only there is it filtered.
          // The filter's replacement starts with "#", which the normalizing step keeps.
          e = {Esc::kURLFilter, Esc::kURLNormalize};
          c.url = URLPart::kPreQuery;
          break;
        case URLPart::kPreQuery:
          e = {Esc::kURLNormalize};
          break;
        case URLPart::kQuery:
          // In the query the value is a single field, so "&" and "=" are encoded too: "a&b"
          // becomes "a%26b" and cannot add another parameter.
          e = {Esc::kURLEscape};
          break;
        case URLPart::kUnknown:
          return std::unexpected(
              Error("cannot tell whether this value is in the query part of the URL (the branches "
                    "before it end differently)"));
      }
      break;
    case State::kJS:
      e = {Esc::kJSValue};
      // The written value is an operand, so a "/" after it, as in "{{.}} / 2", is a division.
      c.js = JSCtx::kDivOp;
      break;
    case State::kJSDqStr:
    case State::kJSSqStr:
      e = {Esc::kJSString};
      break;
    case State::kJSTmpl:
      e = {Esc::kJSTemplate};
      break;
    case State::kJSRegexp:
      e = {Esc::kJSRegexp};
      break;
    case State::kJSLineCmt:
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt:
      // This returns before the attribute steps are added, as empty output needs none.
      return std::make_pair(std::vector<Esc>{Esc::kElide}, c);
    case State::kCSS:
      e = {Esc::kCSSValue};
      break;
    case State::kCSSDqStr:
    case State::kCSSSqStr:
      e = {Esc::kCSSString};
      break;
    default:
      return std::unexpected(Error("no escaping is known for " + Describe(c)));
  }
  // Attribute escaping goes last because a browser undoes it first: it decodes the references and
  // only then hands the text to the script, style or URL parser. In the other order, the inner
  // step would work on entity text.
  if (c.delim == Delim::kDouble || c.delim == Delim::kSingle) e.push_back(Esc::kAttr);
  if (c.delim == Delim::kSpace) e.push_back(Esc::kAttrUnquoted);
  return std::make_pair(std::move(e), canon(c));
}

// ---- Escaping steps ----

void appendHex2(std::string& out, unsigned char b) {
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// The text of trusted markup without its tags (for an attribute value).
std::string stripTags(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "<" starts a tag only before a letter, "/", "!" or "?", so "1 < 2" keeps its sign while "a
    // <b>c</b>" becomes "a c". A tag with no ">" ends the output, so an unfinished tag drops the
    // text after it.
    if (s[i] == '<' && i + 1 < s.size() &&
        (isASCIIAlpha(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!' || s[i + 1] == '?')) {
      size_t e = s.find('>', i);
      if (e == std::string_view::npos) break;
      i = e;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Lets a dynamic name through, in lower case, only if its value needs no escaping beyond that of a
// plain attribute. "data-id" passes; "href", "style" and "onclick" become the placeholder, as do
// an empty name and one with other characters.
std::string attrNameFilter(std::string_view s) {
  std::string n = text::ASCIILower(s);
  if (n.empty()) return std::string(kUnsafeToken);
  for (char c : n) {
    if (!isASCIIAlnum(c) && c != '-') return std::string(kUnsafeToken);
  }
  if (attrType(n) != Attr::kPlain) return std::string(kUnsafeToken);
  return n;
}

bool safeScheme(std::string_view s) {
  size_t i = s.find_first_of(":/?#");
  if (i == std::string_view::npos || s[i] != ':') return true;  // relative
  std::string scheme = text::ASCIILower(s.substr(0, i));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes what may not appear in a URL, keeping its structure ("/", "?", "&", "%"...).
// Quotes and parentheses are encoded too, so the text is safe in any attribute and in CSS url().
std::string urlNormalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isASCIIAlnum(c) || std::strchr("-._~!#$&*+,/:;=?@[]%", c) != nullptr) {
      // strchr also matches the terminator of its list, so a NUL byte would pass as allowed. This
      // test sends it on to be encoded as "%00". "%" is in the list, so text already encoded is
      // not encoded twice: "a%20b c" gives "a%20b%20c".
      if (c != '\0') {
        out += c;
        continue;
      }
    }
    out += '%';
    appendHex2(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Percent-encodes all but the unreserved bytes (for a query value or fragment).
std::string urlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isASCIIAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      appendHex2(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 0;
  // A sequence cut off by the end of the string is rejected here, before its later bytes are read.
  if (n == 0 || i + n > s.size()) return 0;
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes, an overlong form.
  if (n == 2 && b < 0xC2) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 3) {
    unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    // 0xE0 followed by less than 0xA0 is overlong, and 0xED followed by 0xA0 or more encodes a
    // surrogate.
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return 0;
  }
  if (n == 4) {
    unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    // The range ends at U+10FFFF: 0xF4 0x90 would already be U+110000. The first test rejects
    // overlong forms of characters that fit in three bytes.
    if ((b == 0xF0 && b1 < 0x90) || b > 0xF4 || (b == 0xF4 && b1 >= 0x90)) return 0;
  }
  return n;
}

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHexLower[(v >> 12) & 15];
  out += kHexLower[(v >> 8) & 15];
  out += kHexLower[(v >> 4) & 15];
  out += kHexLower[v & 15];
}

// Selects the few differences in jsEscape: how a double quote is written, whether "/" is escaped,
// and which characters are special in a template literal or a regular expression.
enum class JSQuote : uint8_t { kJSON, kString, kTemplate, kRegexp };

// Escapes s for inside a JavaScript string (or JSON string, template literal or regular
// expression): nothing in the result can end the literal, the script element or an attribute.
std::string jsEscape(std::string_view s, JSQuote mode) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        // Only the one bad byte is replaced, and scanning resumes at the next, so a broken lead
        // byte cannot swallow an ASCII quote behind it.
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029, the bytes E2 80 A8 and E2 80 A9, are line breaks to JavaScript and
      // could end a string literal in older engines, so they are written as escapes.
      if (n == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out += s.substr(i, n);
      }
      i += n;
      continue;
    }
    // i moves on before the switch, since each case there goes straight to the next round with
    // continue.
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        // Outside JSON the quote is written without a literal quote character. In JSON mode the
        // short form leaves one in the text, so inside an attribute the later kAttr or
        // kAttrUnquoted step has to deal with it.
        out += mode == JSQuote::kJSON ? "\\\"" : "\\u0022";
        continue;
      case '\'':
        out += "\\u0027";
        continue;
      case '`':
        out += "\\u0060";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (u < 0x20 || u == 0x7F) {
      appendU(out, u);
      continue;
    }
    if (mode != JSQuote::kJSON && c == '/') {
      out += "\\/";
      continue;
    }
    // Without this a value holding "${" would open an expression inside the template literal.
    if (mode == JSQuote::kTemplate && (c == '$' || c == '{' || c == '}')) {
      appendU(out, u);
      continue;
    }
    if (mode == JSQuote::kRegexp && std::strchr("^$*+?.()[]{}|", c) != nullptr) {
      out += '\\';
      out += c;
      continue;
    }
    out += c;
  }
  return out;
}

// A value as a JavaScript expression: JSON for data, trusted script as it is.
Result<std::string> jsonOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string("null");
    case Value::Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Value::Kind::kInt:
      return std::to_string(v.int_value());
    case Value::Kind::kUint:
      return std::to_string(v.uint_value());
    case Value::Kind::kFloat: {
      std::string n = FormatJSONNumber(v.float_value());
      // JavaScript's JSON has no form for these numbers, so they become null, as JSON.stringify
      // does.
      if (n == "NaN" || n == "+Inf" || n == "-Inf") return std::string("null");
      return n;
    }
    case Value::Kind::kString:
      // Since lists and maps recurse through this function, script marked kJS is also written
      // unquoted when it is an element or a map value.
      if (v.content_kind() == ContentKind::kJS) return v.string_value();
      return "\"" + jsEscape(v.string_value(), JSQuote::kJSON) + "\"";
    case Value::Kind::kList: {
      std::string out = "[";
      const ListSource& l = v.list();
      for (size_t i = 0; i < l.Size(); ++i) {
        if (i > 0) out += ',';
        QF_ASSIGN_OR_RETURN(std::string e, jsonOf(l.At(i)));
        out += e;
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      Status st;
      bool first = true;
      v.map().ForEach([&](std::string_view k, const Value& e) {
        auto j = jsonOf(e);
        if (!j) {
          // The callback can only return a bool, so the error is carried out in st and checked
          // after the walk; otherwise a half-written object would be returned as a success.
          st = std::unexpected(std::move(j).error());
          return false;
        }
        if (!first) out += ',';
        first = false;
        out += "\"" + jsEscape(k, JSQuote::kJSON) + "\":" + *j;
        return true;
      });
      if (!st) return std::unexpected(std::move(st).error());
      return out + "}";
    }
    case Value::Kind::kObject:
      return std::unexpected(Error("cannot write a " + v.TypeName() +
                                   " into a script: give the script JSON text (tmpl::JS)"));
  }
  return std::string("null");
}

Result<std::string> jsValue(const Value& v) {
  QF_ASSIGN_OR_RETURN(std::string j, jsonOf(v));
  // Script marked kJS is returned exactly as given, without the padding below.
  if (v.content_kind() == ContentKind::kJS || j.empty()) return j;
  // Keep a number or word from running into the script text around it ("x-{{-1}}").
  if (isJSIdentPart(j.front()) || isJSIdentPart(j.back()) || j.front() == '-') return " " + j + " ";
  return j;
}

std::string cssValueFilter(std::string_view s) {
  std::string l = text::ASCIILower(s);
  // Both words consist of letters the loop below would accept, so they need a test of their own.
  // It uses the lower-case copy; the original spelling is what gets returned.
  if (l.find("expression") != std::string::npos || l.find("mozbinding") != std::string::npos)
    return std::string(kUnsafeToken);
  for (char c : s) {
    // One character outside this set rejects the whole value: "10px" passes, but "a;b" becomes the
    // placeholder, since the ";" could start another declaration. Parentheses, quotes and slashes
    // are outside it too.
    if (isASCIIAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
        std::strchr(" \t#%.,+-_!*", c) != nullptr) {
      // As in urlNormalize, strchr finds the terminator for a NUL byte, so NUL is excluded here.
      if (c != '\0') continue;
    }
    return std::string(kUnsafeToken);
  }
  return std::string(s);
}

std::string cssEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isASCIIAlnum(c) || u >= 0x80 || (c != '\0' && std::strchr(" -_.,%#!", c) != nullptr)) {
      out += c;
      continue;
    }
    out += '\\';
    if (u == 0) {
      // A NUL is written as the replacement character, since CSS does not allow an escape for
      // zero.
      out += "fffd";
    } else {
      if (u >= 16) out += kHexLower[u >> 4];
      out += kHexLower[u & 15];
    }
    // The space ends the escape; CSS drops it when reading. Without it, a quote followed by "a"
    // would give "\22a", which CSS reads as one longer hex number.
    out += ' ';
  }
  return out;
}

// kind and v describe the original value and count only for the first step; ApplyEscapers passes
// kPlain and null for later ones. A content kind lets its own matching step pass or treat the text
// differently, and no other.
Result<std::string> escapeOne(Esc e, std::string_view text, ContentKind kind, const Value* v) {
  switch (e) {
    case Esc::kHTML:
      if (kind == ContentKind::kHTML) return std::string(text);
      return HTMLEscape(text, false, false);
    case Esc::kRCDATA:
      return HTMLEscape(text, kind == ContentKind::kHTML, false);
    case Esc::kAttr:
      // Markup cannot take effect in an attribute, so its tags are removed first and only its text
      // is kept.
      if (kind == ContentKind::kHTML) return HTMLEscape(stripTags(text), true, false);
      return HTMLEscape(text, false, false);
    case Esc::kAttrUnquoted:
      if (kind == ContentKind::kHTML) return HTMLEscape(stripTags(text), true, true);
      return HTMLEscape(text, false, true);
    case Esc::kAttrName:
      if (kind == ContentKind::kHTMLAttr) return std::string(text);
      return attrNameFilter(text);
    case Esc::kURLFilter:
      if (kind == ContentKind::kURL || safeScheme(text)) return std::string(text);
      return std::string(kUnsafeURL);
    case Esc::kURLNormalize:
      return urlNormalize(text);
    case Esc::kURLEscape:
      return urlEscape(text);
    case Esc::kJSValue:
      // The value itself is needed because its printed text has lost the type: the number 5 must
      // become a number and the string "5" a quoted string. escapersFor puts this step first, so v
      // is set for the lists it builds.
      if (v != nullptr) return jsValue(*v);
      return jsValue(Value(text));
    case Esc::kJSString:
      return jsEscape(text, JSQuote::kString);
    case Esc::kJSTemplate:
      return jsEscape(text, JSQuote::kTemplate);
    case Esc::kJSRegexp:
      // An empty value between two slashes would produce "//", which starts a comment; this empty
      // group matches the same thing.
      if (text.empty()) return std::string("(?:)");
      return jsEscape(text, JSQuote::kRegexp);
    case Esc::kCSSValue:
      if (kind == ContentKind::kCSS) return std::string(text);
      return cssValueFilter(text);
    case Esc::kCSSString:
      return cssEscape(text);
    case Esc::kElide:
      return std::string();
  }
  return std::string();
}

std::string_view stateName(State s) {
  switch (s) {
    case State::kText:
      return "HTML text";
    case State::kTag:
      return "a tag";
    case State::kAttrName:
      return "an attribute name";
    case State::kAfterName:
      return "a tag after an attribute name";
    case State::kAttrNameValue:
      return "an attribute name written by an action";
    case State::kBeforeValue:
      return "a tag before an attribute value";
    case State::kHTMLCmt:
      return "an HTML comment";
    case State::kRCDATA:
      return "element text";
    case State::kAttr:
      return "an attribute value";
    case State::kURL:
      return "a URL";
    case State::kJS:
      return "JavaScript";
    case State::kJSDqStr:
    case State::kJSSqStr:
      return "a JavaScript string";
    case State::kJSTmpl:
      return "a JavaScript template literal";
    case State::kJSRegexp:
      return "a JavaScript regular expression";
    case State::kJSLineCmt:
    case State::kJSBlockCmt:
      return "a JavaScript comment";
    case State::kCSS:
      return "CSS";
    case State::kCSSDqStr:
    case State::kCSSSqStr:
      return "a CSS string";
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return "a CSS url()";
    case State::kCSSBlockCmt:
      return "a CSS comment";
  }
  return "?";
}

}  // namespace

// Builds the phrase used in error messages. A URL at its start without quotes gives "a URL (at its
// start) in an attribute value (unquoted)", and script text gives "JavaScript in <script>". The
// element is named only for bodies and tags.
std::string Describe(const Context& c) {
  std::string s(stateName(c.state));
  if (isURLState(c.state)) {
    switch (c.url) {
      case URLPart::kNone:
        s += " (at its start)";
        break;
      case URLPart::kPreQuery:
        s += " (before the query)";
        break;
      case URLPart::kQuery:
        s += " (in the query or fragment)";
        break;
      case URLPart::kUnknown:
        s += " (before or in the query)";
        break;
    }
  }
  if (isAttrValueState(c.state) && c.state != State::kAttr) {
    if (c.delim != Delim::kNone) s += " in an attribute value";
  }
  if (c.delim == Delim::kSpace) s += " (unquoted)";
  if (c.element != Element::kNone && !isTagState(c.state)) {
    if (c.delim == Delim::kNone) s += " in <" + std::string(elementName(c.element)) + ">";
  }
  if (isTagState(c.state) && c.element != Element::kNone)
    s += " of <" + std::string(elementName(c.element)) + ">";
  return s;
}

// Appends to out and does not clear it. On failure out may already hold part of the text, so the
// caller must discard it.
Result<Context> Transition(Context c, std::string_view s, std::string& out) {
  return Machine(c, out).Run(s);
}

// ---- Compiler ----

Error Compiler::fail(int line, std::string_view msg) const {
  return Error("template: " + current_ + ":" + std::to_string(line) + ": " + std::string(msg));
}

Error NoTemplate(std::string_view name) { return Error("template: no template " + Quote(name)); }

Result<const Compiled*> Compiler::Compile(std::string_view name, Context start) {
  // The three members are state of a single run. made_ lists the cache entries this run adds, so
  // that a failure can take back those and leave earlier results alone.
  made_.clear();
  current_.clear();
  loops_.clear();
  auto r = compile(name, start, 0, "");
  if (!r) {
    // Even finished entries of this run are removed, because their trees may point to one that
    // failed. Entries from earlier runs cannot, as these did not exist when they were built.
    for (const auto& k : made_) cache_.erase(k);
    made_.clear();
    return std::unexpected(std::move(r).error());
  }
  return *r;
}

Result<Compiled*> Compiler::compile(std::string_view name, Context start, int line,
                                    std::string_view caller) {
  // In HTML mode a template is compiled once for each context it is called from, because its
  // actions need different escaping there. In text mode the context is fixed, so one copy serves
  // every call.
  Context key_ctx = html_ ? start : Context{};
  auto key = std::make_pair(std::string(name), key_ctx);
  if (auto it = cache_.find(key); it != cache_.end()) {
    // An entry that is not done is still being built further up the call stack, so this is a
    // recursive call. The flag requests the check that its end equals its start.
    if (!it->second->done) it->second->recursed = true;
    return it->second.get();
  }
  auto tree = trees_.find(name);
  if (tree == trees_.end()) {
    if (caller.empty()) return std::unexpected(NoTemplate(name));
    // current_ still names the calling template here, so the message points to the line of the
    // call.
    return std::unexpected(fail(line, "no template " + Quote(name)));
  }
  auto entry = std::make_unique<Compiled>();
  entry->name = std::string(name);
  entry->start = key_ctx;
  Compiled* e = entry.get();
  // The entry must be in the cache before its body is compiled, or a template that calls itself
  // would recurse without end. The pointer e stays valid because the cache owns the object through
  // a unique_ptr.
  cache_.emplace(key, std::move(entry));
  made_.push_back(key);

  // caller may be a view of current_, so it must not be read after this exchange.
  std::string saved = std::exchange(current_, std::string(name));
  // A callee starts with no open loops, so a {{break}} in it is not checked against a {{range}} of
  // its caller.
  std::vector<Context> saved_loops = std::exchange(loops_, {});
  Result<Context> end = list(tree->second->root, key_ctx, e->root);
  loops_ = std::move(saved_loops);
  if (!end) {
    current_ = std::move(saved);
    return std::unexpected(std::move(end).error());
  }
  e->end = *end;
  e->done = true;
  // While the body was compiled, the recursive call was assumed to end where it starts, since the
  // real end was not known yet. If that proves false, everything after the call was escaped for
  // the wrong context.
  if (e->recursed && e->end != e->start) {
    Error err = Error("template: " + current_ + ": it calls itself and ends in " +
                      Describe(e->end) + ", not in " + Describe(e->start) + " where it starts");
    current_ = std::move(saved);
    return std::unexpected(std::move(err));
  }
  current_ = std::move(saved);
  return e;
}

Result<Context> Compiler::list(const NodeList& in, Context c, NodeList& out) {
  for (const Node& n : in) {
    QF_ASSIGN_OR_RETURN(c, node(n, c, out));
  }
  return c;
}

Result<Context> Compiler::node(const Node& in, Context c, NodeList& out) {
  switch (in.type) {
    case NodeType::kText: {
      if (!html_) {
        out.push_back(in);
        return c;
      }
      Node t = MakeNode(NodeType::kText, in.line);
      Result<Context> next = Transition(c, in.text, t.text);
      if (!next) return std::unexpected(fail(in.line, next.error().text()));
      // Text that was nothing but an HTML comment comes out empty and needs no node.
      if (!t.text.empty()) out.push_back(std::move(t));
      return *next;
    }
    case NodeType::kAction: {
      Node a = in;
      QF_ASSIGN_OR_RETURN(Context after, action(in, c, a));
      out.push_back(std::move(a));
      return after;
    }
    case NodeType::kIf:
    case NodeType::kWith:
    case NodeType::kRange: {
      Node b = MakeNode(in.type, in.line);
      b.pipe = in.pipe;
      QF_ASSIGN_OR_RETURN(Context after, branch(in, c, b));
      out.push_back(std::move(b));
      return after;
    }
    case NodeType::kTemplate: {
      Node t = in;
      QF_ASSIGN_OR_RETURN(Compiled * callee, compile(in.name, c, in.line, current_));
      t.target = callee;
      out.push_back(std::move(t));
      if (!html_) return c;
      // An unfinished callee has no end context yet, so its start is used; compile checks that
      // assumption once the callee is done.
      return callee->done ? callee->end : callee->start;
    }
    case NodeType::kBreak:
    case NodeType::kContinue:
      if (html_ && !loops_.empty()) {
        // Both jump out of the body early, so the text behind the jump must find the context the
        // loop promises. The join has to give exactly the loop's context: a loop start with
        // kUnknown accepts a known js value, but the reverse is refused.
        auto j = join(c, loops_.back());
        if (!j || *j != loops_.back())
          return std::unexpected(fail(
              in.line, std::string(in.type == NodeType::kBreak ? "{{break}}" : "{{continue}}") +
                           " stands in " + Describe(c) + ", not in " + Describe(loops_.back()) +
                           " where its {{range}} body starts"));
      }
      out.push_back(in);
      return c;
  }
  return c;
}

Result<Context> Compiler::action(const Node& in, Context c, Node& out) {
  if (!html_ || !in.pipe->decl.empty()) return c;  // declarations write nothing
  auto r = escapersFor(c);
  if (!r) return std::unexpected(fail(in.line, r.error().text()));
  std::vector<Esc> esc = std::move(r->first);
  // A pipeline that ends in html or urlquery has done that escaping already.
  const Command& last = in.pipe->cmds.back();
  Builtin b = last.args.front().kind == Operand::Kind::kFunc && last.args.front().func == nullptr
                  ? last.args.front().builtin
                  : Builtin::kNone;
  // Dropping steps does not change the context after the action, which still comes from
  // escapersFor.
  auto drop = [&](std::initializer_list<Esc> which) {
    std::erase_if(esc,
                  [&](Esc x) { return std::find(which.begin(), which.end(), x) != which.end(); });
  };
  // kAttrUnquoted is not dropped, so an unquoted attribute keeps its own step after html.
  if (b == Builtin::kHTML) drop({Esc::kHTML, Esc::kRCDATA, Esc::kAttr});
  // kURLFilter stays, so a value at the start of a URL still has its scheme checked.
  if (b == Builtin::kURLQuery) drop({Esc::kURLEscape, Esc::kURLNormalize});
  out.escapers = std::move(esc);
  return r->second;
}

Result<Context> Compiler::branch(const Node& in, Context c, Node& out) {
  std::string_view what = in.type == NodeType::kIf     ? "{{if}}"
                          : in.type == NodeType::kWith ? "{{with}}"
                                                       : "{{range}}";
  Context body_end = c;
  if (in.type == NodeType::kRange) {
    // The body may run again after itself, so it must end where it starts.
    Context loop = c;
    loops_.push_back(loop);
    Result<Context> e1 = list(in.list, loop, out.list);
    loops_.pop_back();
    if (!e1) return std::unexpected(std::move(e1).error());
    // In "f({{range .}}{{.}}{{end}})" the body starts with js kRegexp and ends with kDivOp. The
    // join gives kUnknown, a start that holds for the first pass and for later ones.
    if (html_ && *e1 != loop) {
      auto j = join(loop, *e1);
      if (!j)
        return std::unexpected(fail(in.line, "the {{range}} body ends in " + Describe(*e1) +
                                                 ", not in " + Describe(loop) +
                                                 " where it starts"));
      loop = *j;
      // The first result was escaped for a start that does not hold on every pass, so it is thrown
      // away and the body is compiled again from the joined context.
      out.list.clear();
      loops_.push_back(loop);
      Result<Context> e2 = list(in.list, loop, out.list);
      loops_.pop_back();
      if (!e2) return std::unexpected(std::move(e2).error());
      auto j2 = join(loop, *e2);
      // One widening must be enough: the second pass has to end in something the joined context
      // already covers, or the loop is refused.
      if (!j2 || *j2 != loop)
        return std::unexpected(fail(in.line, "the {{range}} body ends in " + Describe(*e2) +
                                                 ", not in " + Describe(loop) +
                                                 " where it starts"));
      body_end = loop;
    } else {
      body_end = *e1;
    }
  } else {
    QF_ASSIGN_OR_RETURN(body_end, list(in.list, c, out.list));
  }
  // Without an {{else}} the body may be skipped with nothing written, so the other way through
  // ends in c and must still fit the body's end.
  Context else_end = c;
  if (!in.else_list.empty()) {
    QF_ASSIGN_OR_RETURN(else_end, list(in.else_list, c, out.else_list));
  }
  if (!html_) return c;
  auto j = join(body_end, else_end);
  if (!j)
    return std::unexpected(fail(
        in.line, std::string(what) + " branches end in different contexts: " + j.error().text()));
  return *j;
}

Result<std::string> ApplyEscapers(const Value& v, std::span<const Esc> steps) {
  if (steps.empty()) return PrintValue(v);
  // Printing comes first for every step, even for kJSValue, which works from v and ignores this
  // text.
  std::string text = PrintValue(v);
  for (size_t i = 0; i < steps.size(); ++i) {
    // After the first step the text is no longer what the content kind described. A kURL value
    // passes the scheme filter on its kind, but is then normalized and attribute-escaped like any
    // other text.
    Result<std::string> r = escapeOne(
        steps[i], text, i == 0 ? v.content_kind() : ContentKind::kPlain, i == 0 ? &v : nullptr);
    if (!r) return r;
    text = std::move(*r);
  }
  return text;
}

}  // namespace quillfern::tmpl::internal
