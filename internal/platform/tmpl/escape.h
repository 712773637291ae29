// Contextual escaping for the HTML mode. The compiler follows the HTML, attribute, URL,
// JavaScript and CSS context through a template's literal text, gives every action the
// escaping steps of the context it lands in, and makes one copy of each called template per
// context it is called in. The escaping steps then turn values into safe text. Internal.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/parse.h"
#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl::internal {

enum class State : uint8_t {
  kText,           // HTML text
  kTag,            // inside a tag, where an attribute name may start
  kAttrName,       // inside an attribute name
  kAfterName,      // after an attribute name and white space
  kAttrNameValue,  // right after a value that was written as an attribute name
  kBeforeValue,    // after "=", before the value
  kHTMLCmt,        // inside <!-- -->
  kRCDATA,         // text of <textarea> or <title>
  kAttr,           // a plain attribute value
  kURL,            // a URL attribute value
  kJS,             // JavaScript: a <script> body or an on* attribute value
  kJSDqStr,        // "..." in JavaScript
  kJSSqStr,        // '...' in JavaScript
  kJSTmpl,         // `...` in JavaScript
  kJSRegexp,       // /.../ in JavaScript
  kJSLineCmt,      // // in JavaScript
  kJSBlockCmt,     // /* */ in JavaScript
  kCSS,            // CSS: a <style> body or a style attribute value
  kCSSDqStr,       // "..." in CSS
  kCSSSqStr,       // '...' in CSS
  kCSSDqURL,       // url("...") in CSS
  kCSSSqURL,       // url('...') in CSS
  kCSSURL,         // url(...) in CSS
  kCSSBlockCmt,    // /* */ in CSS
};
enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };
enum class URLPart : uint8_t { kNone, kPreQuery, kQuery, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kPlain, kURL, kJS, kCSS };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

// Where in a document the output stands. Fields that do not matter to the state are zero, so
// equal places compare equal.
struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;        // the delimiter of the attribute value being written
  URLPart url = URLPart::kNone;      // the part of the URL being written
  JSCtx js = JSCtx::kRegexp;         // what a "/" would start in JavaScript
  Attr attr = Attr::kNone;           // the kind of the attribute whose name was read
  Element element = Element::kNone;  // the element whose start tag or body this is
  auto operator<=>(const Context&) const = default;
};

// "HTML text", "a quoted URL attribute value", ... for error texts.
std::string Describe(const Context& c);

// The text transition: the context after literal text s written in context c. Appends to out
// what is kept of s (HTML comments are dropped). Fails on text that leaves no sound context
// (an attribute name continued after a value, a tag name cut off by an action).
Result<Context> Transition(Context c, std::string_view s, std::string& out);

// One template compiled for one start context: its nodes with escaping steps and call targets.
struct Compiled {
  std::string name;
  Context start, end;
  NodeList root;
  bool done = false;
  bool recursed = false;
};

using TreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;
using CompiledMap = std::map<std::pair<std::string, Context>, std::unique_ptr<Compiled>>;

// The error for a render of a template the set does not have: "template: no template \"x\"".
Error NoTemplate(std::string_view name);

// Compiles templates into a cache of (name, start context) entries. With html off only the
// call targets are resolved (the text mode has one context). Not thread-safe: the caller holds
// the cache's lock.
class Compiler {
 public:
  Compiler(const TreeMap& trees, CompiledMap& cache, bool html)
      : trees_(trees), cache_(cache), html_(html) {}

  // The entry for name from start; on failure every entry made by this call is removed again.
  Result<const Compiled*> Compile(std::string_view name, Context start);

 private:
  Result<Compiled*> compile(std::string_view name, Context start, int line,
                            std::string_view caller);
  Result<Context> list(const NodeList& in, Context c, NodeList& out);
  Result<Context> node(const Node& in, Context c, NodeList& out);
  Result<Context> action(const Node& in, Context c, Node& out);
  Result<Context> branch(const Node& in, Context c, Node& out);
  Error fail(int line, std::string_view msg) const;

  const TreeMap& trees_;
  CompiledMap& cache_;
  bool html_;
  std::vector<std::pair<std::string, Context>> made_;  // entries added by this Compile call
  std::string current_;                                // template being compiled, for errors
  std::vector<Context> loops_;                         // start contexts of enclosing ranges
};

// Applies the escaping steps to a value: the first step sees the value with its content kind,
// later ones the text of the step before. Fails for a value that has no safe form in its
// context (an object in a script).
Result<std::string> ApplyEscapers(const Value& v, std::span<const Esc> steps);

}  // namespace quillfern::tmpl::internal
