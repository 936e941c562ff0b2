#pragma once

// What may be done at run time with each environment variable the memory
// server can show or change. CATEGORY is the single source of truth: a key
// outside it can be neither shown nor changed, and nothing is editable by
// default. validate_value checks a candidate before it is written.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/util/credentials.h"

namespace tovik::config {

enum class ConfigCategory {
  EDITABLE_NOW,           // "editable_now": changeable from chat, effective at once
  EDITABLE_WITH_RESTART,  // "editable_with_restart": effective after a server restart
  READONLY,               // "readonly": scope and security settings, never changed from chat
  HIDDEN                  // "hidden": tokens, never changed and never shown
};

// "editable_now", "editable_with_restart", "readonly", "hidden".
std::string_view to_string(ConfigCategory category);

// A key that is not in CATEGORY.
class UnknownConfigKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A key whose category forbids the change, or a value its check refuses.
class InvalidConfigValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using CategoryEntry = std::pair<std::string_view, ConfigCategory>;

// The variables that may be shown, and their categories, in table order.
inline constexpr std::array<CategoryEntry, 41> SHOWN_CATEGORY = {{
    {"TOVIK_GHMODELS_MODEL", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_GHMODELS_REASONING_EFFORT", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_GHMODELS_MAX_COMPLETION_TOKENS", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_GHMODELS_TIMEOUT_SECONDS", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_FAMILY_GPT", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_FAMILY_CLAUDE", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_FAMILY_SONNET", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_FAMILY_OPUS", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_TOP_K", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_COPILOT_TIMEOUT", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_AUDIT_FILE_BUDGET", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_WRAP_UNTRUSTED", ConfigCategory::EDITABLE_NOW},
    {"TOVIK_CHUNK_SIZE", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_CHUNK_OVERLAP", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_STORE", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_PIPELINE", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_EMBED_MODEL", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_RERANK_ENABLED", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_RERANK_MODEL", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_RERANK_FETCH_K", ConfigCategory::EDITABLE_WITH_RESTART},
    {"TOVIK_PROJECT", ConfigCategory::READONLY},
    {"TOVIK_ENVIRONMENT", ConfigCategory::READONLY},
    {"TOVIK_AUTH_MODE", ConfigCategory::READONLY},
    {"TOVIK_ALLOW_ANONYMOUS", ConfigCategory::READONLY},
    {"TOVIK_WRITE_BACK", ConfigCategory::READONLY},
    {"TOVIK_OIDC_ISSUER", ConfigCategory::READONLY},
    {"TOVIK_OIDC_AUDIENCE", ConfigCategory::READONLY},
    {"TOVIK_OIDC_JWKS_URL", ConfigCategory::READONLY},
    {"TOVIK_OIDC_ROLE_CLAIM", ConfigCategory::READONLY},
    {"TOVIK_OIDC_ADMIN_ROLE", ConfigCategory::READONLY},
    {"TOVIK_PERSIST_DIR", ConfigCategory::READONLY},
    {"TOVIK_CODE_ROOT", ConfigCategory::READONLY},
    {"TOVIK_SPECS_COLLECTION", ConfigCategory::READONLY},
    {"TOVIK_BUGS_COLLECTION", ConfigCategory::READONLY},
    {"TOVIK_SPECS_SOURCE_DIR", ConfigCategory::READONLY},
    {"TOVIK_BUGS_SOURCE_DIR", ConfigCategory::READONLY},
    {"TOVIK_GHMODELS_ENDPOINT", ConfigCategory::READONLY},
    {"TOVIK_GHMODELS_CATALOG_ENDPOINT", ConfigCategory::READONLY},
    {"TOVIK_COPILOT_BIN", ConfigCategory::READONLY},
    {"TOVIK_COPILOT_ARGS", ConfigCategory::READONLY},
    {"TOVIK_COPILOT_STDIN", ConfigCategory::READONLY},
}};

// Every known variable and its category, in table order: the shown ones, then the server's
// credentials, all hidden.
inline constexpr auto CATEGORY = [] {
  std::array<CategoryEntry, SHOWN_CATEGORY.size() + util::credentials::SERVER_CREDENTIAL_VARIABLES.size()> all{};
  std::size_t next = 0;
  for (const CategoryEntry& shown : SHOWN_CATEGORY) all[next++] = shown;
  for (const util::credentials::CredentialVariable& credential : util::credentials::SERVER_CREDENTIAL_VARIABLES) {
    all[next++] = {credential.name, ConfigCategory::HIDDEN};
  }
  return all;
}();

// The category of `key` (case-sensitive); UnknownConfigKeyError when unlisted.
ConfigCategory classify(std::string_view key);

// Whether `key` is in CATEGORY.
bool is_known(std::string_view key);

// Each category (all four, in member order) with its keys sorted by code point.
std::map<ConfigCategory, std::vector<std::string>> all_keys_by_category();

// Checks `value` as the new value of `key`; returns normally when it may be
// written. A settings field's value is checked by building a whole settings
// record with it as an explicit value (environment and the working
// directory's ".env" included). Writes, caches and applies nothing.
void validate_value(std::string_view key, std::string_view value);
// validate_value for a value of any JSON kind, as the server's tools receive it:
// anything but a string is refused with "Value must be a string.".
void validate_json_value(std::string_view key, const nlohmann::json& value);

}  // namespace tovik::config
