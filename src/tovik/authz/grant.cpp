/*
 * Merges the grant rows that matched one caller into a single permission value and answers
 * questions about that value. Rows are folded together first, then wildcards are collapsed, and
 * the access level and project list are read from the result. No function here keeps state.
 */
#include "tovik/authz/grant.h"

#include <algorithm>

#include "tovik/util/hash.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::authz {

bool is_kind(std::string_view kind) { return std::find(std::begin(KINDS), std::end(KINDS), kind) != std::end(KINDS); }

std::string hash_key(std::string_view key) { return util::hash::sha256_hex(key); }

std::string short_key(std::string_view key) { return util::text::shortened(key, 12); }

Effective union_of(const std::vector<Grant>& grants) {
  // Must come before the zone rule below, which would otherwise give a caller without grants the
  // zones {"*"} instead of the denied value.
  if (grants.empty()) return EMPTY;
  Effective eff;
  for (const auto& grant : grants) {
    eff.projects.insert(grant.projects.begin(), grant.projects.end());
    eff.zones.insert(grant.zones.begin(), grant.zones.end());
    eff.admin = eff.admin || grant.scope == ADMIN;
  }
  const std::string all(WILDCARD);
  if (eff.projects.count(all)) eff.projects = {all};
  // Judged on the merged set, not row by row: a row without zones beside one with "eu" gives
  // {"eu"}, and only when no row names a zone does the caller get {"*"}. Projects have no such
  // default, so an empty set stays denied.
  if (eff.zones.empty() || eff.zones.count(all)) eff.zones = {all};
  return eff;
}

std::string access_level(const Effective& eff) { return eff.admin ? "write" : "read"; }

std::vector<std::pair<std::string, std::string>> available_projects(const Effective& eff,
                                                                    const std::vector<std::string>& all_projects) {
  const std::string level = access_level(eff);
  const bool everything = eff.projects.count(std::string(WILDCARD)) > 0;
  std::vector<std::string> taken;
  for (const auto& slug : all_projects) {
    if (everything || eff.projects.count(slug)) taken.push_back(slug);
  }
  std::sort(taken.begin(), taken.end());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(taken.size());
  for (auto& slug : taken) out.emplace_back(std::move(slug), level);
  return out;
}

namespace detail {

std::set<std::string> csv(std::string_view value) {
  std::vector<std::string> items = util::text::split_list(value);
  return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
}

}  // namespace detail
}  // namespace tovik::authz
