#pragma once

#include <set>
#include <string>

namespace tovik::auth {

// A caller's resolved permissions from the grant map: the projects ("*" reaches every one), the
// zones and whether the caller administers them. The all-empty value denies everything.
struct Effective {
  std::set<std::string> projects{};
  std::set<std::string> zones{};
  bool admin = false;

  bool operator==(const Effective&) const = default;
};

}  // namespace tovik::auth
