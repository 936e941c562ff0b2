/*
 * Sorts configuration keys into categories and checks proposed values without storing them.
 * Lookups scan the CATEGORY table. validate_value first lets check_key refuse unknown, hidden and
 * read-only keys, then tries the value on a settings object or, for keys without a settings field,
 * on an integer check. A value is accepted when the call returns; a refusal is an exception.
 */
#include "tovik/config/runtime_config.h"

#include "tovik/config/settings.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace tovik::config {
namespace text = util::text;

namespace {

// Returns nullopt for an unknown key instead of throwing, so that is_known can answer false while
// classify and check_key throw with their own messages.
std::optional<ConfigCategory> find_category(std::string_view key) {
  for (const auto& [name, category] : CATEGORY) {
    if (name == key) return category;
  }
  return std::nullopt;
}

// The settings field a TOVIK_ variable names, or nullopt.
std::optional<std::string> env_var_to_field_name(std::string_view key) {
  // The result is only the lower-cased rest of the name, so TOVIK_COPILOT_TIMEOUT gives
  // "copilot_timeout" whether or not such a field exists; has_field has to confirm it.
  if (!key.starts_with(SETTINGS_ENV_PREFIX)) return std::nullopt;
  return text::ascii_lower(key.substr(SETTINGS_ENV_PREFIX.size()));
}

// An integer of at least `lowest`, which a number too large for 64 bits is said to be out of range of.
long long parse_int(std::string_view key, std::string_view value, long long lowest) {
  const std::optional<long long> number = text::parse_int(value);
  // A failed parse can mean text that is no number or a number too large to hold; this test tells
  // them apart, so that a long row of digits is not called a non-integer.
  if (!number && text::is_whole_number_text(value)) {
    throw InvalidConfigValueError(std::string(key) + " is out of range: it must be an integer " +
                                  text::integer_range_from(lowest) + " (got " + std::string(text::strip(value)) +
                                  ").");
  }
  if (!number) throw InvalidConfigValueError(std::string(key) + " must be an integer.");
  // The lowest value serves only the message above; a number below it is returned, and the caller
  // has to compare.
  return *number;
}

void validate_int_at_least(std::string_view key, std::string_view value, long long minimum) {
  const long long number = parse_int(key, value, minimum);
  // The minimum itself passes: with 500, the value 499 is refused and 500 accepted.
  if (number < minimum) {
    throw InvalidConfigValueError(std::string(key) + " must be at least " + std::to_string(minimum) + " (got " +
                                  std::to_string(number) + ").");
  }
}

void validate_positive_int(std::string_view key, std::string_view value) {
  const long long number = parse_int(key, value, 1);
  if (number <= 0) {
    throw InvalidConfigValueError(std::string(key) + " must be > 0 (got " + std::to_string(number) + ").");
  }
}

// The checks that come before the value is looked at.
void check_key(std::string_view key) {
  // The value is not passed in, so a refusal for a token key cannot repeat the token.
  const std::optional<ConfigCategory> category = find_category(key);
  if (!category) throw UnknownConfigKeyError("Unknown key " + text::py_repr(key) + ".");
  if (*category == ConfigCategory::HIDDEN) {
    throw InvalidConfigValueError("Token keys (" + std::string(key) +
                                  ") cannot be set via MCP. Export them in your shell environment instead.");
  }
  if (*category == ConfigCategory::READONLY) {
    throw InvalidConfigValueError("Key " + text::py_repr(key) + " is read-only via MCP.");
  }
}

}  // namespace

std::string_view to_string(ConfigCategory category) {
  switch (category) {
    case ConfigCategory::EDITABLE_NOW: return "editable_now";
    case ConfigCategory::EDITABLE_WITH_RESTART: return "editable_with_restart";
    case ConfigCategory::READONLY: return "readonly";
    case ConfigCategory::HIDDEN: return "hidden";
  }
  // Reached only by a number cast to the enum that matches no enumerator; it gets the most
  // restrictive name.
  return "hidden";
}

ConfigCategory classify(std::string_view key) {
  if (auto category = find_category(key)) return *category;
  throw UnknownConfigKeyError("Unknown config key " + text::py_repr(key) +
                              ". Run list_runtime_config() to see the known keys.");
}

bool is_known(std::string_view key) { return find_category(key).has_value(); }

std::map<ConfigCategory, std::vector<std::string>> all_keys_by_category() {
  std::map<ConfigCategory, std::vector<std::string>> out;
  for (ConfigCategory category : {ConfigCategory::EDITABLE_NOW, ConfigCategory::EDITABLE_WITH_RESTART,
                                  ConfigCategory::READONLY, ConfigCategory::HIDDEN}) {
    // Creates the entry, so a category without keys still appears with an empty list.
    out[category];
  }
  for (const auto& [key, category] : CATEGORY) out[category].emplace_back(key);
  for (auto& [category, keys] : out) std::sort(keys.begin(), keys.end());
  return out;
}

void validate_value(std::string_view key, std::string_view value) {
  check_key(key);
  // A key with a settings field is checked by building a settings object from that one value and
  // discarding it, so the rules of make_settings apply here too. Whatever standard exception it
  // throws becomes an InvalidConfigValueError naming the key.
  if (const auto field = env_var_to_field_name(key); field && has_field(*field)) {
    try {
      make_settings({.values = {{*field, std::string(value)}}});
    } catch (const std::exception& error) {
      throw InvalidConfigValueError("Invalid value for " + std::string(key) + ": " + error.what());
    }
    return;
  }
  if (key == "TOVIK_COPILOT_TIMEOUT") return validate_positive_int(key, value);
  if (key == "TOVIK_AUDIT_FILE_BUDGET") return validate_int_at_least(key, value, 500);
  // A key added to CATEGORY with neither a settings field nor a check above is refused, not
  // accepted unchecked.
  throw InvalidConfigValueError("Key " + text::py_repr(key) + " is classified but has no validator wired up.");
}

void validate_json_value(std::string_view key, const nlohmann::json& value) {
  // Runs before the type test, so an unknown key with a numeric value is reported as unknown;
  // validate_value repeats the check for its direct callers.
  check_key(key);
  if (!value.is_string()) throw InvalidConfigValueError("Value must be a string.");
  validate_value(key, std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace tovik::config
