// The four roles of accounts, tokens, directory group rules and routes, in rising rank.
#pragma once

#include <array>
#include <string_view>

namespace quillfern::auth {

inline constexpr std::string_view kViewer = "viewer";
inline constexpr std::string_view kOperator = "operator";
inline constexpr std::string_view kEditor = "editor";
inline constexpr std::string_view kAdmin = "admin";

// The four role names in rising rank.
const std::array<std::string_view, 4>& Roles();

// 1 for "viewer" up to 4 for "admin"; any other text (the empty text too) ranks 0. Names compare
// exactly, so "Admin" ranks 0.
int RoleRank(std::string_view role);

// Whether role is one of the four.
bool ValidRole(std::string_view role);

// Whether a caller holding `have` passes a route that needs `need`: false when either is empty,
// else whether have ranks at least need.
bool Allows(std::string_view have, std::string_view need);

// The lower of two roles by rank (a when they rank the same).
std::string_view LowerRole(std::string_view a, std::string_view b);

}  // namespace quillfern::auth
