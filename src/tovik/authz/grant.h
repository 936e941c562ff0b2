#pragma once
// The grant map's model: grant rows, a caller's resolved permissions, and the
// union rule that turns the rows matching one caller into one value. Deny by
// default; rows only ever widen access. Everything here is pure.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/auth/effective.h"

namespace tovik::authz {

inline constexpr std::string_view READ = "read";
inline constexpr std::string_view ADMIN = "admin";
using auth::WILDCARD;
// The grant kinds, in this order; the table keeps only rows of these kinds.
inline constexpr std::string_view KINDS[] = {"group", "user", "apikey"};

bool is_kind(std::string_view kind);

// One grant row: an identity of one kind and what it may reach. The key of an
// "apikey" row is hash_key of the key, never the key itself.
struct Grant {
  std::string kind;
  std::string key;
  std::set<std::string> projects;  // may hold "*"; empty grants no project
  std::string scope;               // only exactly "admin" is administrative
  std::set<std::string> zones;     // "*" for all
  bool enabled = true;

  bool operator==(const Grant&) const = default;
  auto operator<=>(const Grant&) const = default;
};

// A caller's resolved permissions. {"*"} means all; no projects means denied.
using auth::Effective;

// The denied value.
inline const Effective EMPTY{};

// SHA-256 hex (64 lower-case digits) of the key's bytes: the only form in
// which the grant map holds an API key.
std::string hash_key(std::string_view key);

// How a row's key is shown (the page, log lines): its first 12 characters, and "…" when it is
// longer, so a key hash is never written whole.
std::string short_key(std::string_view key);

// The union of the grants that matched one caller; EMPTY when there are none.
// Ignores `enabled`: the caller passes enabled rows only.
Effective union_of(const std::vector<Grant>& grants);

// "write" for an administrator, else "read".
std::string access_level(const Effective& eff);

// The existing projects `eff` reaches, ascending, each with access_level(eff).
// Duplicates in `all_projects` are kept.
std::vector<std::pair<std::string, std::string>> available_projects(const Effective& eff,
                                                                    const std::vector<std::string>& all_projects);

namespace detail {
// A comma list as a set: pieces trimmed, empty pieces dropped. Only ',' separates.
std::set<std::string> csv(std::string_view value);
}  // namespace detail

}  // namespace tovik::authz
