/*
 * Turns environment variables into one AuthzConfig, bringing the time to live into range and
 * reading blank connection settings as absent.
 */
#include "tovik/authz/config.h"

#include <algorithm>

#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::authz {
namespace {

std::optional<std::string> trimmed_or_none(const char* name) {
  const auto value = util::env::get(name);
  if (!value) return std::nullopt;
  const auto trimmed = util::text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

AuthzConfig AuthzConfig::from_env() {
  AuthzConfig cfg;
  // An unset variable is parsed as "60", and text that is no integer falls back to the same 60.
  // Clamping happens in long long, before the cast to int: 3 becomes 5, and 2000000000 becomes
  // 1073741824.
  const auto ttl = util::text::parse_int(util::env::get("TOVIK_AUTHZ_TTL").value_or("60"));
  const long long seconds = ttl.value_or(DEFAULT_TTL_SECONDS);
  cfg.ttl_seconds = static_cast<int>(std::clamp<long long>(seconds, MIN_TTL_SECONDS, 1LL << 30));
  cfg.enabled = util::text::is_truthy(util::env::get("TOVIK_AUTHZ_ENABLED").value_or(""));
  if (const auto table = util::env::get("TOVIK_AUTHZ_TABLE")) cfg.table_name = std::string(util::text::strip(*table));
  cfg.account_url = trimmed_or_none("TOVIK_AUTHZ_ACCOUNT_URL");
  cfg.connection_string = trimmed_or_none("TOVIK_AUTHZ_CONNECTION_STRING");
  return cfg;
}

}  // namespace tovik::authz
