/*
 * Creates API keys, writes their grants to a store and seeds grants from the environment at
 * start-up. Seeding opens a store, splits the key lists and passes each key through a lookup by
 * hash, writing a grant only where no row exists. Raw keys are hashed before they reach the store,
 * and log lines carry counts or error texts. Repeating the seeding with the same keys therefore
 * leaves existing rows alone.
 */
#include "tovik/authz/service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/table_store.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::authz {
namespace {

util::log::Logger& service_logger() { return util::log::get_logger("tovik.authz_service"); }

// The 32 bytes of a key encode to 44 characters ending in one "=", which leaves 43. Replacing "+"
// and "/" lets the text stand in URLs unescaped.
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = util::base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

std::string new_key() {
  unsigned char bytes[32];
  // Any result but 1 means the buffer may not hold random bytes, so no key is built from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source gave no bytes");
  return std::string(KEY_PREFIX) + base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::shared_ptr<GrantStore> open_store(const azure::ClientOptions& calls) {
  const AuthzConfig cfg = AuthzConfig::from_env();
  if (!cfg.has_backend()) return nullptr;
  try {
    return std::make_shared<TableAuthzStore>(cfg, calls);
  } catch (const std::exception& e) {
    service_logger().warning("authz store unavailable: %s", std::string(e.what()));
    return nullptr;
  }
}

std::string register_key(const GrantStore& store, std::string_view raw_key, const std::string& projects,
                         const std::string& scope, const std::string& zones, const std::string& label,
                         const std::string& by) {
  std::string hash = hash_key(raw_key);
  store.put("apikey", hash,
            GrantRow{.projects = projects, .scope = scope, .zones = zones, .enabled = true, .updated_by = by, .note = label});
  return hash;
}

bool seed_key_if_absent(const GrantStore& store, std::string_view raw_key, const std::string& projects,
                        const std::string& scope, const std::string& label) {
  // A row that exists in any state counts, so a key that was disabled in the table is not enabled
  // again by the next seeding. A lookup that throws leaves before anything is written.
  if (store.get("apikey", hash_key(raw_key))) return false;
  register_key(store, raw_key, projects, scope, "*", label, "bootstrap");
  return true;
}

std::vector<Grant> rows_naming(const GrantStore& store, const std::vector<std::string>& slugs) {
  std::vector<Grant> rows;
  for (Grant& grant : store.load_all()) {
    // Slugs are matched whole: a row for "alpha-2" does not match "alpha", and a row holding just
    // "*" matches neither.
    const bool names = std::any_of(slugs.begin(), slugs.end(),
                                   [&](const std::string& slug) { return grant.projects.contains(slug); });
    if (names) rows.push_back(std::move(grant));
  }
  return rows;
}

std::vector<std::string> parse_keys(std::string_view value) {
  return util::text::split_list(value, {.whitespace_separates = true});
}

std::map<std::string, int> autoseed_from_env(const azure::ClientOptions& calls) {
  return autoseed_from_env([&calls] { return open_store(calls); });
}

std::map<std::string, int> autoseed_from_env(const std::function<std::shared_ptr<GrantStore>()>& opener) {
  std::map<std::string, int> counts{{"admin", 0}, {"user", 0}};
  // Tested before the opener runs, so with the switch off no store is built and both counts stay
  // 0.
  if (!util::text::is_truthy(util::env::get("TOVIK_AUTHZ_AUTOSEED").value_or(""))) return counts;
  const auto store = opener();
  if (!store) {
    service_logger().info("authz autoseed skipped: no Table backend configured.");
    return counts;
  }
  // Unset and blank both end up as "*". Other text is passed on as one comma list and stored with
  // every user key.
  std::string user_projects(util::text::strip(util::env::get("TOVIK_AUTOSEED_USER_PROJECTS").value_or("*")));
  if (user_projects.empty()) user_projects = WILDCARD;
  // Admin keys go first: a key in both lists gets its admin row here, and the user pass below then
  // finds that row and skips it. A key repeated within one list is likewise written and counted
  // once.
  for (const auto& key : parse_keys(util::env::get("TOVIK_ADMIN_API_KEYS").value_or(""))) {
    if (seed_key_if_absent(*store, key, "*", std::string(ADMIN), "bootstrap-admin")) ++counts["admin"];
  }
  for (const auto& key : parse_keys(util::env::get("TOVIK_API_KEYS").value_or(""))) {
    if (seed_key_if_absent(*store, key, user_projects, std::string(READ), "bootstrap-user")) ++counts["user"];
  }
  if (counts["admin"] > 0 || counts["user"] > 0) {
    service_logger().info("authz autoseed: seeded %d admin + %d user grant(s).", counts["admin"], counts["user"]);
  }
  return counts;
}

}  // namespace tovik::authz
