// The role rank table.
#include "internal/server/auth/roles.h"

namespace quillfern::auth {

const std::array<std::string_view, 4>& Roles() {
  // The order is the ranking: RoleRank derives a role's rank from its position here.
  static constexpr std::array<std::string_view, 4> kRoles = {kViewer, kOperator, kEditor, kAdmin};
  return kRoles;
}

int RoleRank(std::string_view role) {
  const auto& roles = Roles();
  for (size_t i = 0; i < roles.size(); ++i) {
    // Ranks start at 1 so that 0 is left for unknown names.
    if (roles[i] == role) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool ValidRole(std::string_view role) { return RoleRank(role) > 0; }

bool Allows(std::string_view have, std::string_view need) {
  if (have.empty() || need.empty()) return false;
  return RoleRank(have) >= RoleRank(need);
}

std::string_view LowerRole(std::string_view a, std::string_view b) {
  // An unknown or empty role ranks 0 and so counts as the lower one.
  return RoleRank(b) < RoleRank(a) ? b : a;
}

}  // namespace quillfern::auth
