// The variable resolvers over the host and series tables, and the substitution of variable
// references in panel targets.
#include "internal/server/store/variables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/text/text.h"
#include "internal/server/store/availability.h"

namespace quillfern::store {
namespace {

// The rows of a one-column query as options; the arguments are bound.
template <class... A>
Result<std::vector<VariableOption>> optionRows(Store& s, std::string_view sql, const A&... args) {
  // The lease stays in scope until the rows have been copied into out, so the connection is not
  // handed back while the query is still running on it.
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s.Reader(), "resolve variable");
  std::vector<VariableOption> out;
  QF_TRY(
      conn->Query(
          sql, [&](const sqlite::Stmt& st) { out.push_back({.value = st.Text(0), .label = {}}); },
          args...),
      "resolve variable");
  return out;
}

// "$", an optional "{", a name, an optional "}"; the braces need not pair.
const RE2& referencePattern() {
  // Compiled on the first call and never deleted, so later calls share one object and no
  // destructor runs on it at program exit.
  static const RE2* re = new RE2(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?)");
  return *re;
}

}  // namespace

void WriteJSON(json::Writer& w, const VariableOption& o) {
  w.BeginObject();
  w.Key("value").String(o.value);
  w.NonEmptyMember("label", o.label);
  w.EndObject();
}

std::span<const std::string_view> VariableResolvers() { return model::kVariableResolvers; }

Result<std::vector<VariableOption>> Variables::ResolveVariable(std::string_view resolver,
                                                               std::string_view arg) {
  // Trimmed before the branches look at it, so an argument of blanks alone counts as no argument.
  arg = text::TrimSpace(arg);
  if (resolver == "tags") {
    QF_ASSIGN_OR_RETURN(std::vector<std::string> tags, Availability(s_).HostTags(), "resolve tags");
    std::vector<VariableOption> out;
    out.reserve(tags.size());
    for (std::string& t : tags) out.push_back({.value = std::move(t), .label = {}});
    return out;
  }
  if (resolver == "hosts") {
    if (arg.empty()) {
      return optionRows(s_,
                        "SELECT hostname FROM host WHERE monitoring_enabled = 1 "
                        "ORDER BY hostname COLLATE NOCASE");
    }
    // REPLACE strips blanks from the tags column, so the argument must lose its inner blanks too:
    // "W EB" becomes "WEB", which LIKE matches to "web".
    std::string tag(arg);
    std::erase(tag, ' ');
    // The commas added on both sides make the match cover whole tags. The column "prod, web"
    // becomes ",prod,web,", which contains ",web,", while ",webserver," does not. "%" and "_" in
    // the argument keep their LIKE meaning.
    return optionRows(s_,
                      "SELECT hostname FROM host WHERE monitoring_enabled = 1 "
                      "AND ',' || REPLACE(tags, ' ', '') || ',' LIKE ? "
                      "ORDER BY hostname COLLATE NOCASE",
                      "%," + tag + ",%");
  }
  if (resolver == "mounts" || resolver == "interfaces") {
    // The two resolvers differ only in the metric, which is bound as the first parameter of either
    // query.
    const std::string_view metric = resolver == "mounts" ? "fs.used_pct" : "net.rx_bps";
    if (arg.empty()) {
      return optionRows(s_,
                        "SELECT DISTINCT subkey FROM series WHERE metric = ? AND subkey != '' "
                        "ORDER BY subkey",
                        metric);
    }
    // The host name is compared exactly. For an unknown host the subquery yields NULL, the
    // comparison is never true, and the result is an empty list instead of an error.
    return optionRows(s_,
                      "SELECT DISTINCT subkey FROM series WHERE metric = ? AND subkey != '' "
                      "AND host_id = (SELECT id FROM host WHERE hostname = ?) ORDER BY subkey",
                      metric, arg);
  }
  if (resolver == "metrics") {
    if (arg.empty()) return optionRows(s_, "SELECT DISTINCT metric FROM series ORDER BY metric");
    return optionRows(s_,
                      "SELECT DISTINCT metric FROM series "
                      "WHERE host_id = (SELECT id FROM host WHERE hostname = ?) ORDER BY metric",
                      arg);
  }
  return Fail(fmt::format("unknown resolver {} (known: {})", Quote(resolver),
                          fmt::join(VariableResolvers(), ", ")));
}

std::string substituteString(std::string_view text,
                             const std::map<std::string, std::string>& vars) {
  // Without a "$" nothing can match, so the regular expression is not run.
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece m[2];
  // Matching runs on the whole text from offset pos, so m[0] and m[1] point into text and the
  // subtraction below gives an absolute offset. A match takes at least two characters, so pos
  // advances on each turn.
  while (pos < text.size() &&
         referencePattern().Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    // The pattern takes the longest name it can, so "$hostname" looks up "hostname" and never
    // "host".
    auto it = vars.find(std::string(m[1].data(), m[1].size()));
    if (it != vars.end()) {
      out += it->second;
    } else {
      out.append(m[0].data(), m[0].size());
    }
    // pos counts in the input, not in out, which is why a "$" inside an inserted value is not
    // expanded. For "fs.$kind" the match starts at 3 and pos becomes 8, the end.
    pos = start + m[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

model::QuerySpec Substitute(const std::map<std::string, std::string>& vars,
                            const model::QuerySpec& spec) {
  model::QuerySpec out = spec;
  out.metric = substituteString(spec.metric, vars);
  out.subkey = substituteString(spec.subkey, vars);
  out.host = substituteString(spec.host, vars);
  return out;
}

}  // namespace quillfern::store
