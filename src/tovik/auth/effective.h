#pragma once
// A caller's resolved permissions: what the grant map gives a caller, as the authentication layer
// carries it with the caller. The grant map (authz) builds values of it; nothing here knows how.

#include <set>
#include <string>
#include <string_view>

namespace tovik::auth {

// A project or zone entry that reaches every project, or every zone.
inline constexpr std::string_view WILDCARD = "*";

// The projects ({"*"} reaches every one), the zones and whether the caller administers them.
// No projects means denied: the all-empty value denies everything.
struct Effective {
  std::set<std::string> projects{};
  std::set<std::string> zones{};
  bool admin = false;

  bool is_empty() const { return projects.empty(); }
  bool allows_project(std::string_view project) const;
  bool allows_zone(std::string_view zone) const;

  bool operator==(const Effective&) const = default;
  auto operator<=>(const Effective&) const = default;
};

}  // namespace tovik::auth
