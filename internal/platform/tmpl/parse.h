// The parse trees of the template engine and the parser that builds them. Internal to the
// package: other packages use tmpl.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl::internal {

// The escaping steps that the HTML mode adds to an action, applied in order to its value.
enum class Esc : uint8_t {
  kHTML,          // HTML text
  kRCDATA,        // text of <textarea> and <title>
  kAttr,          // quoted attribute value
  kAttrUnquoted,  // unquoted attribute value
  kAttrName,      // an attribute name (or trusted attributes) inside a tag
  kURLFilter,     // the start of a URL: refuse unsafe schemes
  kURLNormalize,  // URL text: percent-encode what may not appear in a URL
  kURLEscape,     // a URL query or fragment part: percent-encode all but unreserved bytes
  kJSValue,       // a JavaScript expression: the value as JSON
  kJSString,      // inside a quoted JavaScript string
  kJSTemplate,    // inside a JavaScript template literal
  kJSRegexp,      // inside a JavaScript regular expression literal
  kCSSValue,      // a CSS value: refuse anything but plain tokens
  kCSSString,     // inside a quoted CSS string or url()
  kElide,         // inside a comment: writes nothing
};

// The functions every template set knows, besides its own function table.
enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kOr,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kHTML,
  kJS,
  kURLQuery,
};
Builtin LookupBuiltin(std::string_view name);

struct Pipeline;

// One argument of a command: a constant, the dot, a variable, a function or a parenthesised
// pipeline, followed by a chain of field names (".A.B").
struct Operand {
  enum class Kind : uint8_t { kDot, kNil, kConst, kVariable, kFunc, kPipe };
  Kind kind = Kind::kDot;
  Value constant;                        // kConst
  std::string name;                      // kVariable ("$x", "$"), kFunc
  std::vector<std::string> fields;       // applied to the base, in order
  std::shared_ptr<const Pipeline> pipe;  // kPipe
  Builtin builtin = Builtin::kNone;      // kFunc
  const Func* func = nullptr;            // kFunc when not a builtin
};

struct Command {
  int line = 0;
  std::vector<Operand> args;
};

// [decl :=] command | command ...
struct Pipeline {
  int line = 0;
  bool is_assign = false;         // "$x = ..." rather than "$x := ..."
  std::vector<std::string> decl;  // one variable, or two for range
  std::vector<Command> cmds;
};

struct Compiled;

enum class NodeType : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type = NodeType::kText;
  int line = 0;
  std::string text;                      // kText
  std::shared_ptr<const Pipeline> pipe;  // kAction, kIf, kRange, kWith, kTemplate (may be null)
  std::vector<Esc> escapers;             // kAction, filled in by the HTML compiler
  std::vector<Node> list, else_list;     // kIf, kRange, kWith
  std::string name;                      // kTemplate: the called template
  const Compiled* target = nullptr;      // kTemplate: filled in by the compiler
};
using NodeList = std::vector<Node>;

inline Node MakeNode(NodeType type, int line) {
  Node n;
  n.type = type;
  n.line = line;
  return n;
}

struct Tree {
  std::string name;
  NodeList root;
};

// True when the tree holds nothing but white space: such a definition never replaces another.
bool IsEmptyTree(const NodeList& root);

// Parses text: every {{define}} and {{block}} becomes a tree of its own, and the text outside
// them the tree `name` (listed first). Function names must be in funcs or be builtins. Errors
// read "template: NAME:LINE: ...".
Result<std::vector<Tree>> Parse(std::string_view name, std::string_view text, const FuncMap& funcs);

}  // namespace quillfern::tmpl::internal
