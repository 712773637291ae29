// The template set: parsed trees, the function table, and the cache of compiled templates.
#include "internal/platform/tmpl/tmpl.h"

#include <atomic>
#include <mutex>

#include "internal/platform/tmpl/escape.h"
#include "internal/platform/tmpl/exec.h"
#include "internal/platform/tmpl/parse.h"

namespace quillfern::tmpl {

struct Set::Impl {
  Options opts;
  FuncMap funcs;
  internal::TreeMap trees;
  mutable std::mutex mu;
  // Guarded by mu until frozen is set; never written afterwards, so then read without mu.
  mutable internal::CompiledMap compiled;
  mutable std::atomic<bool> executed{false};
  // Set under mu once every template is compiled (see freezeIfComplete).
  mutable std::atomic<bool> frozen{false};

  // The entry for rendering name from the start of a document.
  Result<const internal::Compiled*> entry(std::string_view name) const {
    if (frozen.load(std::memory_order_acquire)) return checkEnd(name, lookup(name));
    executed.store(true);
    std::lock_guard lock(mu);
    internal::Compiler compiler(trees, compiled, opts.mode == Mode::kHTML);
    return checkEnd(name, compiler.Compile(name, internal::Context{}));
  }

  // The compiled entry for name from the start of a document, for a frozen cache.
  Result<const internal::Compiled*> lookup(std::string_view name) const {
    auto it = compiled.find(std::make_pair(std::string(name), internal::Context{}));
    if (it == compiled.end()) return std::unexpected(internal::NoTemplate(name));
    return it->second.get();
  }

  // r, unless a whole page would end outside HTML text.
  Result<const internal::Compiled*> checkEnd(std::string_view name,
                                             Result<const internal::Compiled*> r) const {
    if (!r) return r;
    const internal::Compiled* c = *r;
    if (opts.mode == Mode::kHTML && c->end != internal::Context{})
      return std::unexpected(Error("template: " + std::string(name) + ": ends inside " +
                                   internal::Describe(c->end) + ", not in HTML text"));
    return c;
  }

  // Freezes the cache when every template has its entry from the start of a document: the
  // trees cannot change once the set has rendered, so no later render compiles anything, and
  // a name without an entry is one the set does not have.
  void freezeIfComplete() const {
    std::lock_guard lock(mu);
    if (!executed.load()) return;  // nothing compiled yet: Parse may still add templates
    for (const auto& [name, tree] : trees) {
      if (!compiled.contains(std::make_pair(name, internal::Context{}))) return;
    }
    frozen.store(true, std::memory_order_release);
  }
};

Set::Set(Options opts, FuncMap funcs) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  impl_->funcs = std::move(funcs);
}

Set::~Set() = default;

const Options& Set::options() const { return impl_->opts; }

Status Set::AddFuncs(FuncMap funcs) {
  if (impl_->executed.load())
    return Fail("template: cannot add functions after the set has rendered");
  for (FuncMap::value_type& entry : funcs) impl_->funcs[entry.first] = std::move(entry.second);
  return {};
}

Status Set::Parse(std::string_view name, std::string_view text) {
  if (impl_->executed.load()) return Fail("template: cannot parse after the set has rendered");
  Result<std::vector<internal::Tree>> parsed = internal::Parse(name, text, impl_->funcs);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::vector<internal::Tree> trees = std::move(*parsed);
  for (internal::Tree& t : trees) {
    auto it = impl_->trees.find(t.name);
    if (it != impl_->trees.end() && internal::IsEmptyTree(t.root)) continue;
    auto tree = std::make_shared<const internal::Tree>(std::move(t));
    impl_->trees.insert_or_assign(tree->name, std::move(tree));
  }
  return {};
}

bool Set::Has(std::string_view name) const { return impl_->trees.contains(name); }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, tree] : impl_->trees) out.push_back(name);
  return out;
}

Status Set::Prepare(const std::vector<std::string>& names) const {
  std::vector<std::string> all = names.empty() ? Names() : names;
  for (const std::string& n : all) {
    QF_ASSIGN_OR_RETURN(const internal::Compiled* c, impl_->entry(n));
    (void)c;
  }
  impl_->freezeIfComplete();
  return {};
}

Result<std::string> Set::Execute(std::string_view name, const Value& data) const {
  QF_ASSIGN_OR_RETURN(const internal::Compiled* c, impl_->entry(name));
  std::string out;
  internal::ExecOptions eo{.html = impl_->opts.mode == Mode::kHTML,
                           .missing_key_error = impl_->opts.missing_key_error,
                           .max_output = impl_->opts.max_output,
                           .max_steps = impl_->opts.max_steps};
  QF_TRY(internal::Execute(*c, data, eo, out));
  return out;
}

}  // namespace quillfern::tmpl
