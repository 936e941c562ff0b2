/*
 * Turns a model name into a full id and asks the live catalogue which ids it offers. The two paths
 * are separate: resolving uses the fixed tables and a settings reader and throws on failure, while
 * fetching sends one HTTP request, hands the parsed reply to extract_model_ids and answers the
 * failures it catches with a warning and an empty list. A resolved id is therefore not checked
 * against the catalogue.
 */
#include "tovik/config/models_catalog.h"

#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace tovik::config {
namespace text = util::text;

namespace {

util::log::Logger& models_catalog_logger() { return util::log::get_logger("tovik.models_catalog"); }

// Linear scan with exact, case-sensitive comparison; the first match wins. The view returned
// points into the table, which is safe to keep here because both tables passed in are constants
// with static lifetime.
std::optional<std::string_view> lookup(const auto& table, std::string_view key) {
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

bool is_subprocess_marker(std::string_view value) { return value == COPILOT_SUBPROCESS_MARKER; }

bool is_family_alias(std::string_view value) { return lookup(FAMILY_TO_SETTING, value).has_value(); }

std::vector<std::string> list_shortnames() {
  std::vector<std::string> names;
  for (const auto& [name, id] : MODEL_SHORTNAMES) names.emplace_back(name);
  // The table is in order of family, not of name, so the sort is what gives the promised order,
  // for example "claude-opus-4-6" before "gpt-4.1".
  std::sort(names.begin(), names.end());
  return names;
}

// The order of steps matters: the marker is refused first, then an alias is replaced by its
// setting, then short names are mapped. With family_gpt set to " gpt-5-mini ", "gpt" becomes
// "gpt-5-mini" and then "openai/gpt-5-mini".
std::string resolve_model(std::string_view name, const SettingsFieldReader& settings) {
  if (text::strip(name).empty()) throw ModelResolutionError("Empty or non-string model name.");
  std::string resolved(text::strip(name));
  if (resolved == COPILOT_SUBPROCESS_MARKER) {
    throw ModelResolutionError(
        "The 'copilot' sentinel is for the subprocess runtime, not GH Models. Callers must dispatch on this value "
        "before calling resolve_model().");
  }
  // A single replacement, not a loop: a setting that holds another alias, such as "sonnet", is not
  // followed and ends in the unknown-model error. That also rules out endless cycles between
  // settings.
  if (const auto field = lookup(FAMILY_TO_SETTING, resolved)) {
    const std::optional<FieldValue> value = settings(*field);
    if (!value) {
      throw ModelResolutionError("Settings is missing field " + text::py_repr(*field) + " required for family alias " +
                                 text::py_repr(resolved) + ".");
    }
    // get_if gives null when the field holds another type than text, so such a field is reported
    // like a blank one.
    const std::string* target = std::get_if<std::string>(&*value);
    if (target == nullptr || text::strip(*target).empty()) {
      throw ModelResolutionError("Family alias " + text::py_repr(resolved) + " resolves to empty value via settings." +
                                 std::string(*field) + ".");
    }
    resolved = std::string(text::strip(*target));
  }
  if (const auto id = lookup(MODEL_SHORTNAMES, resolved)) return std::string(*id);
  // Any name with a slash passes unchecked, so models newer than the table can be used without a
  // change here.
  if (resolved.find('/') != std::string::npos) return resolved;
  throw ModelResolutionError("Unknown model " + text::py_repr(resolved) + ". Available short-names: " +
                             text::join(list_shortnames(), ", ") +
                             ". Or pass a full id like 'openai/gpt-5' / 'anthropic/claude-opus-4-6'. Or use "
                             "'copilot' for the subprocess Copilot CLI.");
}

std::string resolve_model(std::string_view name, const Settings& settings) {
  // The lambda borrows settings by reference, which is enough because the reader is only called
  // during this call.
  return resolve_model(name, [&](std::string_view field) { return field_value(settings, field); });
}

std::vector<std::string> fetch_catalog_models(std::string_view token, std::string_view endpoint,
                                              const CatalogOptions& options) {
  util::http::Request request;
  request.url = std::string(endpoint);
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Accept", "application/json"},
                     {"User-Agent", "tovik-admin/1.0"}};
  request.connect_timeout = std::chrono::seconds(options.timeout);
  request.read_timeout = std::chrono::seconds(options.timeout);
  util::http::Response response;
  try {
    response = util::http::send(request);
  } catch (const util::http::HttpError& error) {
    if (error.kind() == util::http::ErrorKind::Timeout) {
      models_catalog_logger().warning("Catalog API timed out after %ss", options.timeout);
    } else {
      models_catalog_logger().warning("Catalog API unreachable: %s", std::string(error.what()));
    }
    return {};
  }
  // Only 2xx counts as success; a redirect status that arrives here is a failure too, and its body
  // is not parsed.
  if (response.status < 200 || response.status > 299) {
    models_catalog_logger().warning("Catalog API returned HTTP %s: %s", response.status, response.reason);
    return {};
  }
  nlohmann::json data;
  try {
    data = util::json::loads(response.body);
  } catch (const util::json::JsonError& error) {
    models_catalog_logger().warning("Catalog API returned non-JSON: %s", std::string(error.what()));
    return {};
  }
  return extract_model_ids(data);
}

// Finds the list first, then takes at most one id from each object in it. A reply that is neither
// a list nor an object leaves items null and yields an empty result.
std::vector<std::string> extract_model_ids(const nlohmann::json& data) {
  const nlohmann::json* items = nullptr;
  if (data.is_array()) {
    items = &data;
  } else if (data.is_object()) {
    for (const char* key : {"models", "data", "items"}) {
      auto it = data.find(key);
      // An empty or null member is skipped in favour of the next key: {"models": [], "data":
      // [...]} reads "data". The first non-empty member ends the search even if it is not a list.
      if (it != data.end() && util::json::py_truthy(*it)) {
        items = &*it;
        break;
      }
    }
  }
  std::vector<std::string> ids;
  // Only a list holds items; a selected text or object yields nothing.
  if (items == nullptr || !items->is_array()) return ids;
  for (const nlohmann::json& item : *items) {
    if (!item.is_object()) continue;
    for (const char* key : {"id", "name", "model_id", "modelId"}) {
      auto it = item.find(key);
      // The slash test is part of the choice, not a later filter: for {"id": "gpt-5", "name":
      // "openai/gpt-5"} the id is passed over and the name taken. The type test must come first,
      // as get_ref throws on a value that is not text.
      if (it != item.end() && it->is_string() && it->get_ref<const std::string&>().find('/') != std::string::npos) {
        ids.push_back(it->get<std::string>());
        break;
      }
    }
  }
  return ids;
}

std::optional<std::string> resolve_token_from_env() {
  for (const char* name : {"TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) {
    auto value = util::env::get(name);
    // A variable set to an empty value does not hide the ones after it.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace tovik::config
