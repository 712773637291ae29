// The dynamic values that templates see: null, booleans, numbers, text (plain or trusted for one
// context), lists, maps ordered by key, and objects (C++ records exposed by field and method
// name, see convert.h). Values are cheap to copy: lists, maps and objects share their storage.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::tmpl {

// What a piece of text is trusted to be. Plain text is escaped for wherever it lands; trusted
// text passes unescaped in its own context (and is treated as plain text elsewhere).
enum class ContentKind : uint8_t {
  kPlain,
  kHTML,      // markup for HTML text: the rendered content of a page, for instance
  kHTMLAttr,  // one or more whole attributes (name="value"), for the inside of a tag
  kJS,        // a JavaScript expression or statements, for a script
  kURL,       // a URL whose scheme is known to be safe, for URL attributes
  kCSS,       // a CSS value or declarations, for a style
};

// Text vouched for as one content kind; a field of this type is shown without escaping where
// its kind fits. Only text produced by the program itself may be wrapped like this.
template <ContentKind K>
struct Trusted {
  std::string text;
};
using HTML = Trusted<ContentKind::kHTML>;
using HTMLAttr = Trusted<ContentKind::kHTMLAttr>;
using JS = Trusted<ContentKind::kJS>;
using URL = Trusted<ContentKind::kURL>;
using CSS = Trusted<ContentKind::kCSS>;

class Value;

// A list as templates see it. Implementations are immutable and may be read from many threads.
class ListSource {
 public:
  virtual ~ListSource() = default;
  virtual size_t Size() const = 0;
  // Element i, for i < Size().
  virtual Value At(size_t i) const = 0;
};

// A map from text keys to values, ranged over in ascending byte order of the keys.
class MapSource {
 public:
  virtual ~MapSource() = default;
  virtual size_t Size() const = 0;
  virtual std::optional<Value> Find(std::string_view key) const = 0;
  // Calls fn for every entry in ascending key order until fn returns false.
  virtual void ForEach(
      const std::function<bool(std::string_view key, const Value& v)>& fn) const = 0;
};

// One field or method of an exposed type. A field takes no arguments; a method takes `arity`
// arguments, or at least `arity` when `variadic`. `call` gets the object and the arguments.
struct Member {
  std::string name;
  bool is_method = false;
  int arity = 0;
  bool variadic = false;
  std::function<Result<Value>(const std::shared_ptr<const void>& self, std::span<const Value> args)>
      call;
};

// The members of one exposed C++ type, built once per type (see convert.h).
struct TypeTable {
  std::string name;
  std::vector<Member> members;  // sorted by name
  const Member* Find(std::string_view name) const;
};

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap, kObject };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor)
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U u)
      : v_(static_cast<uint64_t>(u)) {}           // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                      // NOLINT(google-explicit-constructor)
  Value(float f) : v_(static_cast<double>(f)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(Str{std::move(s), ContentKind::kPlain}) {}         // NOLINT
  Value(std::string_view s) : v_(Str{std::string(s), ContentKind::kPlain}) {}  // NOLINT
  Value(const char* s) : v_(Str{std::string(s), ContentKind::kPlain}) {}       // NOLINT
  template <ContentKind K>
  Value(Trusted<K> t) : v_(Str{std::move(t.text), K}) {}  // NOLINT(google-explicit-constructor)
  // A pointer would otherwise turn into a bool; show records with Ref or ToValue instead.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
  = delete;

  // Text of the given content kind.
  static Value Content(ContentKind kind, std::string text);
  static Value List(std::vector<Value> items);
  static Value FromSource(std::shared_ptr<const ListSource> source);
  static Value Map(std::map<std::string, Value, std::less<>> entries);
  static Value FromSource(std::shared_ptr<const MapSource> source);
  // An object: self points at an instance of the type that `type` describes, and shares the
  // ownership of whatever keeps it alive (or none, for data that outlives the render).
  static Value Object(std::shared_ptr<const void> self, const TypeTable* type);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kFloat;
  }

  // The readers below require the matching kind.
  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& string_value() const { return std::get<Str>(v_).text; }
  ContentKind content_kind() const {
    return kind() == Kind::kString ? std::get<Str>(v_).kind : ContentKind::kPlain;
  }
  const ListSource& list() const { return *std::get<ListPtr>(v_); }
  const MapSource& map() const { return *std::get<MapPtr>(v_); }
  const TypeTable& object_type() const { return *std::get<Obj>(v_).type; }
  const std::shared_ptr<const void>& object_self() const { return std::get<Obj>(v_).self; }

  // Any numeric kind as a double; nullopt for other kinds.
  std::optional<double> AsDouble() const;
  // Truth as conditions see it: false, 0, null and empty text, lists and maps are false.
  bool Truth() const;
  // "nil", "bool", "int", "uint", "float", "string", "list", "map" or the object's type name.
  std::string TypeName() const;

 private:
  struct Str {
    std::string text;
    ContentKind kind;
  };
  struct Obj {
    std::shared_ptr<const void> self;
    const TypeTable* type = nullptr;
  };
  using ListPtr = std::shared_ptr<const ListSource>;
  using MapPtr = std::shared_ptr<const MapSource>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, Str, ListPtr, MapPtr, Obj> v_;
};

// A function of the function table: gets the evaluated arguments (a piped value comes last) and
// returns a value or an error, which stops the render. See Fn in convert.h for typed adapters.
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

}  // namespace quillfern::tmpl
