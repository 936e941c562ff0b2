#pragma once

// Model names as users write them ("gpt", "gpt-5-mini", "openai/gpt-5")
// turned into full GitHub Models ids, the GitHub Models token from the
// environment, and the list of models the live catalogue offers.

#include "tovik/config/settings.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::config {

// Selects the Copilot command-line runner; never a GitHub Models name.
inline constexpr std::string_view COPILOT_SUBPROCESS_MARKER = "copilot";

// Short name -> full GitHub Models id.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> MODEL_SHORTNAMES = {{
    {"gpt-5", "openai/gpt-5"},
    {"gpt-5-mini", "openai/gpt-5-mini"},
    {"gpt-5-nano", "openai/gpt-5-nano"},
    {"gpt-4.1", "openai/gpt-4.1"},
    {"gpt-4.1-mini", "openai/gpt-4.1-mini"},
    {"claude-sonnet-4-6", "anthropic/claude-sonnet-4-6"},
    {"claude-opus-4-6", "anthropic/claude-opus-4-6"},
}};

// Family alias -> the settings field that holds its current target.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FAMILY_TO_SETTING = {{
    {"gpt", "family_gpt"},
    {"claude", "family_claude"},
    {"sonnet", "family_sonnet"},
    {"opus", "family_opus"},
}};
inline constexpr std::array<std::string_view, 4> FAMILY_ALIASES = {"gpt", "claude", "sonnet", "opus"};

// A model name that cannot be turned into a full GitHub Models id.
class ModelResolutionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `value` == "copilot" exactly (no trimming).
bool is_subprocess_marker(std::string_view value);
// `value` is one of FAMILY_ALIASES exactly (no trimming).
bool is_family_alias(std::string_view value);
// The short names in ascending code-point order.
std::vector<std::string> list_shortnames();

// Reads a settings field by name: nullopt when there is no such field.
using SettingsFieldReader = std::function<std::optional<FieldValue>(std::string_view field)>;

// The full GitHub Models id for `name`: trimmed; a family alias replaced
// (once) by its settings field; then a short name mapped, or a name holding
// "/" passed through. ModelResolutionError otherwise, and for "copilot".
std::string resolve_model(std::string_view name, const SettingsFieldReader& settings);
std::string resolve_model(std::string_view name, const Settings& settings);

struct CatalogOptions {
  int timeout = 10;  // seconds, for connecting and for each wait on the reply
};

// The model ids the catalogue at `endpoint` lists, asked with `token` as a
// bearer token (sent only over https, or plain http to a loopback host, and
// never to a redirect target). Every failure (HTTP error status,
// unreachable, time-out, a reply that is not JSON) logs one warning on
// "tovik.models_catalog" and gives an empty list. The token is never logged.
std::vector<std::string> fetch_catalog_models(std::string_view token,
                                              std::string_view endpoint = DEFAULT_GHMODELS_CATALOG_ENDPOINT,
                                              const CatalogOptions& options = {});

// The ids in a catalogue reply of any of its known shapes: a list of items,
// or an object whose first non-empty "models", "data" or "items" member is;
// from each object item its first "id", "name", "model_id" or "modelId" text
// holding "/". Order kept, duplicates kept.
std::vector<std::string> extract_model_ids(const nlohmann::json& data);

// The first of TOVIK_GHMODELS_TOKEN, GH_TOKEN, GITHUB_TOKEN that is set and
// non-empty, exactly as set; nullopt when none is.
std::optional<std::string> resolve_token_from_env();

}  // namespace tovik::config
