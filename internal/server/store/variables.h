// Dashboard variables: the fixed set of resolvers that list the values a variable can take, and
// the substitution of variable references ("$name", "${name}") in a panel target.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/store/store.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::store {

// One value that a variable can take. JSON: "value", and "label" when it is not empty.
struct VariableOption {
  std::string value{};
  std::string label{};  // display text; the resolvers never set it

  bool operator==(const VariableOption&) const = default;
};
void WriteJSON(json::Writer& w, const VariableOption& o);

// The resolver names, sorted: hosts, interfaces, metrics, mounts, tags.
std::span<const std::string_view> VariableResolvers();

// The variable resolvers. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it. Every argument is bound, never part of the SQL text.
class Variables {
 public:
  explicit Variables(Store& s) : s_(s) {}

  // The options of one resolver (named exactly; arg trimmed, may be empty):
  //   "hosts"       hostnames of monitored hosts of every kind, by name without regard to case;
  //                 with arg, only hosts carrying that tag (compared as LIKE compares, blanks
  //                 ignored on both sides)
  //   "tags"        every distinct trimmed tag of any host, bytewise; arg ignored
  //   "mounts"      distinct non-empty subkeys of "fs.used_pct" series, bytewise
  //   "interfaces"  the same of "net.rx_bps"
  //   "metrics"     distinct metric names of every series, bytewise
  // The last three with arg take only the series of the host of exactly that name (none when
  // no host has it). No match gives an empty list. Errors: "unknown resolver %q (known: ...)",
  // "resolve tags: <cause>", "resolve variable: <cause>".
  Result<std::vector<VariableOption>> ResolveVariable(std::string_view resolver,
                                                      std::string_view arg);

 private:
  Store& s_;
};

// text with every "$name", "${name}" (or half-braced "${name", "$name}") whose name vars holds
// replaced by its value as it stands; references without a value stay as they are. A name is a
// letter or "_" followed by letters, digits and "_". Values are not searched again.
std::string substituteString(std::string_view text, const std::map<std::string, std::string>& vars);

// A copy of spec with the references in metric, subkey and host replaced from vars; the other
// fields are copied unchanged.
model::QuerySpec Substitute(const std::map<std::string, std::string>& vars,
                            const model::QuerySpec& spec);

}  // namespace quillfern::store
