// The tree walker: evaluates pipelines, fields, methods and functions, and writes the output
// through each action's escaping steps.
#include "internal/platform/tmpl/exec.h"

#include <compare>
#include <span>
#include <vector>

#include "internal/platform/tmpl/format.h"

namespace quillfern::tmpl::internal {
namespace {

// Nested {{template}} calls deeper than this fail (a template that calls itself without end).
constexpr int kMaxDepth = 100;

// Brings ints, uints and floats to one type so mixed kinds compare by value: int -1 stays below
// uint 1, where a plain C++ comparison would first turn -1 into a huge unsigned number. The
// default branch reads a float, so callers must check is_number() first.
long double wide(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<long double>(v.int_value());
    case Value::Kind::kUint:
      return static_cast<long double>(v.uint_value());
    default:
      return static_cast<long double>(v.float_value());
  }
}

Result<bool> equal(const Value& x, const Value& y) {
  // Null is settled before the kinds are compared, so nil against any other value is plainly false
  // rather than an error about incompatible types.
  if (x.is_null() || y.is_null()) return x.is_null() && y.is_null();
  if (x.is_number() && y.is_number()) return wide(x) == wide(y);
  if (x.kind() != y.kind())
    return std::unexpected(
        Error("incompatible types for comparison: " + x.TypeName() + " and " + y.TypeName()));
  switch (x.kind()) {
    case Value::Kind::kBool:
      return x.bool_value() == y.bool_value();
    case Value::Kind::kString:
      return x.string_value() == y.string_value();
    default:
      // Lists, maps and objects end up here: even two values of the same such kind are refused,
      // not compared element by element.
      return std::unexpected(Error("values of type " + x.TypeName() + " cannot be compared"));
  }
}

// The result is partial because a NaN has no order against any number. In builtin() such an
// unordered result makes lt, le, gt and ge all false.
Result<std::partial_ordering> order(const Value& x, const Value& y) {
  if (x.is_number() && y.is_number()) return wide(x) <=> wide(y);
  if (x.kind() == Value::Kind::kString && y.kind() == Value::Kind::kString)
    return x.string_value() <=> y.string_value();
  if (x.kind() != y.kind() && !x.is_null() && !y.is_null())
    return std::unexpected(
        Error("incompatible types for comparison: " + x.TypeName() + " and " + y.TypeName()));
  return std::unexpected(Error("values of type " + x.TypeName() + " cannot be ordered"));
}

// With at_least set, n is a minimum; otherwise the count must match exactly. Callers run this
// before they touch a[0] or a[1], which would be out of bounds on a short span.
Status wantArgs(std::span<const Value> a, size_t n, bool at_least) {
  if (at_least ? a.size() >= n : a.size() == n) return {};
  return std::unexpected(Error("wrong number of arguments: want " +
                               std::string(at_least ? "at least " : "") + std::to_string(n) +
                               ", got " + std::to_string(a.size())));
}

// Accepts integers only; a float is refused even when it is whole. Negative ints pass through, so
// index() and slice() do their own range checks.
Result<int64_t> intIndex(const Value& v) {
  if (v.kind() == Value::Kind::kInt) return v.int_value();
  // A uint above INT64_MAX would turn negative in the cast, so it is rejected here.
  if (v.kind() == Value::Kind::kUint && v.uint_value() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.uint_value());
  return std::unexpected(Error("cannot index with a " + v.TypeName()));
}

// A lone string is used exactly as it is; anything else is formatted by Sprint, and only that path
// applies max_size.
std::string argsText(std::span<const Value> a, size_t max_size) {
  if (a.size() == 1 && a[0].kind() == Value::Kind::kString) return a[0].string_value();
  return Sprint(a, max_size);
}

// Applies the indexes from left to right, each to the result of the one before: with a list x, the
// arguments x, 1, "a" take element 1 of x and then its key "a". With no index the item itself
// comes back.
Result<Value> index(std::span<const Value> a) {
  QF_TRY(wantArgs(a, 1, true));
  Value item = a[0];
  for (size_t k = 1; k < a.size(); ++k) {
    const Value& idx = a[k];
    switch (item.kind()) {
      case Value::Kind::kList:
      case Value::Kind::kString: {
        QF_ASSIGN_OR_RETURN(int64_t i, intIndex(idx));
        size_t n =
            item.kind() == Value::Kind::kList ? item.list().Size() : item.string_value().size();
        // The sign is tested first, because a negative i cast to unsigned would look like a very
        // large index.
        if (i < 0 || static_cast<uint64_t>(i) >= n)
          return std::unexpected(Error("index out of range: " + std::to_string(i)));
        if (item.kind() == Value::Kind::kList) {
          item = item.list().At(static_cast<size_t>(i));
        } else {
          // Indexing a string gives one byte as an int, not a character. Going through unsigned
          // char keeps it in 0 to 255 where char is signed; byte 0xC3 gives 195, not -61.
          item = Value(static_cast<int64_t>(
              static_cast<unsigned char>(item.string_value()[static_cast<size_t>(i)])));
        }
        break;
      }
      case Value::Kind::kMap: {
        if (idx.kind() != Value::Kind::kString)
          return std::unexpected(Error("a map key must be a string, not a " + idx.TypeName()));
        std::optional<Value> v = item.map().Find(idx.string_value());
        // An absent key gives null rather than an error, but a further index on that null fails in
        // the next round with "index of nil".
        item = v ? std::move(*v) : Value();
        break;
      }
      case Value::Kind::kNull:
        return std::unexpected(Error("index of nil"));
      default:
        return std::unexpected(Error("cannot index a " + item.TypeName()));
    }
  }
  return item;
}

// Takes the item plus up to two bounds, forming the half-open range lo to hi: "hello" with 1 and 3
// gives "el". String bounds count bytes, so a cut can fall inside a multi-byte character.
Result<Value> slice(std::span<const Value> a) {
  QF_TRY(wantArgs(a, 1, true));
  if (a.size() > 3)
    return std::unexpected(Error("too many slice indexes: " + std::to_string(a.size() - 1)));
  const Value& item = a[0];
  size_t n;
  if (item.kind() == Value::Kind::kList) {
    n = item.list().Size();
  } else if (item.kind() == Value::Kind::kString) {
    n = item.string_value().size();
  } else {
    return std::unexpected(Error("cannot slice a " + item.TypeName()));
  }
  // A missing bound falls back to the start or the end, so the item alone yields all of it.
  int64_t lo = 0, hi = static_cast<int64_t>(n);
  if (a.size() > 1) {
    QF_ASSIGN_OR_RETURN(lo, intIndex(a[1]));
  }
  if (a.size() > 2) {
    QF_ASSIGN_OR_RETURN(hi, intIndex(a[2]));
  }
  // Equal bounds are allowed and give an empty result, even at the very end: for length 5, 5:5
  // passes, while a lone lower bound of 6 fails because hi is still 5.
  if (lo < 0 || hi < lo || static_cast<uint64_t>(hi) > n)
    return std::unexpected(
        Error("slice indexes out of range: " + std::to_string(lo) + ":" + std::to_string(hi)));
  if (item.kind() == Value::Kind::kString)
    return Value(item.string_value().substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
  std::vector<Value> out;
  for (int64_t i = lo; i < hi; ++i) out.push_back(item.list().At(static_cast<size_t>(i)));
  return Value::List(std::move(out));
}

// max_size bounds the texts that print, printf and println build (0: no bound).
Result<Value> builtin(Builtin b, std::span<const Value> a, size_t max_size) {
  switch (b) {
    case Builtin::kNot:
      QF_TRY(wantArgs(a, 1, false));
      return Value(!a[0].Truth());
    // True when the first argument equals at least one of the others. Comparison stops at the
    // first match, so 1, 1, "x" is true without looking at "x", while 1, "x", 1 fails on the type
    // mismatch.
    case Builtin::kEq: {
      QF_TRY(wantArgs(a, 2, true));
      for (size_t i = 1; i < a.size(); ++i) {
        QF_ASSIGN_OR_RETURN(bool e, equal(a[0], a[i]));
        if (e) return Value(true);
      }
      return Value(false);
    }
    case Builtin::kNe: {
      QF_TRY(wantArgs(a, 2, false));
      QF_ASSIGN_OR_RETURN(bool e, equal(a[0], a[1]));
      return Value(!e);
    }
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe: {
      QF_TRY(wantArgs(a, 2, false));
      QF_ASSIGN_OR_RETURN(std::partial_ordering o, order(a[0], a[1]));
      switch (b) {
        case Builtin::kLt:
          return Value(o < 0);
        case Builtin::kLe:
          return Value(o <= 0);
        case Builtin::kGt:
          return Value(o > 0);
        default:
          return Value(o >= 0);
      }
    }
    case Builtin::kLen:
      QF_TRY(wantArgs(a, 1, false));
      switch (a[0].kind()) {
        case Value::Kind::kString:
          // The length of a string is its byte count, the same unit index() and slice() use.
          return Value(static_cast<int64_t>(a[0].string_value().size()));
        case Value::Kind::kList:
          return Value(static_cast<int64_t>(a[0].list().Size()));
        case Value::Kind::kMap:
          return Value(static_cast<int64_t>(a[0].map().Size()));
        default:
          return std::unexpected(Error("len of " + a[0].TypeName()));
      }
    case Builtin::kIndex:
      return index(a);
    case Builtin::kSlice:
      return slice(a);
    case Builtin::kPrint:
      return Value(Sprint(a, max_size));
    case Builtin::kPrintln:
      return Value(Sprintln(a, max_size));
    case Builtin::kPrintf:
      QF_TRY(wantArgs(a, 1, true));
      if (a[0].kind() != Value::Kind::kString)
        return std::unexpected(Error("the format must be a string, not a " + a[0].TypeName()));
      return Value(Sprintf(a[0].string_value(), a.subspan(1), max_size));
    // Escaping can lengthen the text beyond max_size; call() checks the finished string against
    // the output limit afterwards.
    case Builtin::kHTML:
      return Value(HTMLEscape(argsText(a, max_size)));
    case Builtin::kJS:
      return Value(JSEscapeString(argsText(a, max_size)));
    case Builtin::kURLQuery:
      return Value(QueryEscapeString(argsText(a, max_size)));
    // call() handles these two itself because they must not evaluate all their arguments up front,
    // so they count as unknown if they get this far.
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kNone:
      break;
  }
  return std::unexpected(Error("unknown function"));
}

// Holds the state of one execution. The walk functions run nodes and write to out_, while
// pipeline(), command(), arg(), chain(), field() and call() evaluate values and recurse into one
// another for nested operands. The first error unwinds the whole run, and text already written
// stays in out_.
class Exec {
 public:
  Exec(const ExecOptions& o, std::string& out) : o_(o), out_(out) {}

  // Meant to be called once per object: it pushes "$" without clearing earlier variables, and cur_
  // must be set before anything can fail, since fail() reads its name.
  Status Run(const Compiled& t, const Value& data) {
    cur_ = &t;
    vars_.push_back(Var{"$", data});
    QF_TRY(walk(t.root, data));
    return {};
  }

 private:
  // How a node ended. Break and continue travel up as return values through nested lists until a
  // range consumes them, so no exceptions or flags are needed.
  enum class Flow : uint8_t { kNormal, kBreak, kContinue };
  struct Var {
    // A view, not a copy: it points at a name inside the compiled template or at the "$" literal,
    // so the template must outlive the execution.
    std::string_view name;
    Value value;
  };

  // Prefixes the running template's name and the line, as in "template: page:3: ...". Inside a
  // nested template call, cur_ makes the message name the called template.
  std::unexpected<Error> fail(int line, std::string_view msg) const {
    return std::unexpected(
        Error("template: " + cur_->name + ":" + std::to_string(line) + ": " + std::string(msg)));
  }

  // Runs after each append, so out_ may already exceed the limit when this fails. The size
  // includes whatever the caller had in the string beforehand; a limit of 0 turns the check off.
  Status checkSize(int line) const {
    if (o_.max_output > 0 && out_.size() > o_.max_output)
      return fail(line, "the output is larger than " + std::to_string(o_.max_output) + " bytes");
    return {};
  }

  Result<Flow> walk(const NodeList& list, const Value& dot) {
    for (const Node& n : list) {
      QF_ASSIGN_OR_RETURN(Flow f, walkNode(n, dot));
      // The first break or continue skips the remaining nodes and is handed to the caller.
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Result<Flow> walkNode(const Node& n, const Value& dot) {
    // Counts each visited node, including repeats in loops and nested templates, so with a limit
    // of 3 the fourth visit fails. With the limit at 0 nothing is counted.
    if (o_.max_steps > 0 && ++steps_ > o_.max_steps)
      return fail(n.line, "the template ran more than " + std::to_string(o_.max_steps) + " steps");
    switch (n.type) {
      case NodeType::kText:
        out_ += n.text;
        QF_TRY(checkSize(n.line));
        return Flow::kNormal;
      case NodeType::kAction: {
        QF_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, true));
        // An action that declares or assigns a variable prints nothing. A declared variable stays
        // in vars_ until the enclosing if, with, range or template call cuts the stack back.
        if (!n.pipe->decl.empty()) return Flow::kNormal;
        if (o_.html) {
          Result<std::string> s = ApplyEscapers(v, n.escapers);
          if (!s) return fail(n.line, s.error().text());
          out_ += *s;
        } else {
          AppendValue(out_, v);
        }
        QF_TRY(checkSize(n.line));
        return Flow::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and dropped after them.
        size_t mark = vars_.size();
        QF_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, true));
        // Only a with whose value is true changes dot; its else branch, like both branches of an
        // if, keeps the outer dot. The result is held in r so that vars_ is trimmed before any
        // break or continue is passed on.
        Result<Flow> r =
            v.Truth() ? walk(n.list, n.type == NodeType::kWith ? v : dot) : walk(n.else_list, dot);
        vars_.resize(mark);
        return r;
      }
      case NodeType::kRange:
        return range(n, dot);
      case NodeType::kTemplate: {
        // Without a pipeline the called template gets null as its data. The pipeline runs before
        // the variables are swapped out, so it can still use the caller's.
        Value data;
        if (n.pipe) {
          QF_ASSIGN_OR_RETURN(data, pipeline(*n.pipe, dot, false));
        }
        // The top-level template runs at depth 0, so 100 nested calls succeed and the next one
        // fails.
        if (depth_ >= kMaxDepth)
          return fail(n.line, "template calls nest deeper than " + std::to_string(kMaxDepth));
        const Compiled* saved = cur_;
        // The called template starts with an empty stack and only its own "$", so it can neither
        // read nor assign the caller's variables.
        std::vector<Var> saved_vars = std::exchange(vars_, {});
        vars_.push_back(Var{"$", data});
        ++depth_;
        cur_ = n.target;
        Result<Flow> r = walk(n.target->root, data);
        cur_ = saved;
        vars_ = std::move(saved_vars);
        --depth_;
        if (!r) return std::unexpected(std::move(r).error());
        // The flow of the called template is dropped, so a break in it cannot end a loop in the
        // caller.
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  Result<Flow> range(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // push is false because the loop variables get their values on each pass; letting pipeline()
    // push would bind the name to the whole collection.
    QF_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, false));
    const std::vector<std::string>& decl = n.pipe->decl;
    for (const std::string& d : decl) vars_.push_back(Var{d, Value()});
    // Marks the stack just above the loop variables. Cutting back to it after each pass removes
    // what the body declared but keeps the loop variables' slots.
    size_t body_mark = vars_.size();
    // One declared name receives the element; two receive the key or index, then the element.
    // Slots are reached by index because pushes in the body can reallocate vars_ and would leave
    // references dangling.
    auto setVars = [&](Value key, const Value& elem) {
      if (decl.size() == 1) vars_[mark].value = elem;
      if (decl.size() == 2) {
        vars_[mark].value = std::move(key);
        vars_[mark + 1].value = elem;
      }
    };
    bool any = false;
    Status st;
    // One pass of the body; false stops the loop.
    auto once = [&](Value key, const Value& elem) -> bool {
      any = true;
      setVars(std::move(key), elem);
      Result<Flow> r = walk(n.list, elem);
      vars_.resize(body_mark);
      if (!r) {
        st = std::unexpected(std::move(r).error());
        return false;
      }
      // Continue needs no case of its own: it has already cut the body short, and the loop goes on
      // as after a normal pass.
      return *r != Flow::kBreak;
    };
    switch (v.kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        // Refers into v, which has to stay alive until the loop is done.
        const ListSource& l = v.list();
        for (size_t i = 0; i < l.Size(); ++i) {
          if (!once(Value(static_cast<int64_t>(i)), l.At(i))) break;
        }
        break;
      }
      case Value::Kind::kMap:
        // The callback's return value tells ForEach whether to go on, so break and errors end map
        // iteration the same way as list iteration.
        v.map().ForEach([&](std::string_view k, const Value& e) { return once(Value(k), e); });
        break;
      default:
        vars_.resize(mark);
        return fail(n.line, "range cannot iterate over a " + v.TypeName());
    }
    Result<Flow> r = Flow::kNormal;
    if (!st) {
      // An error inside the body could only be stored in st by the lambda, so it is turned into
      // the return value here.
      r = std::unexpected(std::move(st).error());
    } else if (!any) {
      // The else branch runs for null or an empty collection. The loop variables are removed first
      // so it cannot see them, and a break inside it is returned to the enclosing loop.
      vars_.resize(mark);
      r = walk(n.else_list, dot);
    }
    vars_.resize(mark);
    return r;
  }

  // Evaluates a pipeline; push makes its declaration (or assignment) take effect.
  Result<Value> pipeline(const Pipeline& p, const Value& dot, bool push) {
    Value v;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      // Each command receives the previous result as its last argument; the first one gets none.
      // The pointer refers to v itself, which is overwritten only once the command has returned.
      QF_ASSIGN_OR_RETURN(v, command(p.cmds[i], dot, i > 0 ? &v : nullptr));
    }
    if (push && !p.decl.empty()) {
      if (p.is_assign) {
        // Assignment changes the innermost variable of that name, wherever it was declared, so a
        // value set inside an if body survives the end of that body.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->name == p.decl[0]) {
            it->value = v;
            return v;
          }
        }
        return fail(p.line, "undefined variable " + Quote(p.decl[0]));
      }
      vars_.push_back(Var{p.decl[0], v});
    }
    return v;
  }

  // Searches from the newest entry back, so an inner declaration hides an outer one of the same
  // name.
  Result<Value> lookup(std::string_view name, int line) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    return fail(line, "undefined variable " + Quote(name));
  }

  // Runs the first operand with the others as its arguments. final is the piped value, or nullptr
  // when there is none. args must not be empty, as front() is taken unchecked.
  Result<Value> command(const Command& cmd, const Value& dot, const Value* final) {
    const Operand& first = cmd.args.front();
    std::span<const Operand> rest(cmd.args.data() + 1, cmd.args.size() - 1);
    switch (first.kind) {
      case Operand::Kind::kFunc:
        return call(first, rest, dot, final, cmd.line);
      case Operand::Kind::kDot:
        // Only a path with fields can end in a method call, so only then are the arguments passed
        // along; a bare dot breaks out to the check below.
        if (!first.fields.empty()) return chain(dot, first.fields, rest, dot, final, cmd.line);
        break;
      case Operand::Kind::kVariable:
        if (!first.fields.empty()) {
          QF_ASSIGN_OR_RETURN(Value base, lookup(first.name, cmd.line));
          return chain(base, first.fields, rest, dot, final, cmd.line);
        }
        break;
      case Operand::Kind::kPipe:
        if (!first.fields.empty()) {
          QF_ASSIGN_OR_RETURN(Value base, pipeline(*first.pipe, dot, false));
          return chain(base, first.fields, rest, dot, final, cmd.line);
        }
        break;
      case Operand::Kind::kNil:
        return fail(cmd.line, "nil is not a command");
      case Operand::Kind::kConst:
        break;
    }
    // Plain values reach this point, so something like 3 | 4 is an error instead of silently
    // losing the piped 3.
    if (!rest.empty() || final != nullptr)
      return fail(cmd.line, "only a function or a method takes arguments");
    return arg(first, dot, cmd.line);
  }

  // Evaluates an operand in argument position, where it takes no arguments of its own. A function
  // named here is called with none; to give it some, the template has to wrap the call in a nested
  // pipeline.
  Result<Value> arg(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::kDot:
        if (op.fields.empty()) return dot;
        return chain(dot, op.fields, {}, dot, nullptr, line);
      case Operand::Kind::kNil:
        return Value();
      case Operand::Kind::kConst:
        return op.constant;
      case Operand::Kind::kVariable: {
        QF_ASSIGN_OR_RETURN(Value v, lookup(op.name, line));
        if (op.fields.empty()) return v;
        return chain(v, op.fields, {}, dot, nullptr, line);
      }
      case Operand::Kind::kFunc:
        return call(op, {}, dot, nullptr, line);
      case Operand::Kind::kPipe: {
        QF_ASSIGN_OR_RETURN(Value v, pipeline(*op.pipe, dot, false));
        if (op.fields.empty()) return v;
        return chain(v, op.fields, {}, dot, nullptr, line);
      }
    }
    return Value();
  }

  // The values of the argument operands, then the piped value.
  Result<std::vector<Value>> evalArgs(std::span<const Operand> args, const Value& dot,
                                      const Value* final, int line) {
    std::vector<Value> vals;
    vals.reserve(args.size() + 1);
    size_t text_bytes = 0;  // each argument is a copy: many copies of a long text add up
    for (const Operand& op : args) {
      QF_ASSIGN_OR_RETURN(Value a, arg(op, dot, line));
      if (a.kind() == Value::Kind::kString) text_bytes += a.string_value().size();
      if (o_.max_output > 0 && text_bytes > o_.max_output)
        return fail(line,
                    "the arguments are larger than " + std::to_string(o_.max_output) + " bytes");
      vals.push_back(std::move(a));
    }
    // The piped value goes last: piping 2 into a call with the argument 1 gives 1, 2.
    if (final != nullptr) vals.push_back(*final);
    return vals;
  }

  // Reads fields[0], then fields[1] of that, ...; the last may be a method call with args.
  Result<Value> chain(Value v, const std::vector<std::string>& fields,
                      std::span<const Operand> args, const Value& dot, const Value* final,
                      int line) {
    for (size_t i = 0; i < fields.size(); ++i) {
      bool last = i + 1 == fields.size();
      // Arguments belong to the last name alone: in .A.B 1, A is read without arguments and B
      // receives the 1.
      Result<Value> r = field(v, fields[i], last ? args : std::span<const Operand>(), dot,
                              last ? final : nullptr, line);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  }

  Result<Value> field(const Value& recv, const std::string& name, std::span<const Operand> args,
                      const Value& dot, const Value* final, int line) {
    // A piped value counts as an argument, so piping into a plain field or a map key is refused
    // just like writing an argument after it.
    bool has_args = !args.empty() || final != nullptr;
    switch (recv.kind()) {
      case Value::Kind::kObject: {
        const Member* m = recv.object_type().Find(name);
        if (m == nullptr)
          return fail(line, "can't evaluate field " + name + " in type " + recv.TypeName());
        if (!m->is_method) {
          if (has_args)
            return fail(line, name + " is a field of " + recv.TypeName() +
                                  ", not a method: it takes no arguments");
          return m->call(recv.object_self(), {});
        }
        QF_ASSIGN_OR_RETURN(std::vector<Value> vals, evalArgs(args, dot, final, line));
        size_t want = static_cast<size_t>(m->arity);
        // For a variadic method the arity is the minimum count; otherwise it is exact. The piped
        // value is already included in vals.
        if (m->variadic ? vals.size() < want : vals.size() != want)
          return fail(line, "wrong number of arguments for " + name + ": want " +
                                (m->variadic ? "at least " : "") + std::to_string(want) + ", got " +
                                std::to_string(vals.size()));
        Result<Value> r = m->call(recv.object_self(), vals);
        if (!r) return fail(line, "error calling " + name + ": " + r.error().text());
        return r;
      }
      case Value::Kind::kMap: {
        if (has_args)
          return fail(line, name + " is a map key, not a method: it takes no arguments");
        // The optional tells a stored null, which is returned as it is, from an absent key, which
        // fails when missing_key_error is set.
        std::optional<Value> v = recv.map().Find(name);
        if (v) return std::move(*v);
        if (o_.missing_key_error) return fail(line, "map has no entry for key " + Quote(name));
        return Value();
      }
      case Value::Kind::kNull:
        if (o_.missing_key_error) return fail(line, "can't evaluate field " + name + " of nil");
        // Null passes through the rest of the path, so .a.b on a map without "a" gives null unless
        // missing_key_error is set.
        return Value();
      default:
        return fail(line, "can't evaluate field " + name + " in type " + recv.TypeName());
    }
  }

  Result<Value> call(const Operand& fn, std::span<const Operand> args, const Value& dot,
                     const Value* final, int line) {
    // A supplied function has priority over the builtin, so this lazy path is used only when func
    // is null.
    if (fn.func == nullptr && (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr)) {
      // Stops at the first argument that decides the result, and returns that argument.
      if (args.empty() && final == nullptr)
        return fail(line, "error calling " + fn.name +
                              ": wrong number of arguments: want at least 1, got 0");
      bool is_and = fn.builtin == Builtin::kAnd;
      Value v;
      for (const Operand& op : args) {
        QF_ASSIGN_OR_RETURN(v, arg(op, dot, line));
        // and stops at the first false value, or at the first true one: and over 1, 0, 5 returns 0
        // without evaluating 5. If nothing decides, the last value is the result, the piped one if
        // present.
        if (v.Truth() != is_and) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }
    QF_ASSIGN_OR_RETURN(std::vector<Value> vals, evalArgs(args, dot, final, line));
    Result<Value> r =
        fn.func != nullptr ? (*fn.func)(vals) : builtin(fn.builtin, vals, o_.max_output);
    // Errors from functions carry no position, so the function name, template and line are added
    // here.
    if (!r) return fail(line, "error calling " + fn.name + ": " + r.error().text());
    // A text longer than the output may be cannot be printed; refusing it at once keeps values
    // that feed one another ($x = print $x $x) from growing without bound.
    if (o_.max_output > 0 && r->kind() == Value::Kind::kString &&
        r->string_value().size() > o_.max_output) {
      return fail(line, "error calling " + fn.name + ": the result is larger than " +
                            std::to_string(o_.max_output) + " bytes");
    }
    return r;
  }

  const ExecOptions& o_;
  std::string& out_;
  const Compiled* cur_ = nullptr;
  // A stack with the innermost scope at the back. Scopes save its size on entry and resize back to
  // it on exit.
  std::vector<Var> vars_;
  int depth_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

// Builds a fresh Exec for each call, so variables, depth and step count start over. Output is
// appended to out, and a failure leaves the part written so far in place.
Status Execute(const Compiled& t, const Value& data, const ExecOptions& opts, std::string& out) {
  return Exec(opts, out).Run(t, data);
}

}  // namespace quillfern::tmpl::internal
