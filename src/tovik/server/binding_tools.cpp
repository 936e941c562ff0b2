#include "tovik/server/binding_tools.h"

#include <filesystem>
#include <vector>

#include "tovik/server/ingest_tools.h"
#include "tovik/sources/sync.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using mcp::Json;

// Why the caller may not act on `project`, or nullopt. `tool` names the admin message.
std::optional<Json> refused(ServerState& state, const mcp::RequestContext& context, const char* tool,
                            const std::optional<std::string>& project) {
  if (tool && !state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", std::string(tool) + " requires an admin credential."}});
  }
  if (!state.settings()) return Json{{"error", "server not initialized"}};
  // A grant reaches only its projects, the bindings of others included.
  if (const auto grant = state.current_grant(context); grant && project && !grant_reaches(*grant, *project)) {
    throw mcp::ToolRefusal(Json{{"error", "project " + util::text::py_repr(*project) + " is not in your grant."}});
  }
  return std::nullopt;
}

bool variable_set(const std::string& name) {
  if (name.empty()) return false;
  const auto value = util::env::get(name);
  return value && !value->empty();
}

std::string non_empty_or(const std::optional<std::string>& given, const char* variable, const std::string& fallback) {
  if (given && !given->empty()) return *given;
  if (const auto value = util::env::get(variable)) return *value;
  return fallback;
}

sources::SourceBinding binding(const std::string& project, const std::string& kind, nlohmann::json config,
                               long long interval, const std::string& location) {
  sources::SourceBinding b;
  b.project = project;
  b.kind = kind;
  b.config = std::move(config);
  b.interval = interval;
  b.location = location;
  return b;
}

// The folders no code binding may name: the root and the home folder themselves.
bool is_refused_root(const fs::path& resolved) {
  const std::string text = resolved.string();
  return text == "/" || text == util::env::home_dir() || text == "C:\\" || text == "C:/";
}

// The folders a code binding may name: the code source folder, the code root and the operator's
// extra ingest roots. A binding is synced by the server's scheduler, so an agent must not be able
// to point it at any folder the server can read.
std::vector<fs::path> code_link_roots(const config::Settings& settings) {
  std::vector<std::string> written{settings.code_source_dir.string(), settings.code_root.string()};
  for (const auto piece : util::text::split(settings.ingest_path_roots, ";")) {
    if (!util::text::strip(piece).empty()) written.emplace_back(piece);
  }
  std::vector<fs::path> roots;
  for (const auto& root : written) {
    if (const auto resolved = resolve_user_path(root)) roots.push_back(*resolved);
  }
  return roots;
}

}  // namespace

Json link_devops(ServerState& state, const mcp::RequestContext& context, const std::string& project, long long root_id,
                 const std::optional<std::string>& org, const std::optional<std::string>& project_name,
                 long long interval, const std::string& location) {
  if (auto refusal = refused(state, context, "link_devops", project)) return *refusal;
  const nlohmann::json config = {{"org", non_empty_or(org, "TOVIK_DEVOPS_ORG", "")},
                                 {"project", non_empty_or(project_name, "TOVIK_DEVOPS_PROJECT", "Tarvello%20QX")},
                                 {"root_id", root_id}};
  sources::SourceBinding b = binding(project, "devops", config, interval, location);
  sources::put_binding(state.settings()->persist_dir, b);
  const std::string pat_env = sources::get_connector("devops")->pat_env(project);
  return Json{{"linked", b.key()},
              {"config", Json{{"org", config["org"]}, {"project", config["project"]}, {"root_id", root_id}}},
              {"interval", interval},
              {"pat_env", pat_env},
              {"pat_present", variable_set(pat_env)},
              {"next", "provision " + pat_env + ", then call sync_source('" + project + "','devops')"}};
}

Json link_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                 const std::string& kind, const Json& config, long long interval, const std::string& location) {
  if (auto refusal = refused(state, context, "link_source", project)) return *refusal;
  if (!sources::get_connector(kind)) {
    std::string known;
    for (const auto& name : sources::known_kinds()) known += (known.empty() ? "" : ", ") + util::text::py_repr(name);
    return Json{{"error", "unknown source kind " + util::text::py_repr(kind) + "; known: [" + known + "]"}};
  }
  const nlohmann::json stored = config.is_object() ? nlohmann::json::parse(config.dump()) : nlohmann::json::object();
  sources::SourceBinding b = binding(project, kind, stored, interval, location);
  sources::put_binding(state.settings()->persist_dir, b);
  return Json{{"linked", b.key()}, {"interval", interval}};
}

Json link_code(ServerState& state, const mcp::RequestContext& context, const std::string& project,
               const std::string& path, long long interval) {
  if (auto refusal = refused(state, context, "link_code", project)) return *refusal;
  std::error_code failure;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path), failure);
  if (failure || is_refused_root(resolved)) {
    return Json{{"error", "path traversal denied: root paths are not allowed"}};
  }
  const auto roots = code_link_roots(*state.settings());
  if (!is_within(resolved, roots)) {
    Json listed = Json::array();
    for (const auto& root : roots) listed.push_back(root.string());
    return Json{{"error", resolved.string() + " is outside the folders a code binding may name."},
                {"allowed_roots", std::move(listed)},
                {"hint", "Link a folder inside one of them, or add its parent to TOVIK_INGEST_PATH_ROOTS."}};
  }
  sources::SourceBinding b = binding(project, "code", {{"path", path}}, interval, "local");
  sources::put_binding(state.settings()->persist_dir, b);
  return Json{{"linked", b.key()},
              {"path", path},
              {"interval", interval},
              {"location", "local"},
              {"next", "sync_source('" + project + "','code') for the first ingest"}};
}

Json list_sources(ServerState& state, const mcp::RequestContext& context) {
  if (auto refusal = refused(state, context, nullptr, std::nullopt)) return *refusal;
  const auto grant = state.current_grant(context);
  Json rows = Json::array();
  for (const sources::SourceBinding& b : sources::load_bindings(state.settings()->persist_dir)) {
    if (grant && !grant_reaches(*grant, b.project)) continue;
    const sources::SourceConnector* connector = sources::get_connector(b.kind);
    const Json pat_env = connector ? Json(connector->pat_env(b.project)) : Json(nullptr);
    rows.push_back(Json{{"project", b.project},
                        {"kind", b.kind},
                        {"interval", b.interval},
                        {"enabled", b.enabled},
                        {"location", b.location},
                        {"last_run", b.last_run ? Json(*b.last_run) : Json(nullptr)},
                        {"pat_env", pat_env},
                        {"pat_present", pat_env.is_string() && variable_set(pat_env.get<std::string>())}});
  }
  return Json{{"sources", rows}, {"known_kinds", sources::known_kinds()}};
}

Json unlink_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                   const std::string& kind) {
  if (auto refusal = refused(state, context, "unlink_source", project)) return *refusal;
  if (!sources::remove_binding(state.settings()->persist_dir, project, kind)) return Json{{"error", "no such binding"}};
  return Json{{"unlinked", project + "::" + kind}};
}

Json sync_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                 const std::string& kind) {
  if (auto refusal = refused(state, context, "sync_source", project)) return *refusal;
  const auto settings = state.settings();
  const auto b = sources::get_binding(settings->persist_dir, project, kind);
  if (!b) return Json{{"error", "no binding " + project + "::" + kind + "; link it first"}};
  if (const sources::SourceConnector* connector = sources::get_connector(kind)) {
    const std::string pat_env = connector->pat_env(project);
    if (!pat_env.empty() && !variable_set(pat_env)) {
      return Json{{"error", "credential env " + pat_env + " not set — provision it first"}, {"pat_env", pat_env}};
    }
  }
  const int code = sources::sync_binding(*b, settings->persist_dir, settings->environment);
  return Json{{"synced", b->key()}, {"ok", code == 0}, {"exit_code", code}};
}

}  // namespace tovik::server
