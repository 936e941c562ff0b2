#include "tovik/server/scope_tools.h"

#include <algorithm>
#include <filesystem>

#include "tovik/config/env_file.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/server/grant_checks.h"
#include "tovik/server/runtime_config_tools.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

const Json& not_initialized() {
  static const Json error = {{"error", "server not initialized"}};
  return error;
}

Json project_entry(const std::string& project, const std::string& access) {
  return Json{{"project", project}, {"access", access}};
}

std::string quoted(const std::string& text) { return util::text::py_repr(text); }

// Without a grant: "write" for the local owner, "read" for anyone else (an anonymous HTTP
// caller), whose writes are refused.
std::string local_access(const ServerState& state, const mcp::RequestContext& context) {
  return state.require_admin(context) ? "write" : "read";
}

// The note, followed by what the agent must know when the active project is not registered.
std::string with_registration(std::string note, const std::string& active, const std::vector<std::string>& registered) {
  if (std::find(registered.begin(), registered.end(), active) == registered.end()) {
    note += ". " + unregistered_project_note(active, registered);
  }
  return note;
}

}  // namespace

Json list_projects(ServerState& state, const mcp::RequestContext& context) {
  const auto settings = state.settings();
  if (!settings) return not_initialized();
  const auto grant = state.current_grant(context);
  Json projects = Json::array();
  if (!grant) {
    const std::string access = local_access(state, context);
    const auto registered = state.existing_projects(*settings);
    if (!detail::local_multiproject()) {
      projects.push_back(project_entry(settings->project, access));
      return Json{{"projects", projects},
                  {"active_project", settings->project},
                  {"note", with_registration("authz disabled — single project", settings->project, registered)}};
    }
    for (const auto& slug : registered) projects.push_back(project_entry(slug, access));
    const auto stored = state.stored_project(detail::session_key_or_local(context));
    const std::string active = stored && !stored->empty() ? *stored : settings->project;
    std::string note = with_registration("local multi-project (trusted local owner; authz off)", active, registered);
    try {
      state.resolve_active_project(*settings, std::nullopt, context);
    } catch (const ChoiceGone& gone) {
      note += ". " + std::string(gone.what());
    }
    return Json{{"projects", projects}, {"active_project", active}, {"note", note}};
  }
  for (const auto& [slug, level] : state.available(*settings, *grant)) projects.push_back(project_entry(slug, level));
  std::optional<std::string> active;
  try {
    active = state.resolve_active_project(*settings, grant, context);
  } catch (const ChoiceGone&) {
    // The session has no project until it chooses again.
  }
  return Json{{"projects", projects}, {"active_project", active ? Json(*active) : Json(nullptr)}};
}

Json use_project(ServerState& state, const mcp::RequestContext& context, const std::string& project) {
  const auto settings = state.settings();
  if (!settings) return not_initialized();
  const auto grant = state.current_grant(context);
  if (!grant) {
    if (!detail::local_multiproject()) {
      if (project != settings->project) {
        return Json{{"error", "authz disabled; this server serves only " + quoted(settings->project) + "."}};
      }
      return Json{{"active_project", project}, {"access", local_access(state, context)}};
    }
    // Read before the check: the choice holds the project checked, never one registered under its
    // name since (the session's next call is then refused).
    auto registration = state.choice_registration(*settings, project);
    const auto existing = state.existing_projects(*settings);
    if (std::find(existing.begin(), existing.end(), project) == existing.end()) {
      return Json{{"error", "unknown local project " + quoted(project)}, {"available", existing}};
    }
    state.store_project(detail::session_key_or_local(context), project, std::move(registration));
    return Json{{"active_project", project}, {"access", local_access(state, context)}};
  }
  auto registration = state.choice_registration(*settings, project);  // read before the check, as above
  const auto allowed = state.available(*settings, *grant);
  const auto match = std::find_if(allowed.begin(), allowed.end(), [&](const auto& pair) { return pair.first == project; });
  if (match == allowed.end()) {
    Json names = Json::array();
    for (const auto& pair : allowed) names.push_back(pair.first);
    return Json{{"error", "access denied to project " + quoted(project)}, {"available", names}};
  }
  // Under a grant a call that no session identifies stores no choice.
  if (const auto key = detail::session_key(context); key && !key->empty()) state.store_project(*key, project, std::move(registration));
  return Json{{"active_project", project}, {"access", match->second}};
}

Json use_environment(ServerState& state, const mcp::RequestContext& context, const std::string& environment) {
  if (!state.settings()) return not_initialized();
  try {
    config::validate_environment(environment);
  } catch (const config::RegistryError& error) {
    return Json{{"error", error.what()}};
  }
  // A session whose chosen project is gone changes nothing until it chooses again.
  state.resolve_active_project(*state.settings(), state.current_grant(context), context);
  state.store_environment(detail::session_key_or_local(context), environment);
  // Builds the new pair's system on first use; its failures fail the call, the choice stays.
  const Scope scope = state.require_loaded(context);
  return Json{{"active_environment", environment},
              {"active_project", scope.settings->project},
              {"note", "Session-scoped — resets on server restart. Use tovik-server --env to change the startup default."}};
}

Json default_project(ServerState& state, const mcp::RequestContext& context, const std::optional<std::string>& project) {
  state.require_loaded(context);
  if (!project) {
    return Json{{"default_project", state.settings()->project},
                {"source", "TOVIK_PROJECT (env var / .env)"},
                {"note",
                 "Call use_project to switch for this session only; call default_project(project=<slug>) to persist "
                 "across restarts."}};
  }
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "setting default_project requires an admin credential (tovik.admin)."}});
  }
  // The default is every tenant's starting project: a server setting, not a project's.
  if (!state.require_server_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "setting default_project changes the server for every project and requires a "
                                          "server administrator (a key of TOVIK_ADMIN_API_KEYS)."}});
  }
  require_project_grant(state, context, *project);
  try {
    config::validate_slug(*project);
  } catch (const config::RegistryError& error) {
    return Json{{"error", error.what()}, {"project", *project}};
  }
  const std::filesystem::path dotenv = std::filesystem::current_path() / ".env";
  // The file is written before the lock is taken; a write failure changes nothing else.
  const std::optional<std::string> previous = config::commit_change(dotenv, "TOVIK_PROJECT", *project);
  {
    std::lock_guard lock(state.settings_lock());
    util::env::set("TOVIK_PROJECT", *project);
    // The new default replaces a --project the server was started with.
    state.forget_scope_value("project");
    state.replace_settings(reloaded_settings(state, "TOVIK_PROJECT"));
  }
  Json result{{"default_project", *project},
              {"previous", previous ? Json(*previous) : Json(nullptr)},
              {"persisted_to", dotenv.string()},
              {"note", "Effective immediately in this server process. New sessions will also use this default."}};
  if (const auto warning = state.stray_store_warning()) result["warning"] = *warning;
  return result;
}

}  // namespace tovik::server
