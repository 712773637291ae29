// The rules of directory sign-in: the configuration's two presets and its checks, the checks and
// the matching of the group-to-role rules, and the record of a stepwise directory test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/directory.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::auth {

// Directory sign-in is switched off (or was never set up).
inline constexpr Sentinel kNoDirectory{"no directory is configured"};
// Marks the mapping's refusal of a user whom no group rule matches while a match is required;
// the error's text names the user and the groups read.
inline constexpr Sentinel kNoGroupMatch{"no group rule matched"};

// The configuration and rule records live with the other records; this package checks them.
using model::DirectoryConfig;
using model::GroupRule;

// The preset of a name: "openldap" gives the OpenLDAP preset, any other name the Active Directory
// one ("ad"). Fields a preset does not set are empty, false or 0.
DirectoryConfig Preset(std::string_view name);

struct PresetOption {
  std::string_view name;
  std::string_view label;
};
// ("ad", "Active Directory"), ("openldap", "OpenLDAP / generic").
const std::vector<PresetOption>& PresetOptions();

// The first failing check of an enabled configuration ("a directory needs a host", "port must be
// between 1 and 65535, got %d", "TLS must be none, starttls or ldaps", "a directory needs a base
// DN to search under", "the user filter needs %s where the username goes", "a bind password was
// given with no bind DN", "unknown default role %q", "that CA certificate is not readable PEM").
// A configuration that is not enabled always passes.
Status ValidateDirectory(const DirectoryConfig& c);

// The certificates of a PEM text, written again as PEM (other blocks dropped). Fails with "that CA
// certificate is not readable PEM" when the text yields none.
Result<std::string> CACertificatesPEM(std::string_view pem);

// "a group rule needs a pattern", "unknown role %q".
Status ValidateGroupRule(const GroupRule& r);

// Whether pattern (trimmed) matches group, both in Unicode lower case: "" matches nothing, "*"
// everything, "*x*" a group containing x, "*x" one ending in x, "x*" one beginning with x, and
// anything else only the equal group.
bool MatchGroup(std::string_view pattern, std::string_view group);

// The role a mapping gave, and the rule that decided it (nullopt: the default role applied).
struct RoleChoice {
  std::string role;
  std::optional<GroupRule> rule;
};

// The stored rules with the configuration's default role and group requirement.
struct MappingPolicy {
  std::vector<GroupRule> rules;
  std::string default_role;  // empty: "viewer"
  bool require_group = false;

  // The first rule by ord (ties in the given order) whose pattern matches any of the groups
  // decides; without one, the default role, or with require_group an error marked kNoGroupMatch:
  // "%s is in %d group(s), none matching a rule: %s" (username, count, groups joined with ", "),
  // or "%s is in no groups that this directory returned, and every user must match a group
  // rule" when there are none.
  Result<RoleChoice> Resolve(std::string_view username,
                             const std::vector<std::string>& groups) const;
};

// The configuration and the mapping policy as one read of the stored settings gives them.
struct DirectorySnapshot {
  DirectoryConfig config;
  MappingPolicy policy;
};

// One recorded step of a directory test.
struct ProbeStep {
  std::string name;
  bool ok = false;
  std::string detail;
  std::string error;  // the failure's message; empty when the step passed
};

// What a directory test found, step by step.
struct ProbeResult {
  bool ok = false;  // every step passed
  std::vector<ProbeStep> steps;
  std::string dn;
  std::string display_name;
  std::string email;
  std::vector<std::string> groups;
  std::string role;
  std::string matched_rule;         // how the role was chosen
  std::optional<Error> role_error;  // the mapping's refusal; never serialised

  // Appends a step that passed when err is nullopt (else failed with err's text); returns
  // whether it passed.
  bool step(std::string_view name, const std::optional<Error>& err, std::string_view detail);
  // The first failed step, or nullptr.
  const ProbeStep* FirstFailure() const;
};

// {"ok","steps":[{"name","ok","detail","error"}],"dn","display_name","email","groups","role",
//  "matched_rule"}; a step's detail and error, and the last six keys, are left out when empty.
void WriteJSON(json::Writer& w, const ProbeResult& r);

// Unicode lower case of UTF-8 text (bytes that are not UTF-8 stay as they are).
std::string LowerText(std::string_view s);

}  // namespace quillfern::auth
