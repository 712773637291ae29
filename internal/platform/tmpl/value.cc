// Value construction and inspection, and the helpers behind the C++ conversions.
#include "internal/platform/tmpl/value.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/platform/tmpl/convert.h"

namespace quillfern::tmpl {
namespace {

// Builds the dynamic values templates work with and answers questions about them. Lists and maps
// are moved into immutable sources held by shared pointers, so copying such a value copies a
// pointer and not the elements. Text and objects go straight into the variant, whose active
// alternative determines the kind. The inspectors switch on that kind before calling the matching
// reader, and the error helpers reuse the type name to describe a rejected argument.
class ValueList final : public ListSource {
 public:
  explicit ValueList(std::vector<Value> items) : items_(std::move(items)) {}
  size_t Size() const override { return items_.size(); }
  Value At(size_t i) const override { return items_[i]; }

 private:
  std::vector<Value> items_;
};

class ValueMap final : public MapSource {
 public:
  explicit ValueMap(std::map<std::string, Value, std::less<>> entries)
      : entries_(std::move(entries)) {}
  size_t Size() const override { return entries_.size(); }
  std::optional<Value> Find(std::string_view key) const override {
    // The transparent comparator std::less<> lets a string_view be looked up without building a
    // temporary std::string.
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void ForEach(const std::function<bool(std::string_view, const Value&)>& fn) const override {
    for (const auto& [k, v] : entries_) {
      if (!fn(k, v)) return;
    }
  }

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

}  // namespace

// Binary search, so members must stay sorted by name. The returned pointer refers into the vector
// and is invalidated if that reallocates.
const Member* TypeTable::Find(std::string_view n) const {
  auto it = std::lower_bound(members.begin(), members.end(), n,
                             [](const Member& m, std::string_view k) { return m.name < k; });
  // lower_bound gives the first name not less than n: searching for "b" among "a" and "c" lands on
  // "c", so equality must be checked.
  if (it == members.end() || it->name != n) return nullptr;
  return &*it;
}

Value Value::Content(ContentKind kind, std::string text) {
  Value v;
  v.v_ = Str{std::move(text), kind};
  return v;
}

Value Value::List(std::vector<Value> items) {
  return FromSource(std::make_shared<ValueList>(std::move(items)));
}

// The source must not be null, since list() dereferences it unconditionally.
Value Value::FromSource(std::shared_ptr<const ListSource> source) {
  Value v;
  v.v_ = std::move(source);
  return v;
}

Value Value::Map(std::map<std::string, Value, std::less<>> entries) {
  return FromSource(std::make_shared<ValueMap>(std::move(entries)));
}

Value Value::FromSource(std::shared_ptr<const MapSource> source) {
  Value v;
  v.v_ = std::move(source);
  return v;
}

// Only self shares ownership. The type table is kept as a raw pointer and must outlive every copy
// of the value.
Value Value::Object(std::shared_ptr<const void> self, const TypeTable* type) {
  Value v;
  v.v_ = Obj{std::move(self), type};
  return v;
}

// Integers with magnitude above 2^53 may be rounded, as a double cannot represent all of them.
std::optional<double> Value::AsDouble() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(int_value());
    case Kind::kUint:
      return static_cast<double>(uint_value());
    case Kind::kFloat:
      return float_value();
    default:
      return std::nullopt;
  }
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return bool_value();
    case Kind::kInt:
      return int_value() != 0;
    case Kind::kUint:
      return uint_value() != 0;
    case Kind::kFloat:
      // Negative zero is false, while NaN compares unequal to 0 and is therefore true.
      return float_value() != 0;
    case Kind::kString:
      return !string_value().empty();
    case Kind::kList:
      return list().Size() != 0;
    case Kind::kMap:
      return map().Size() != 0;
    case Kind::kObject:
      return true;
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kObject:
      return object_type().name;
  }
  return "?";
}

namespace detail {

std::string ShortTypeName(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the raw name is still usable as a label.
  if (status != 0 || out == nullptr) return mangled;
  std::string s(out);
  // __cxa_demangle allocates its result with malloc, so it is released with free once copied.
  std::free(out);
  // Cut at the last "::" outside template arguments and parentheses.
  size_t cut = 0;
  int depth = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    // For "a::Box<b::C>", cut becomes 3 at the first "::"; the second is at depth 1 and is
    // skipped, leaving "Box<b::C>".
    if (depth == 0 && c == ':' && s[i + 1] == ':') cut = i + 2;
  }
  return s.substr(cut);
}

Error WrongArgument(size_t index, std::string_view want, const Value& got) {
  return Error("argument " + std::to_string(index) + ": want " + std::string(want) + ", got " +
               got.TypeName());
}

// With want 2, at_least true and got 1, the message ends "want at least 2, got 1".
Error WrongArgCount(size_t want, bool at_least, size_t got) {
  return Error("wrong number of arguments: want " + std::string(at_least ? "at least " : "") +
               std::to_string(want) + ", got " + std::to_string(got));
}

}  // namespace detail
}  // namespace quillfern::tmpl
