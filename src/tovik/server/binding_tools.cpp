/*
 * Lets a client link, list, unlink and sync the source bindings kept in the project's store
 * folder. Each tool starts with refused(), which checks the admin credential, that the server has
 * settings, and the grant for project and kind; the link tools then build a binding and pass it
 * through store_checked, the one place here that writes it. Missing rights are thrown as a
 * ToolRefusal or by the grant checks, while a refused folder or token, an unknown kind or a
 * missing binding comes back as an ordinary reply with "error". Linking never syncs: that takes
 * sync_source or a scheduler.
 */
#include "tovik/server/binding_tools.h"

#include "tovik/ingestion/code_pins.h"
#include "tovik/server/grant_checks.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

using mcp::Json;

// A kind with a connector feeds that connector's axis; any other kind feeds no zone a grant can
// name, so only a grant of every zone reaches it.
bool kind_in_grant(const ServerState& state, const mcp::RequestContext& context, const std::string& kind) {
  // Gives a yes or no, so that list_sources can leave a row out; require_kind_grant applies the
  // same rule but throws.
  if (const sources::SourceConnector* connector = sources::get_connector(kind)) {
    return grant_covers_zone(state, context, connector->axis());
  }
  return grant_covers_graph(state, context);
}

// The throwing form of kind_in_grant, for tools that act on one named kind. The two must keep the
// same rule, or a caller could see bindings it cannot act on, or the reverse.
void require_kind_grant(const ServerState& state, const mcp::RequestContext& context, const std::string& kind) {
  if (const sources::SourceConnector* connector = sources::get_connector(kind)) {
    require_zone_grant(state, context, connector->axis());
  } else if (!grant_covers_graph(state, context)) {
    throw mcp::ToolRefusal(
        Json{{"error", "bindings of kind " + util::text::py_repr(kind) + " need every zone in your grant."}});
  }
}

// Why the caller may not act on `project`'s bindings of `kind`, or nullopt. `tool` names the admin
// message.
std::optional<Json> refused(ServerState& state, const mcp::RequestContext& context, const char* tool,
                            const std::optional<std::string>& project, const std::optional<std::string>& kind) {
  // A null tool skips the admin check, as list_sources does, because listing changes nothing.
  if (tool && !state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", std::string(tool) + " requires an admin credential."}});
  }
  // Tested before the grants, and it is what lets the tools dereference state.settings() once
  // refused() has returned nullopt.
  if (!state.settings()) return Json{{"error", "server not initialized"}};
  // A grant reaches only its projects, the bindings of others included, and only its zones.
  if (project) require_project_grant(state, context, *project);
  // An absent kind skips this check. link_source uses that to report an unknown kind first, and
  // then makes the check itself.
  if (kind) require_kind_grant(state, context, *kind);
  return std::nullopt;
}

constexpr const char* kFolderHint =
    "Each project binds folders only inside its own folder (named after the project) under TOVIK_CODE_SOURCE_DIR "
    "or a TOVIK_INGEST_PATH_ROOTS entry.";

// A binding as the tools refuse it: one line, and the folders allowed instead when the refusal is
// about where the folder lies.
Json refusal_of(const sources::BindingRefused& refused) {
  Json out{{"error", refused.what()}};
  // An empty list means the refusal is not about where a folder lies, so the reply carries neither
  // allowed_roots nor the hint.
  if (refused.allowed().empty()) return out;
  Json listed = Json::array();
  for (const auto& folder : refused.allowed()) listed.push_back(folder.string());
  out["allowed_roots"] = std::move(listed);
  out["hint"] = kFolderHint;
  return out;
}

// Stores `b` when the folder, organisation or token it names may be bound, setting `replaced` to
// the binding it replaced; the refusal reply otherwise.
std::optional<Json> store_checked(const config::Settings& settings, sources::SourceBinding& b,
                                  std::optional<sources::SourceBinding>* replaced = nullptr) {
  // Both checks come before the write, so a binding they refuse leaves the stored one as it was.
  // The write is inside the try as well, since pinning can also refuse. On a refusal `replaced` is
  // left untouched.
  try {
    sources::check_binding(b, sources::binding_roots(settings));
    sources::refuse_shared_token(settings.persist_dir, b);
    // Through the server a code folder is pinned as it is named, never pinned anew: that is the
    // operator's --repin at the command line.
    auto previous = ingestion::put_pinned_binding(settings, b, {.act = ingestion::NamingAct::ServerBind});
    if (replaced) *replaced = std::move(previous);
  } catch (const sources::BindingRefused& refused) {
    return refusal_of(refused);
  }
  return std::nullopt;
}

// Reports only whether the variable has a non-empty value; the value itself never leaves this
// function.
bool variable_set(const std::string& name) {
  if (name.empty()) return false;
  const auto value = util::env::get(name);
  return value && !value->empty();
}

// The caller's value wins, then the environment variable, then the fallback. An empty argument
// counts as not given.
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

}  // namespace

Json link_devops(ServerState& state, const mcp::RequestContext& context, const std::string& project, long long root_id,
                 const std::optional<std::string>& org, const std::optional<std::string>& project_name,
                 long long interval, const std::string& location) {
  if (auto refusal = refused(state, context, "link_devops", project, "devops")) return *refusal;
  // The resolved values are stored, not the variable names, so a later change of TOVIK_DEVOPS_ORG
  // or TOVIK_DEVOPS_PROJECT does not alter a binding already linked.
  const nlohmann::json config = {{"org", non_empty_or(org, "TOVIK_DEVOPS_ORG", "")},
                                 {"project", non_empty_or(project_name, "TOVIK_DEVOPS_PROJECT", "Tarvello%20QX")},
                                 {"root_id", root_id}};
  sources::SourceBinding b = binding(project, "devops", config, interval, location);
  if (auto refusal = store_checked(*state.settings(), b)) return *refusal;
  // Linking succeeds without the token. The reply names the variable that should hold it and says
  // whether it is set, and sync_source refuses until it is.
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
  // No kind is passed, so an unknown one gets the list of known kinds below instead of a refusal
  // about the grant.
  if (auto refusal = refused(state, context, "link_source", project, std::nullopt)) return *refusal;
  if (!sources::get_connector(kind)) {
    std::string known;
    // Each name is quoted and a comma goes before every one but the first, so code and devops read
    // as 'code', 'devops'.
    for (const auto& name : sources::known_kinds()) known += (known.empty() ? "" : ", ") + util::text::py_repr(name);
    return Json{{"error", "unknown source kind " + util::text::py_repr(kind) + "; known: [" + known + "]"}};
  }
  // The tool's Json is converted by writing it out and parsing it again. A config that is not an
  // object is replaced by an empty one, so [1, 2] is stored as {}.
  nlohmann::json stored = config.is_object() ? nlohmann::json::parse(config.dump()) : nlohmann::json::object();
  // A folder is stored resolved, as link_code stores it.
  if (const auto path = stored.find("path"); path != stored.end() && path->is_string()) {
    *path = sources::folder_as_bound(path->get<std::string>());
  }
  // The kind check left out above; nothing is stored until it passes.
  require_kind_grant(state, context, kind);
  sources::SourceBinding b = binding(project, kind, stored, interval, location);
  if (auto refusal = store_checked(*state.settings(), b)) return *refusal;
  return Json{{"linked", b.key()}, {"interval", interval}};
}

Json link_code(ServerState& state, const mcp::RequestContext& context, const std::string& project,
               const std::string& path, long long interval) {
  if (auto refusal = refused(state, context, "link_code", project, "code")) return *refusal;
  // Resolved now, as tovik-ingest link-code does: the scheduler that syncs it runs from another folder.
  const std::string folder = sources::folder_as_bound(path);
  // Fixed to "local", so a scheduler started for "cloud" does not take up a code folder.
  sources::SourceBinding b = binding(project, "code", {{"path", folder}}, interval, "local");
  // Stays empty on a first link. Linking the same folder again with a new interval adds no
  // "replaced" entry, while moving from /src/demo/a to /src/demo/b adds one that reads
  // /src/demo/a.
  std::optional<sources::SourceBinding> replaced;
  if (auto refusal = store_checked(*state.settings(), b, &replaced)) return *refusal;
  Json out{{"linked", b.key()},
           {"path", folder},
           {"interval", interval},
           {"location", "local"},
           {"next", "sync_source('" + project + "','code') for the first ingest"}};
  // Another folder is another source: its sync removes the old folder's documents only once a
  // person confirms it with tovik-ingest code --yes.
  if (replaced && sources::bound_folder(*replaced) != folder) out["replaced"] = sources::bound_folder(*replaced);
  return out;
}

Json list_sources(ServerState& state, const mcp::RequestContext& context) {
  if (auto refusal = refused(state, context, nullptr, std::nullopt, std::nullopt)) return *refusal;
  // No grant here means no filter, so every binding is listed.
  const auto grant = state.current_grant(context);
  Json rows = Json::array();
  for (const sources::SourceBinding& b : sources::load_bindings(state.settings()->persist_dir)) {
    // Bindings outside the grant are left out without a word, so the caller gets a shorter list
    // and not an error.
    if (grant && (!grant_reaches(*grant, b.project) || !kind_in_grant(state, context, b.kind))) continue;
    const sources::SourceConnector* connector = sources::get_connector(b.kind);
    // A stored kind without a connector is still listed, with a null pat_env and pat_present
    // false.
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
  if (auto refusal = refused(state, context, "unlink_source", project, kind)) return *refusal;
  // A false result means nothing was stored under this project and kind.
  if (!sources::remove_binding(state.settings()->persist_dir, project, kind)) return Json{{"error", "no such binding"}};
  return Json{{"unlinked", project + "::" + kind}};
}

Json sync_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                 const std::string& kind) {
  if (auto refusal = refused(state, context, "sync_source", project, kind)) return *refusal;
  const auto settings = state.settings();
  const auto b = sources::get_binding(settings->persist_dir, project, kind);
  // Sync works from the stored binding only, so folder, organisation and interval come from link
  // time and cannot be given here.
  if (!b) return Json{{"error", "no binding " + project + "::" + kind + "; link it first"}};
  if (const sources::SourceConnector* connector = sources::get_connector(kind)) {
    const std::string pat_env = connector->pat_env(project);
    // An empty name means the connector needs no credential. Otherwise an unset variable ends the
    // call here, before a sync is started that could not log in.
    if (!pat_env.empty() && !variable_set(pat_env)) {
      return Json{{"error", "credential env " + pat_env + " not set — provision it first"}, {"pat_env", pat_env}};
    }
  }
  const auto roots = sources::binding_roots(*settings);
  try {
    // Both checks are made again on the stored binding, since the settings or the other bindings
    // may have changed since it was linked. folder_to_sync is called only for its refusal; its
    // result is not used.
    sources::refuse_shared_token(settings->persist_dir, *b);
    sources::folder_to_sync(*b, roots);
  } catch (const sources::BindingRefused& refused) {
    return refusal_of(refused);
  }
  // A stop of the server ends the sync's children rather than waiting for them.
  const auto running = state.tool_children().running();
  // The sync runs inside this call, so the reply waits for it to finish, time out or be cancelled.
  // `running` has to stay in scope until then.
  const sources::SyncOutcome outcome =
      sources::sync_binding_outcome(*b, settings->persist_dir, settings->environment, roots,
                                    sources::DEFAULT_SYNC_TIMEOUT, std::nullopt, state.tool_children().cancel_check());
  // A failed sync is still a normal reply: exit code 2 gives ok false, exit_code 2 and a reason,
  // while code 0 gives ok true and no reason.
  Json out{{"synced", b->key()}, {"ok", outcome.code == 0}, {"exit_code", outcome.code}};
  if (outcome.code != 0) out["reason"] = outcome.reason;
  return out;
}

}  // namespace tovik::server
