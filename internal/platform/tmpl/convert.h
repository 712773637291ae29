// Bridges C++ data and template values: Ref and ToValue turn records, vectors, maps, optionals
// and scalars into Values; a record type is exposed by one function that names its fields and
// methods; Fn adapts a typed function (a lambda) to the function table's Func.
//
// Exposing a record:
//
//   struct Host { int64_t id; std::string hostname; std::optional<double> cpu_pct;
//                 std::string Link(std::string_view tab) const; };
//
//   // In Host's own namespace (found by argument-dependent lookup), or as a static member:
//   void TemplateMembers(tmpl::Members<Host>& m) {
//     m.Field("ID", &Host::id);
//     m.Field("Hostname", &Host::hostname);
//     m.Field("CPU", &Host::cpu_pct);                  // absent -> nil
//     m.Method("Link", &Host::Link);                   // {{.Link "alerts"}}
//     m.Method("Busy", [](const Host& h) { return h.cpu_pct && *h.cpu_pct > 90; });  // {{.Busy}}
//   }
//
// Ref(x) shows x without copying it (x must outlive the render); ToValue(x) takes a copy (or
// the moved value) and owns it. Nested records, vectors and maps reached through fields are
// never copied: they share the ownership of the value they were read from. A raw pointer field
// shows its target (nil when null), which must outlive the render; a shared_ptr keeps its own.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl {

template <class T>
class Members;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsTrusted : std::false_type {};
template <ContentKind K>
struct IsTrusted<Trusted<K>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
  static constexpr bool kSorted = true;
};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  static constexpr bool kSorted = false;
};

// A type is exposed when it declares its members, as a static member function or as a free
// function found by argument-dependent lookup.
template <class T>
concept HasStaticMembers = std::is_class_v<T> && requires(Members<T>& m) {
  T::TemplateMembers(m);
};
template <class T>
concept HasFreeMembers = std::is_class_v<T> && requires(Members<T>& m) {
  TemplateMembers(m);
};
template <class T>
concept Exposed = HasStaticMembers<T> || HasFreeMembers<T>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// The C++ type name without its namespaces ("Host", "Box<int>") for a typeid name.
std::string ShortTypeName(const char* mangled);
// Error texts shared by the argument conversions.
Error WrongArgument(size_t index, std::string_view want, const Value& got);
Error WrongArgCount(size_t want, bool at_least, size_t got);

}  // namespace detail

template <class T>
const TypeTable& TypeTableOf();

// A value that shows v without copying it; owner keeps v alive (empty: v outlives the render).
template <class T>
Value RefValue(const T& v, const std::shared_ptr<const void>& owner);

// Shows v without copying it; v must stay alive while any render that sees it runs.
template <class T>
Value Ref(const T& v) {
  return RefValue(v, nullptr);
}

// A value that owns a copy of v (or v itself when moved in).
template <class T>
Value ToValue(T&& v);

namespace detail {

template <class Vec>
class VectorList final : public ListSource {
 public:
  explicit VectorList(std::shared_ptr<const Vec> v) : v_(std::move(v)) {}
  size_t Size() const override { return v_->size(); }
  Value At(size_t i) const override {
    if constexpr (std::is_same_v<typename Vec::value_type, bool>) {
      return Value(static_cast<bool>((*v_)[i]));
    } else {
      return RefValue((*v_)[i], v_);
    }
  }

 private:
  std::shared_ptr<const Vec> v_;
};

template <class M>
class MapView final : public MapSource {
 public:
  explicit MapView(std::shared_ptr<const M> m) : m_(std::move(m)) {}
  size_t Size() const override { return m_->size(); }
  std::optional<Value> Find(std::string_view key) const override {
    auto it = m_->find(std::string(key));
    if (it == m_->end()) return std::nullopt;
    return RefValue(it->second, m_);
  }
  void ForEach(const std::function<bool(std::string_view, const Value&)>& fn) const override {
    if constexpr (IsStringMap<M>::kSorted) {
      for (const auto& [k, v] : *m_) {
        if (!fn(k, RefValue(v, m_))) return;
      }
    } else {
      std::vector<const typename M::value_type*> entries;
      entries.reserve(m_->size());
      for (const auto& e : *m_) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* e : entries) {
        if (!fn(e->first, RefValue(e->second, m_))) return;
      }
    }
  }

 private:
  std::shared_ptr<const M> m_;
};

}  // namespace detail

template <class T>
Value RefValue(const T& v, const std::shared_ptr<const void>& owner) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool> || std::is_arithmetic_v<D>) {
    if constexpr (std::is_same_v<D, char>) {
      return Value(std::string(1, v));
    } else {
      return Value(v);
    }
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (detail::IsTrusted<D>::value) {
    return Value(D(v));
  } else if constexpr (detail::IsOptional<D>::value || std::is_pointer_v<D>) {
    return v ? RefValue(*v, owner) : Value();
  } else if constexpr (detail::IsSharedPtr<D>::value) {
    return v ? RefValue(*v, std::shared_ptr<const void>(v)) : Value();
  } else if constexpr (detail::IsVector<D>::value) {
    return Value::FromSource(std::shared_ptr<const ListSource>(
        std::make_shared<detail::VectorList<D>>(std::shared_ptr<const D>(owner, &v))));
  } else if constexpr (detail::IsStringMap<D>::value) {
    return Value::FromSource(std::shared_ptr<const MapSource>(
        std::make_shared<detail::MapView<D>>(std::shared_ptr<const D>(owner, &v))));
  } else if constexpr (detail::Exposed<D>) {
    return Value::Object(std::shared_ptr<const void>(owner, &v), &TypeTableOf<D>());
  } else {
    static_assert(detail::kAlwaysFalse<D>,
                  "this type cannot be shown to templates: give it TemplateMembers");
  }
}

template <class T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D> ||
                       std::is_convertible_v<const D&, std::string_view> ||
                       detail::IsSharedPtr<D>::value) {
    return RefValue(v, nullptr);
  } else if constexpr (detail::IsTrusted<D>::value) {
    return Value(D(std::forward<T>(v)));
  } else if constexpr (detail::IsOptional<D>::value) {
    return v ? ToValue(*std::forward<T>(v)) : Value();
  } else {
    auto owned = std::make_shared<const D>(std::forward<T>(v));
    return RefValue(*owned, owned);
  }
}

namespace detail {

template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class R, class... A>
struct Callable<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Callable<R (*)(A...) noexcept> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const noexcept> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...)> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) noexcept> : Callable<R (*)(A...)> {};

// Converts one argument to the declared parameter type P. Arg<P>::Get returns a holder that
// lives while the call runs; Arg<P>::Pass turns it into the parameter.
template <class P, class = void>
struct Arg {
  using D = std::remove_cvref_t<P>;
  static_assert(kAlwaysFalse<P>, "unsupported parameter type for a template function");
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_same_v<std::remove_cvref_t<P>, Value>>> {
  using Holder = const Value*;
  static Result<Holder> Get(const Value& v, size_t) { return &v; }
  static const Value& Pass(Holder h) { return *h; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_same_v<std::remove_cvref_t<P>, bool>>> {
  using Holder = bool;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (v.kind() != Value::Kind::kBool) return std::unexpected(WrongArgument(i, "bool", v));
    return v.bool_value();
  }
  static bool Pass(Holder h) { return h; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_integral_v<std::remove_cvref_t<P>> &&
                               !std::is_same_v<std::remove_cvref_t<P>, bool>>> {
  using D = std::remove_cvref_t<P>;
  using Holder = D;
  static Result<Holder> Get(const Value& v, size_t i) {
    switch (v.kind()) {
      case Value::Kind::kInt:
        if (std::in_range<D>(v.int_value())) return static_cast<D>(v.int_value());
        break;
      case Value::Kind::kUint:
        if (std::in_range<D>(v.uint_value())) return static_cast<D>(v.uint_value());
        break;
      case Value::Kind::kFloat: {
        // A whole number held as a float counts as an integer.
        double d = v.float_value();
        if (d == static_cast<double>(static_cast<int64_t>(d)) &&
            std::in_range<D>(static_cast<int64_t>(d)))
          return static_cast<D>(d);
        break;
      }
      default:
        break;
    }
    return std::unexpected(WrongArgument(i, "integer", v));
  }
  static D Pass(Holder h) { return h; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_floating_point_v<std::remove_cvref_t<P>>>> {
  using D = std::remove_cvref_t<P>;
  using Holder = D;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (auto d = v.AsDouble()) return static_cast<D>(*d);
    return std::unexpected(WrongArgument(i, "number", v));
  }
  static D Pass(Holder h) { return h; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_same_v<std::remove_cvref_t<P>, std::string> ||
                               std::is_same_v<std::remove_cvref_t<P>, std::string_view>>> {
  using Holder = std::string_view;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (v.kind() != Value::Kind::kString) return std::unexpected(WrongArgument(i, "string", v));
    return std::string_view(v.string_value());
  }
  static std::remove_cvref_t<P> Pass(Holder h) { return std::remove_cvref_t<P>(h); }
};

template <class P>
struct Arg<P, std::enable_if_t<IsOptional<std::remove_cvref_t<P>>::value>> {
  using D = std::remove_cvref_t<P>;
  using Inner = Arg<typename D::value_type>;
  using Holder = std::optional<typename Inner::Holder>;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (v.is_null()) return Holder();
    auto h = Inner::Get(v, i);
    if (!h) return std::unexpected(std::move(h).error());
    return Holder(std::move(*h));
  }
  static D Pass(Holder& h) { return h ? D(Inner::Pass(*h)) : D(); }
};

template <class P>
struct Arg<P, std::enable_if_t<IsVector<std::remove_cvref_t<P>>::value>> {
  using D = std::remove_cvref_t<P>;
  using Inner = Arg<typename D::value_type>;
  using Holder = D;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (v.kind() != Value::Kind::kList) return std::unexpected(WrongArgument(i, "list", v));
    D out;
    const ListSource& l = v.list();
    out.reserve(l.Size());
    for (size_t k = 0; k < l.Size(); ++k) {
      Value e = l.At(k);
      auto h = Inner::Get(e, i);
      if (!h) return std::unexpected(std::move(h).error());
      out.push_back(typename D::value_type(Inner::Pass(*h)));
    }
    return out;
  }
  static const D& Pass(const Holder& h) { return h; }
};

template <class P>
struct Arg<P, std::enable_if_t<Exposed<std::remove_cvref_t<P>>>> {
  using D = std::remove_cvref_t<P>;
  using Holder = const D*;
  static Result<Holder> Get(const Value& v, size_t i) {
    if (v.kind() != Value::Kind::kObject || &v.object_type() != &TypeTableOf<D>())
      return std::unexpected(WrongArgument(i, TypeTableOf<D>().name, v));
    return static_cast<const D*>(v.object_self().get());
  }
  static const D& Pass(Holder h) { return *h; }
};

template <class P>
inline constexpr bool kIsRest = std::is_same_v<std::remove_cvref_t<P>, std::span<const Value>>;

// Turns what a function or method returned into a Value. An lvalue reference is shown in place,
// sharing the ownership of owner; anything else is owned by the Value.
template <class R, class Fn>
Result<Value> CallAndWrap(Fn&& fn, const std::shared_ptr<const void>& owner) {
  if constexpr (std::is_void_v<R>) {
    fn();
    return Value();
  } else if constexpr (IsResult<std::remove_cvref_t<R>>::value) {
    auto r = fn();
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
      return Value();
    } else {
      return ToValue(std::move(*r));
    }
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return RefValue(fn(), owner);
  } else {
    return ToValue(fn());
  }
}

// True when the last parameter after the first Skip takes the remaining arguments.
template <size_t Skip, class Params>
constexpr bool HasRest() {
  constexpr size_t n = std::tuple_size_v<Params> - Skip;
  if constexpr (n == 0) {
    return false;
  } else {
    return kIsRest<std::tuple_element_t<Skip + n - 1, Params>>;
  }
}

// Calls f with the converted args; Skip leading parameters are supplied by the caller (pre).
template <size_t Skip, class F, class Ret, class... A, class... Pre>
Result<Value> Invoke(const F& f, std::tuple<A...>*, std::span<const Value> args,
                     const std::shared_ptr<const void>& owner, Pre&&... pre) {
  using Params = std::tuple<A...>;
  constexpr size_t n = sizeof...(A) - Skip;
  return [&]<size_t... I>(std::index_sequence<I...>)->Result<Value> {
    constexpr bool rest = HasRest<Skip, Params>();
    constexpr size_t fixed = rest ? n - 1 : n;
    if (rest ? args.size() < fixed : args.size() != fixed)
      return std::unexpected(WrongArgCount(fixed, rest, args.size()));
    auto get_one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      using P = std::tuple_element_t<Skip + K, Params>;
      if constexpr (kIsRest<P>) {
        return Result<std::span<const Value>>(args.subspan(fixed));
      } else {
        return Arg<P>::Get(args[K], K + 1);
      }
    };
    auto holders = std::make_tuple(get_one(std::integral_constant<size_t, I>{})...);
    const Error* bad = nullptr;
    ((bad = bad ? bad : (std::get<I>(holders) ? nullptr : &std::get<I>(holders).error())), ...);
    if (bad) return std::unexpected(*bad);
    auto pass_one = [&]<size_t K>(std::integral_constant<size_t, K>) -> decltype(auto) {
      using P = std::tuple_element_t<Skip + K, Params>;
      if constexpr (kIsRest<P>) {
        return *std::get<K>(holders);
      } else {
        return Arg<P>::Pass(*std::get<K>(holders));
      }
    };
    (void)get_one;
    (void)pass_one;
    return CallAndWrap<Ret>(
        [&]() -> Ret {
          return f(std::forward<Pre>(pre)..., pass_one(std::integral_constant<size_t, I>{})...);
        },
        owner);
  }
  (std::make_index_sequence<n>{});
}

}  // namespace detail

// Adapts a typed function to the function table. Parameters may be Value, bool, integers,
// floating point, std::string, std::string_view, std::optional of those (nil gives nullopt),
// std::vector of those (from a list), an exposed record by const reference, and, last, a
// std::span<const Value> that takes the remaining arguments. Integers accept whole floats;
// floating point accepts any number. The result may be anything ToValue takes, void, or a
// Result of those; an error stops the render.
template <class F>
Func Fn(F f) {
  using Traits = detail::Callable<std::decay_t<F>>;
  return [f = std::move(f)](std::span<const Value> args) -> Result<Value> {
    return detail::Invoke<0, F, typename Traits::Ret>(
        f, static_cast<typename Traits::Args*>(nullptr), args, nullptr);
  };
}

// Collects the members of T; see the example at the top of this file.
template <class T>
class Members {
 public:
  // The name used in error texts ("can't evaluate field X in type Name"); by default the
  // unqualified C++ type name.
  void Name(std::string name) { table_.name = std::move(name); }

  // A data member of T or of a base of T, shown in place (never copied).
  template <class M, class B>
  requires std::is_base_of_v<B, T>
  void Field(std::string name, M B::*field) {
    Member m;
    m.name = std::move(name);
    m.call = [field](const std::shared_ptr<const void>& self,
                     std::span<const Value>) -> Result<Value> {
      return RefValue(static_cast<const T*>(self.get())->*field, self);
    };
    table_.members.push_back(std::move(m));
  }

  // A const member function, or a callable whose first parameter is const T&. Called without
  // arguments it reads like a field ({{.Name}}); with parameters it takes the arguments that
  // follow it in the template ({{.Link "x"}}). A returned reference is shown in place.
  template <class F>
  void Method(std::string name, F f) {
    if constexpr (std::is_member_function_pointer_v<F>) {
      addMethod(std::move(name), memberToCallable(f));
    } else {
      addMethod(std::move(name), std::move(f));
    }
  }

 private:
  template <class U>
  friend const TypeTable& TypeTableOf();

  template <class R, class C, class... A>
  static auto memberToCallable(R (C::*f)(A...) const) {
    return [f](const T& self, A... a) -> R { return (self.*f)(std::forward<A>(a)...); };
  }

  template <class F>
  void addMethod(std::string name, F f) {
    using Traits = detail::Callable<F>;
    using Params = typename Traits::Args;
    static_assert(
        std::tuple_size_v<Params> >= 1 && std::is_same_v<std::tuple_element_t<0, Params>, const T&>,
        "a method's first parameter must be const T&");
    Member m;
    m.name = std::move(name);
    m.is_method = true;
    constexpr size_t n = std::tuple_size_v<Params> - 1;
    if constexpr (n > 0) {
      m.variadic = detail::kIsRest<std::tuple_element_t<n, Params>>;
    }
    m.arity = static_cast<int>(n) - (m.variadic ? 1 : 0);
    m.call = [f = std::move(f)](const std::shared_ptr<const void>& self,
                                std::span<const Value> args) -> Result<Value> {
      return detail::Invoke<1, F, typename Traits::Ret>(f, static_cast<Params*>(nullptr), args,
                                                        self, *static_cast<const T*>(self.get()));
    };
    table_.members.push_back(std::move(m));
  }

  TypeTable table_;
};

// The member table of an exposed type, built on first use.
template <class T>
const TypeTable& TypeTableOf() {
  static const TypeTable table = [] {
    Members<T> m;
    m.table_.name = detail::ShortTypeName(typeid(T).name());
    if constexpr (detail::HasStaticMembers<T>) {
      T::TemplateMembers(m);
    } else {
      TemplateMembers(m);
    }
    std::stable_sort(m.table_.members.begin(), m.table_.members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    return std::move(m.table_);
  }();
  return table;
}

}  // namespace quillfern::tmpl
