// The directory sign-in settings in directory_config (one row, id 1, its bind password sealed)
// and the group-to-role rules in group_role. Their checks and presets belong to the sign-in
// package, which validates before it saves.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/directory.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The directory settings operations. A view over the Store: cheap to make, as thread-safe as
// the Store, which must outlive it.
class Directory {
 public:
  explicit Directory(Store& s) : s_(s) {}

  // Reads the stored configuration into c, field by field; before the first save there is no
  // row and c stays as given. The bind password is opened with the secret box (left empty
  // without one). On failure what could be read stays in c. Errors: "read directory config:
  // <cause>", "the bind password was encrypted with a different key; re-enter it"
  // (secret::kWrongKey).
  Status LoadDirectory(model::DirectoryConfig& c);
  // Stores every configuration column of row 1 as given; the last test's columns stay.
  // keep_bind_password keeps the stored (sealed) password; otherwise a non-empty one is sealed
  // first. Errors: "this server has no secret key loaded, so a bind password cannot be stored",
  // "save directory config: <cause>".
  Status SaveDirectory(const model::DirectoryConfig& c, bool keep_bind_password);
  // Stamps the last test from the settings page with its first failed step ("" when all
  // passed); nothing happens before the first save.
  Status RecordDirectoryTest(std::string_view first_failure);
  // Every rule by ord, then id. Error: "group rules: <cause>".
  Result<std::vector<model::GroupRule>> GroupRules();
  // Replaces all rules in one transaction, patterns trimmed, provider "ldap", ord their position
  // from 0. Error: "save rule <n>: <cause>" (position from 1), and nothing changes.
  Status SaveGroupRules(const std::vector<model::GroupRule>& rules);

 private:
  Store& s_;
};

}  // namespace quillfern::store
