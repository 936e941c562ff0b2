#pragma once

// The scopes a verified caller may carry, and what each allows.

#include <set>
#include <string>
#include <string_view>

namespace tovik::auth {

// Held by every authenticated caller: query, get and graph tools.
inline constexpr std::string_view SCOPE_READ = "tovik.read";
// Mutating tools; admin credentials carry both scopes.
inline constexpr std::string_view SCOPE_ADMIN = "tovik.admin";

using ScopeSet = std::set<std::string>;

struct AccessToken;

// The token's scopes as a set; empty when it has none.
ScopeSet scopes_from_access_token(const AccessToken& access);

}  // namespace tovik::auth
