/*
 * Lists the server's configuration keys by category and changes one of them at run time. A change
 * passes the permission checks, the category rules and the value check before anything is written.
 * It then goes to the dotenv file first and, for a key that takes effect at once, on to the
 * process environment and the live settings, all under the settings lock. A failed write thus
 * leaves the running server as it was. Listing reads the other way round: command line value, then
 * environment, then loaded settings.
 */
#include "tovik/server/runtime_config_tools.h"

#include <mutex>
#include <variant>

#include "tovik/config/env_file.h"
#include "tovik/config/paths.h"
#include "tovik/config/runtime_config.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using config::ConfigCategory;
using mcp::Json;

// Spells values as Python prints them: true becomes "True", 8 becomes "8" and an unset field
// "None". Flags have their own overload, so they do not come out as 1 or 0.
std::string text_form(const config::FieldValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    std::string operator()(int number) const { return std::to_string(number); }
    std::string operator()(const std::string& text) const { return text; }
  };
  return std::visit(Visitor{}, value);
}

// The form without a category serves refusals made before the key has been classified.
Json refusal(std::string message, const std::string& key) { return Json{{"error", std::move(message)}, {"key", key}}; }

Json refusal(std::string message, const std::string& key, ConfigCategory category) {
  Json out = refusal(std::move(message), key);
  out["category"] = config::to_string(category);
  return out;
}

fs::path resolved(const fs::path& path) {
  std::error_code ignored;
  // Unlike a strict canonical path, this accepts a file that does not exist yet. On an error the
  // result is empty and the plain absolute path is used.
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path), ignored);
  return canonical.empty() ? fs::absolute(path) : canonical;
}

}  // namespace

std::string current_value_for(std::string_view key, const config::Settings& settings) {
  // The environment wins over the loaded settings, and a variable set to the empty string counts
  // as unset.
  if (const auto value = util::env::get(std::string(key)); value && !value->empty()) return *value;
  if (!key.starts_with(config::SETTINGS_ENV_PREFIX)) return "";
  // The field name is the key without its prefix, in lower case: the prefix followed by TOP_K is
  // looked up as top_k. A name with no such field yields an empty string.
  const auto field = config::field_value(settings, util::text::ascii_lower(key.substr(config::SETTINGS_ENV_PREFIX.size())));
  return field ? text_form(*field) : "";
}

namespace {

// The value the server's command line gave the key's field (--project, --env), which its settings
// take over the environment's.
std::optional<std::string> scope_value_for(const ServerState& state, std::string_view key) {
  if (!key.starts_with(config::SETTINGS_ENV_PREFIX)) return std::nullopt;
  // The lookup uses field names, not environment keys, hence the same stripping and lower-casing.
  const auto values = state.scope_values();
  const auto found = values.find(util::text::ascii_lower(key.substr(config::SETTINGS_ENV_PREFIX.size())));
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

fs::path runtime_config_env_file() {
  const fs::path local = resolved(fs::current_path() / ".env");
  std::error_code ignored;
  // A .env in the working directory is used only if it is already a regular file; otherwise the
  // one in the home directory is chosen, whether or not it exists.
  if (fs::is_regular_file(local, ignored)) return local;
  return resolved(config::tovik_home() / ".env");
}

std::shared_ptr<const config::Settings> reloaded_settings(const ServerState& state, std::string_view key) {
  const config::Settings fresh = config::load_settings(state.scope_values());
  // Starts from a copy of the live settings and takes over one field from the fresh load. Other
  // edits made to the file meanwhile do not slip in, and holders of the old object see no change.
  auto next = std::make_shared<config::Settings>(*state.settings());
  const std::string field =
      key.starts_with(config::SETTINGS_ENV_PREFIX)
          ? util::text::ascii_lower(key.substr(config::SETTINGS_ENV_PREFIX.size()))
          : std::string(key);
  config::copy_field(fresh, *next, field);
  return next;
}

Json list_runtime_config(ServerState& state, const mcp::RequestContext& context) {
  const Scope scope = state.require_loaded(context);
  // Keys are filed under the text form of their category, so these names must match what
  // config::to_string returns, or a key would land in a new group.
  Json out{{"editable_now", Json::object()},
           {"editable_with_restart", Json::object()},
           {"readonly", Json::object()},
           {"hidden", Json::array()}};
  for (const auto& [key, category] : config::CATEGORY) {
    const std::string name(key);
    if (category == ConfigCategory::HIDDEN) {
      const auto value = util::env::get(name);
      // A hidden key is listed by name only, and only when it has a value in the environment; the
      // value itself is not put in the reply.
      if (value && !value->empty()) out["hidden"].push_back(name);
      continue;
    }
    // The command line value comes first because the settings take it over the environment's.
    out[std::string(config::to_string(category))][name] = scope_value_for(state, key).value_or(
        current_value_for(key, *scope.settings));
  }
  return out;
}

Json set_runtime_config(ServerState& state, const mcp::RequestContext& context, const std::string& key,
                        const std::string& value, bool confirm_structural) {
  state.require_loaded(context);
  // The two permission checks throw and so fail the call, while the refusals further down are
  // returned as ordinary error objects.
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(refusal(
        "set_runtime_config requires an admin credential (tovik.admin). Your token grants read-only access.", key));
  }
  if (!state.require_server_admin(context)) {
    throw mcp::ToolRefusal(refusal(
        "set_runtime_config changes the server for every project and requires a server administrator (a key of "
        "TOVIK_ADMIN_API_KEYS); a project grant does not suffice.",
        key));
  }
  const std::string shown = util::text::py_repr(key);
  if (!config::is_known(key)) {
    return refusal("Unknown config key " + shown + ". Run list_runtime_config() to see the known keys.", key);
  }
  const ConfigCategory category = config::classify(key);
  // Hidden and read-only keys end here; a key that needs a restart passes only with the
  // confirmation, before anything is written.
  switch (category) {
    case ConfigCategory::HIDDEN:
      return refusal("Key " + shown + " is a token. Tokens must be exported in the shell environment, not set via MCP.",
                     key, category);
    case ConfigCategory::READONLY:
      return refusal("Key " + shown + " is read-only via MCP (scope/security-sensitive).", key, category);
    case ConfigCategory::EDITABLE_WITH_RESTART:
      if (!confirm_structural) {
        return refusal("Key " + shown +
                           " is structural and requires `confirm_structural=True` (the change will only take effect "
                           "after restarting tovik-server).",
                       key, category);
      }
      break;
    case ConfigCategory::EDITABLE_NOW:
      break;
  }
  // A dotenv line holds exactly one KEY=value pair.
  if (value.find_first_of("\r\n") != std::string::npos) {
    return refusal("Invalid value for " + key + ": a value must be one line (no carriage return or line feed).", key,
                   category);
  }
  try {
    // Signals a bad value by throwing, and its message becomes the refusal.
    config::validate_value(key, value);
  } catch (const std::exception& invalid) {
    return refusal(invalid.what(), key, category);
  }
  const fs::path target = runtime_config_env_file();
  std::optional<std::string> previous;
  {
    // One change at a time from file to live settings, so the file's last value is the live one.
    std::lock_guard lock(state.settings_lock());
    try {
      // Comes before any change to the process, so both failure returns below leave the
      // environment and live settings untouched.
      previous = config::commit_change(target, key, value);
    } catch (const config::InvalidDotenvChange& invalid) {
      return refusal(invalid.what(), key, category);
    } catch (const std::exception& failure) {
      return refusal("Failed to write " + target.string() + ": " + failure.what(), key, category);
    }
    // For a restart key running at 4 and changed to 8, the file gets 8 while the environment holds
    // 4. A non-empty environment value is left alone.
    if (category == ConfigCategory::EDITABLE_NOW) {
      // Must precede the reload, which would otherwise still pick up the old value from the
      // environment.
      util::env::set(key, value);
      // Copying the live settings and swapping in the result happen under the one lock, so two
      // changes at once cannot undo each other's field.
      state.replace_settings(reloaded_settings(state, key));
    } else if (const auto live = util::env::get(key); !live || live->empty()) {
      // A change that waits for a restart stays in the file alone until then: the running value
      // is pinned in the environment, so children started meanwhile (syncs, ingests) read it
      // rather than the file's.
      util::env::set(key, current_value_for(key, *state.settings()));
    }
  }
  const bool now = category == ConfigCategory::EDITABLE_NOW;
  // The old value is null when commit_change reports no previous one, which keeps it distinct from
  // an empty string.
  return Json{{"key", key},
              {"old_value", previous ? Json(*previous) : Json(nullptr)},
              {"new_value", value},
              {"category", config::to_string(category)},
              {"takes_effect", now ? "immediately" : "on_restart"},
              {"env_file", target.string()}};
}

}  // namespace tovik::server
