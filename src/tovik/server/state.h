#pragma once

// The memory server's process-wide state and the session scope every memory tool runs through:
// which (project, environment) a calling session works on, the settings view for that pair and
// the system built for it. One ServerState per server; tests make their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/authz/grant.h"
#include "tovik/config/home_store.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/mcp/context.h"
#include "tovik/server/tool_children.h"

namespace tovik::server {

using SettingsPtr = std::shared_ptr<const config::Settings>;
using SystemPtr = std::shared_ptr<const factory::TovikSystem>;

// The session key of a caller that no session identifies.
inline constexpr std::string_view LOCAL_SID = "__local__";

// A caller's permissions from the grant map. An empty grant is a grant: it denies everything.
using Grant = authz::Effective;

// "write" for an administrator's grant, else "read".
using authz::access_level;

// Whether `grant` reaches `project` ("*" reaches every project).
bool grant_reaches(const Grant& grant, const std::string& project);

// The settings view and the system of the pair a tool call works on.
struct Scope {
  SettingsPtr settings;
  SystemPtr system;
  // Set when the registry does not know the pair's project: the agent is told in the result,
  // since every query of such a project answers empty.
  std::optional<std::string> unregistered_note{};
};

// What an agent reads when `project` is not among the `registered` slugs.
std::string unregistered_project_note(const std::string& project, const std::vector<std::string>& registered);

// What a session is told when its project is gone (no longer registered, or no longer in its
// grant): nothing was `done` ("done", "written"), and it chooses a project with use_project.
std::string session_project_gone(const std::string& project, bool out_of_grant, std::string_view done = "done");

// A tool called before start-up, or a session that must choose a project first. Reaches the
// agent as a failed tool call carrying the message.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A session that chose its project with use_project finds it gone: dropped (here or by another
// replica), registered anew as another project, or out of the caller's grant. Every scoped call of
// the session is refused with this until it chooses again.
class ChoiceGone : public StateError {
 public:
  using StateError::StateError;
};

// What the caller of a request may do; ServerState::caller_rights decides all of it at once.
struct CallerRights {
  // The caller's grant, when a grant map applies to it: it limits every project the caller names.
  std::optional<Grant> grant{};
  // May use administrator tools: a grant decides by its admin flag, else the verified caller's
  // scopes; with neither, only the local owner (stdio, or the anonymous opt-in on loopback).
  bool admin = false;
  // May change what every tenant shares (the server's settings): under a grant map only a
  // credential that carries the admin scope itself (a key of TOVIK_ADMIN_API_KEYS, or the
  // identity provider's admin role), never a project grant's admin flag; otherwise as `admin`.
  bool server_admin = false;
};

// Systems kept for pairs other than the start-up pair; the one used longest ago makes way.
inline constexpr std::size_t MAX_CACHED_SYSTEMS = 32;

// Collaborators the state calls; the defaults are the real ones.
struct ServerHooks {
  // Builds the system of the settings' pair with the graph read-only and nothing registered.
  std::function<SystemPtr(const SettingsPtr&)> build_system{};
  // Whether the store holds the settings' pair (its project is registered and it has tables);
  // may throw.
  std::function<bool(const config::Settings&)> holds_pair{};
  // The system of a pair the store does not hold: reads answer empty, nothing of it is opened.
  std::function<SystemPtr(const SettingsPtr&)> build_empty_system{};
  // The registry's project slugs, ascending; may throw (the state treats that as none).
  std::function<std::vector<std::string>(const config::Settings&)> registered_projects{};
  // The registry's record of the settings' project, none when it lists no such project; may throw
  // (unread: the choices and systems kept stand). Left out beside a registered_projects of a
  // test's own, a record made from that listing stands in.
  std::function<std::optional<config::ProjectRecord>(const config::Settings&)> registered_record{};
  // The grant bound to a request, when a grant map applies to it.
  std::function<std::optional<Grant>(const mcp::RequestContext&)> grant_of{};
  // Whether the scopes bound to a request hold the admin scope; none when no scopes are bound.
  std::function<std::optional<bool>(const mcp::RequestContext&)> admin_scope_of{};
};

namespace detail {

// The "mcp-session-id" of the request when not empty, else "obj-" and the live session's
// serial, else none (a call outside any session).
std::optional<std::string> session_key(const mcp::RequestContext& context);
// session_key, or LOCAL_SID when there is none.
std::string session_key_or_local(const mcp::RequestContext& context);
// TOVIK_LOCAL_MULTIPROJECT, read at every call: on when unset or blank, else on for
// "1", "true", "yes", "on" after trimming and lower-casing.
bool local_multiproject();

}  // namespace detail

class ServerState {
 public:
  explicit ServerState(ServerHooks hooks = {}, std::size_t max_cached_systems = MAX_CACHED_SYSTEMS);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // ---- start-up ------------------------------------------------------------------------------

  // Sets the server settings and the start-up system, and whether the home's dotenv file sends
  // the store to another home's folder (config/home_store.h; the caller looked at start, as the
  // store is fixed then); called once before serving.
  void start(SettingsPtr settings, SystemPtr startup_system,
             std::optional<config::StrayStoreRecord> stray_store = std::nullopt);
  // The current server settings (null before start). Readers keep the object they took.
  SettingsPtr settings() const { return settings_.load(); }
  SystemPtr startup_system() const { return startup_system_; }
  // Installs reloaded settings; the caller holds settings_lock().
  void replace_settings(SettingsPtr settings) { settings_.store(std::move(settings)); }
  // Loads the settings afresh, the scope values winning, and installs them; the caller holds
  // settings_lock().
  void reload_settings();
  // Guards changes of the process environment together with the settings reload that follows.
  std::mutex& settings_lock() { return settings_lock_; }
  // The command line's --project and --env as settings values ("project", "environment"): every
  // load of the server settings takes them, and the process environment never holds them.
  void set_scope_values(std::map<std::string, std::string, std::less<>> values);
  std::map<std::string, std::string, std::less<>> scope_values() const;
  // Drops one scope value, so that the environment and the dotenv files decide that field again.
  void forget_scope_value(std::string_view field);

  // True for stdio, and for HTTP bound to a loopback address.
  void set_local_transport(bool local) { local_transport_ = local; }
  bool local_transport() const { return local_transport_; }
  // Anonymous HTTP callers count as the local owner only when the operator opted in on a
  // loopback bind; otherwise they read but never administer.
  void set_anonymous_owner(bool owner) { anonymous_owner_ = owner; }
  bool anonymous_owner() const { return anonymous_owner_; }
  // Requested once the server stops: the storage calls of its tools end then, so a stalled service
  // holds no stop. Given once, before serving.
  void set_stopping(std::stop_token stopping) { stopping_ = std::move(stopping); }
  const std::stop_token& stopping() const { return stopping_; }

  // ---- the caller --------------------------------------------------------------------------

  // The one answer to what the request's caller may do.
  CallerRights caller_rights(const mcp::RequestContext& context) const;
  // Its parts, for the tools that need one.
  std::optional<Grant> current_grant(const mcp::RequestContext& context) const { return caller_rights(context).grant; }
  bool require_admin(const mcp::RequestContext& context) const { return caller_rights(context).admin; }
  bool require_server_admin(const mcp::RequestContext& context) const { return caller_rights(context).server_admin; }

  // ---- session scope -----------------------------------------------------------------------

  // The registry's slugs in ascending order; empty when the registry cannot be read.
  std::vector<std::string> existing_projects(const config::Settings& settings) const;
  // The (slug, access level) pairs the grant reaches among the existing projects, ascending.
  std::vector<std::pair<std::string, std::string>> available(const config::Settings& settings,
                                                            const Grant& grant) const;

  // The session's project; none when a caller under a grant has to choose one first. Throws
  // ChoiceGone when the project the session chose is gone.
  std::optional<std::string> resolve_active_project(const config::Settings& settings,
                                                    const std::optional<Grant>& grant,
                                                    const mcp::RequestContext& context);
  // The session's environment, or the settings' own.
  std::string resolve_active_env(const config::Settings& settings, const mcp::RequestContext& context);
  // The start-up system for the start-up pair; otherwise, for a pair the store holds, the pair's
  // system, built once and kept among the most recently used ones (an evicted system closes its
  // files once no call uses it any more); for any other pair, a system that reads as empty and is
  // never kept (callers may name any environment, and an unregistered project's temporary id may
  // later belong to another project). `environment` none or empty means the settings' own.
  // With `chosen` (the registration a session's choice holds), a system of any other registration
  // of the slug is refused with ChoiceGone: the session chose that project, not one of its name.
  SystemPtr system_for(const SettingsPtr& settings, const std::string& project,
                       const std::optional<std::string>& environment = std::nullopt,
                       const std::optional<std::string>& chosen = std::nullopt);
  // The first step of every memory tool: the settings view and system of the calling session.
  // Throws StateError before start-up, and under a grant when no project is selectable.
  Scope require_loaded(const mcp::RequestContext& context);
  // For the write tools: why nothing may be written for the scope's project, which the registry
  // does not know (its temporary id may later belong to another project); none when registered.
  std::optional<std::string> write_refusal(const Scope& scope) const;
  // For the tools that write or remove data of the scope's pair: write_refusal, or, for an
  // environment of the project that the store holds nothing of, the line naming the
  // environments the registry lists (as the commands that remove data refuse it): emptying it
  // would report success while the data meant stays, and what is written to it no replica
  // serves, as the server registers nothing. None when the store holds the pair.
  std::optional<std::string> removal_refusal(const Scope& scope) const;
  // For everything that writes the store or the settings it is used with (the writing tools, the
  // scheduler): the line refusing `writer` when the store in use is another home's, as on a
  // copied home; none otherwise.
  std::optional<std::string> stray_store_refusal(std::string_view writer) const;
  // In that state, the line the commands that go on warn with; none otherwise.
  std::optional<std::string> stray_store_warning() const;

  // ---- session choices ---------------------------------------------------------------------

  std::optional<std::string> stored_project(const std::string& key) const;
  // The session's choice of `project` (use_project), bound to the registration the registry lists
  // under that slug now: should that registration go, the session's scoped calls are refused.
  void store_project(const std::string& key, const std::string& project);
  // The same, bound to `registration`, read by the caller before it checked the choice (so the
  // choice holds the project it checked, never one registered under its name since).
  void store_project(const std::string& key, const std::string& project, std::optional<std::string> registration);
  // What a choice of `project` is bound to: its registration now; none when unread or unlisted
  // (a choice bound to none is refused by the next call that reads the registry).
  std::optional<std::string> choice_registration(const config::Settings& settings, const std::string& project) const;
  void store_environment(const std::string& key, const std::string& environment);
  // Drops the choices of a session that has ended.
  void forget_session(const std::string& key);

  // Number of systems kept for pairs other than the start-up pair.
  std::size_t cached_systems() const;

  // ---- stopping ----------------------------------------------------------------------------

  // The children tool calls run, which a stop of the server ends.
  ToolChildren& tool_children() { return tool_children_; }

 private:
  using Pair = std::pair<std::string, std::string>;

  SettingsPtr view_for(const SettingsPtr& settings, const std::string& project, const std::string& environment) const;
  // Drops the kept system of `pair`, whose project's id changed since it was built.
  void forget_system(const Pair& pair);
  std::vector<std::string> allowed_slugs(const config::Settings& settings, const Grant& grant) const;

  ServerHooks hooks_;
  ToolChildren tool_children_;
  std::atomic<SettingsPtr> settings_;
  SystemPtr startup_system_;
  // What the start-up pair's project was registered as at start; none when the store did not hold the pair.
  std::optional<std::string> startup_registration_;
  std::optional<config::StrayStoreRecord> stray_store_;  // set by start
  std::atomic<bool> local_transport_{false};
  std::atomic<bool> anonymous_owner_{false};
  std::stop_token stopping_;  // set before serving, only read from then on

  std::mutex settings_lock_;
  mutable std::mutex scope_values_mutex_;
  std::map<std::string, std::string, std::less<>> scope_values_;
  mutable std::mutex session_lock_;
  // A session's project: one it chose, or, under a grant reaching one project, the one it was
  // pinned to, which follows the grant. Either holds the registration it was made for.
  struct Choice {
    std::string project;
    std::optional<std::string> registration;
    bool chosen = true;
  };
  std::map<std::string, Choice> session_project_;
  // resolve_active_project's answer with the registration the session's choice holds (none when
  // the session holds no choice bound to one).
  std::optional<Choice> resolve_choice(const config::Settings& settings, const std::optional<Grant>& grant,
                                       const mcp::RequestContext& context);
  // The registration the registry lists under `project` now: none when it lists no such project.
  // Throws when the registry cannot be read.
  std::optional<std::string> registration_of(const config::Settings& settings, const std::string& project) const;
  // The registration whose tables the pair's system opens: none when the store does not hold the
  // pair. Throws when the registry cannot be read.
  std::optional<std::string> held_registration(const config::Settings& pair) const;
  std::map<std::string, std::string> session_env_;

  struct Cached {
    Cached(SystemPtr built, std::string held, std::uint64_t now)
        : system(std::move(built)), registration(std::move(held)), last_used(now) {}
    SystemPtr system;
    // What the pair's project was registered as when the system was built; the system serves
    // only while the registry lists that very registration.
    std::string registration;
    mutable std::atomic<std::uint64_t> last_used;
  };
  // The kept system of `pair` and the registration it was built for; null when none is kept.
  std::pair<SystemPtr, std::string> cached(const Pair& pair) const;

  const std::size_t max_cached_systems_;
  // Held for the whole build of a system, so each pair is built once.
  std::mutex systems_env_lock_;
  // Held only for a look-up or an insert, so cached pairs never wait for a build.
  mutable std::shared_mutex systems_env_map_lock_;
  std::map<Pair, Cached> systems_env_;
  // Ticks of use, for finding the system used longest ago.
  mutable std::atomic<std::uint64_t> use_clock_{0};
};

}  // namespace tovik::server
