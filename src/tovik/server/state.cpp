/*
 * Settles for each tool call which project and environment it works on and hands it a system
 * opened for that pair. require_loaded is the main path: it takes the current settings, resolves
 * the caller's grant, environment and project, then asks system_for for the start-up system, a
 * kept one, a new one or an empty one. A project choice and a kept system both remember the
 * registration they were made for, so a slug that is dropped and registered anew is not mistaken
 * for the old project. Session choices live under session_lock_; systems_env_lock_ lets one build
 * run at a time, while systems_env_map_lock_ guards the map of kept systems. start has to run
 * before require_loaded can succeed.
 */
#include "tovik/server/state.h"

#include <algorithm>

#include "tovik/auth/principal.h"
#include "tovik/config/registry.h"
#include "tovik/factory/held_pairs.h"
#include "tovik/server/empty_system.h"
#include "tovik/snapshot/config.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

SystemPtr build_read_only(const SettingsPtr& settings) {
  return std::make_shared<const factory::TovikSystem>(
      factory::build_system(settings, factory::BuildOptions{.graph_read_only = true, .with_reranker = true}));
}

// Looks up by project alone; whether the store also holds the environment is a separate question,
// put to holds_pair.
std::optional<config::ProjectRecord> registry_record(const config::Settings& settings) {
  return config::open_registry(settings.persist_dir).get(settings.project);
}

// What tells one registration of a project from another made later under the same slug, which
// may get the same id: its identity, else, for projects registered before identities, its id and
// creation stamp.
std::string registration_text(const config::ProjectRecord& record) {
  // Without an identity, id "7" and stamp "T1" give "id 7 created T1", so a later registration
  // that gets id 7 again still differs by its stamp.
  if (!record.uid.empty()) return record.uid;
  return "id " + record.id + " created " + record.created;
}

std::vector<std::string> registry_slugs(const config::Settings& settings) {
  std::vector<std::string> slugs;
  for (const auto& record : config::open_registry(settings.persist_dir).projects()) slugs.push_back(record.slug);
  return slugs;
}

// ['alpha', 'beta'], or "NONE (access denied)" for an empty list.
// A copy of `settings` working on another pair; every other field stays.
SettingsPtr scoped_copy(const config::Settings& settings, const std::string& project, const std::string& environment) {
  // Works on a new object because the settings passed in are shared with other calls, which must
  // keep seeing their own pair.
  auto copy = std::make_shared<config::Settings>(settings);
  copy->project = project;
  copy->environment = environment;
  return copy;
}

std::string accessible_list(const std::vector<std::string>& slugs) {
  if (slugs.empty()) return "NONE (access denied)";
  return util::text::py_list_repr(slugs);
}

}  // namespace

bool grant_reaches(const Grant& grant, const std::string& project) { return grant.allows_project(project); }

std::string unregistered_project_note(const std::string& project, const std::vector<std::string>& registered) {
  return "Project " + util::text::py_repr(project) +
         " is not registered in this store, so every query answers empty. Registered projects: " +
         (registered.empty() ? std::string("none") : util::text::py_list_repr(registered)) +
         ". Check the server's --project (or TOVIK_PROJECT) or choose one with use_project, or ingest this project "
         "first with tovik-ingest.";
}

// The limit is raised to at least 1: system_for evicts once the map's size reaches the limit, and
// with 0 it would take the oldest entry of an empty map. Hooks left unset get the real
// implementations below.
ServerState::ServerState(ServerHooks hooks, std::size_t max_cached_systems)
    : hooks_(std::move(hooks)), max_cached_systems_(std::max<std::size_t>(1, max_cached_systems)) {
  if (!hooks_.build_system) hooks_.build_system = build_read_only;
  if (!hooks_.holds_pair) hooks_.holds_pair = factory::store_holds_pair;
  if (!hooks_.build_empty_system) hooks_.build_empty_system = empty_system;
  // Has to be settled before registered_projects gets its default, since this step tells by that
  // hook whether the caller supplied a list of its own.
  if (!hooks_.registered_record) {
    if (hooks_.registered_projects) {
      // Derives a record from the supplied list, so both hooks agree on what is registered. Each
      // listing of a slug yields the same id and stamp, so registration checks built on it notice
      // a slug that disappears, but not one that was dropped and listed again.
      hooks_.registered_record = [listed = hooks_.registered_projects](const config::Settings& settings) {
        const auto slugs = listed(settings);
        std::optional<config::ProjectRecord> record;
        if (std::find(slugs.begin(), slugs.end(), settings.project) != slugs.end()) {
          record = config::ProjectRecord{.id = "", .slug = settings.project, .created = "listed"};
        }
        return record;
      };
    } else {
      hooks_.registered_record = registry_record;
    }
  }
  if (!hooks_.registered_projects) hooks_.registered_projects = registry_slugs;
  if (!hooks_.grant_of) hooks_.grant_of = auth::grant_of;
  if (!hooks_.admin_scope_of) hooks_.admin_scope_of = auth::admin_scope_of;
}

void ServerState::start(SettingsPtr settings, SystemPtr startup_system,
                        std::optional<config::StrayStoreRecord> stray_store) {
  stray_store_ = std::move(stray_store);
  startup_system_ = std::move(startup_system);
  if (startup_system_) {
    try {
      // Taken from the system's own settings, not from `settings`, because system_for compares it
      // with the registration held for that system's pair.
      startup_registration_ = held_registration(*startup_system_->settings);
    } catch (const std::exception&) {
      // Unread: the start-up system serves its pair as long as the registry cannot be read.
    }
  }
  // Published last, so that the start-up system and its registration are already in place when the
  // settings appear.
  replace_settings(std::move(settings));
}

void ServerState::reload_settings() {
  // The load finishes before anything is replaced; if it throws, the running settings stay as they
  // were.
  replace_settings(std::make_shared<const config::Settings>(config::load_settings(scope_values())));
}

void ServerState::set_scope_values(std::map<std::string, std::string, std::less<>> values) {
  std::lock_guard lock(scope_values_mutex_);
  scope_values_ = std::move(values);
}

std::map<std::string, std::string, std::less<>> ServerState::scope_values() const {
  // Hands out a copy, so that callers can load settings from it without holding the mutex.
  std::lock_guard lock(scope_values_mutex_);
  return scope_values_;
}

void ServerState::forget_scope_value(std::string_view field) {
  std::lock_guard lock(scope_values_mutex_);
  // Looks up by string_view and erases by iterator, which needs no temporary string; a field that
  // is not there is no error.
  if (const auto found = scope_values_.find(field); found != scope_values_.end()) scope_values_.erase(found);
}

// Works out two levels of right: admin, and server_admin for settings that touch every tenant.
// Under a grant the two come from different sources; without one they are equal, and the first
// source that knows the caller decides: the admin scope, then the stdio transport, then the
// anonymous-owner setting.
CallerRights ServerState::caller_rights(const mcp::RequestContext& context) const {
  CallerRights rights{.grant = hooks_.grant_of ? hooks_.grant_of(context) : std::nullopt};
  const std::optional<bool> admin_scope = hooks_.admin_scope_of ? hooks_.admin_scope_of(context) : std::nullopt;
  if (rights.grant) {
    rights.admin = rights.grant->admin;
    // Being admin through a grant is not enough here: a grant with admin set and no admin scope
    // gives admin true and server_admin false.
    rights.server_admin = admin_scope.value_or(false);
    return rights;
  }
  if (admin_scope) {
    rights.admin = *admin_scope;
  } else if (context.transport == mcp::TransportKind::Stdio) {
    rights.admin = true;
  } else {
    // An HTTP caller who was established but carries no scopes is not the owner either.
    rights.admin = context.principal == nullptr && anonymous_owner_;
  }
  rights.server_admin = rights.admin;
  return rights;
}

// Prefers the session id, then the serial, so serial 7 gives "obj-7". Serial 0 counts as no
// session, and the caller then gets nullopt.
std::optional<std::string> detail::session_key(const mcp::RequestContext& context) {
  if (context.session_id && !context.session_id->empty()) return *context.session_id;
  if (context.session_serial != 0) return "obj-" + std::to_string(context.session_serial);
  return std::nullopt;
}

// Calls without any session share the one LOCAL_SID entry, so a choice made by one of them holds
// for the others.
std::string detail::session_key_or_local(const mcp::RequestContext& context) {
  return detail::session_key(context).value_or(std::string(LOCAL_SID));
}

// Sorted, so that lists shown to callers keep a steady order. A registry that cannot be read gives
// an empty list instead of an exception; write_refusal then refuses, because it finds no project
// registered.
std::vector<std::string> ServerState::existing_projects(const config::Settings& settings) const {
  try {
    auto slugs = hooks_.registered_projects(settings);
    std::sort(slugs.begin(), slugs.end());
    return slugs;
  } catch (...) {
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> ServerState::available(const config::Settings& settings,
                                                                       const Grant& grant) const {
  return authz::available_projects(grant, existing_projects(settings));
}

std::vector<std::string> ServerState::allowed_slugs(const config::Settings& settings, const Grant& grant) const {
  std::vector<std::string> slugs;
  for (auto& [slug, level] : available(settings, grant)) slugs.push_back(std::move(slug));
  return slugs;
}

// Unset or blank counts as on; any other text must be truthy to keep it on. The variable is read
// at each call, so a change in the process environment takes effect without a restart.
bool detail::local_multiproject() {
  const auto value = util::env::get("TOVIK_LOCAL_MULTIPROJECT");
  if (!value || util::text::strip(*value).empty()) return true;
  return util::text::is_truthy(*value);
}

std::string session_project_gone(const std::string& project, bool out_of_grant, std::string_view done) {
  return "project " + util::text::py_repr(project) + " of this session is " +
         (out_of_grant ? "no longer in your grant" : "no longer registered") + "; nothing was " + std::string(done) +
         "; choose one with use_project";
}

// Returns nullopt when the slug is not listed, and lets a failed registry read throw, so that
// callers can tell "gone" from "unread".
std::optional<std::string> ServerState::registration_of(const config::Settings& settings,
                                                        const std::string& project) const {
  const auto record = hooks_.registered_record(*scoped_copy(settings, project, settings.environment));
  if (!record) return std::nullopt;
  return registration_text(*record);
}

namespace {

// The registration a system of `record`'s pair opens, with the id: the tables it opens are named by it.
std::string held_as(const config::ProjectRecord& record) { return registration_text(record) + " as " + record.id; }

}  // namespace

// Gives nullopt both for an unregistered project and for a registered one whose pair the store
// does not hold. A failed read throws.
std::optional<std::string> ServerState::held_registration(const config::Settings& pair) const {
  const auto record = hooks_.registered_record(pair);
  if (!record || !hooks_.holds_pair(pair)) return std::nullopt;
  return held_as(*record);
}

// The project part of resolve_choice; ChoiceGone passes through to the caller.
std::optional<std::string> ServerState::resolve_active_project(const config::Settings& settings,
                                                               const std::optional<Grant>& grant,
                                                               const mcp::RequestContext& context) {
  const auto choice = resolve_choice(settings, grant, context);
  if (!choice) return std::nullopt;
  return choice->project;
}

// Without a grant the result is the session's stored choice or else the settings' project. Under a
// grant it is the session's own choice, a pin to the single reachable project, or nullopt when the
// caller must choose. Throws ChoiceGone when a stored choice no longer holds and may not be
// replaced silently.
std::optional<ServerState::Choice> ServerState::resolve_choice(const config::Settings& settings,
                                                               const std::optional<Grant>& grant,
                                                               const mcp::RequestContext& context) {
  const auto unbound = [](const std::string& project) { return Choice{.project = project, .registration = std::nullopt, .chosen = false}; };
  // Read before the lock: the session lock is never held across a registry read.
  const auto key = grant ? detail::session_key(context) : std::optional(detail::session_key_or_local(context));
  // Under a grant a call without a session has no key: falling back to LOCAL_SID would let callers
  // with different grants share one project choice.
  const bool keyed = key && !key->empty();
  // With local multi-project off, stored choices are not even looked at.
  if (!grant && !detail::local_multiproject()) return unbound(settings.project);
  std::optional<Choice> stored;
  if (keyed) {
    std::lock_guard lock(session_lock_);
    if (const auto found = session_project_.find(*key); found != session_project_.end()) stored = found->second;
  }
  // Whether the registry lists the registration `choice` was made for; an unread registry takes
  // nothing away.
  const auto still_registered = [this, &settings](const Choice& choice) {
    try {
      // Both sides are optional. A choice stored without a registration matches only while its
      // slug is not listed; as soon as the registry shows a record for it, the comparison fails.
      return registration_of(settings, choice.project) == choice.registration;
    } catch (const std::exception&) {
      return true;
    }
  };
  if (!grant) {
    if (!stored || stored->project.empty()) return unbound(settings.project);
    if (!still_registered(*stored)) throw ChoiceGone(session_project_gone(stored->project, false));
    return stored;
  }
  const auto allowed = allowed_slugs(settings, *grant);
  const auto reaches = [&allowed](const std::string& project) {
    return std::find(allowed.begin(), allowed.end(), project) != allowed.end();
  };
  if (stored && stored->chosen) {
    // A session's own choice is never swapped for another project behind its back.
    if (!still_registered(*stored)) throw ChoiceGone(session_project_gone(stored->project, false));
    // Tested after the registration, so a project that is both dropped and out of reach is
    // reported as no longer registered.
    if (!reaches(stored->project)) throw ChoiceGone(session_project_gone(stored->project, true));
    return stored;
  }
  // A pin, unlike a choice, may lapse quietly: if it fails here, the code below pins anew or
  // returns nullopt.
  if (stored && reaches(stored->project) && still_registered(*stored)) return stored;
  // With alpha and beta both reachable, or nothing at all, there is no single answer;
  // require_loaded turns the nullopt into a request to call use_project.
  if (allowed.size() != 1) return std::nullopt;
  // Pinned to the one project the grant reaches, until the grant or the registry says otherwise.
  Choice pinned{.project = allowed.front(), .registration = std::nullopt, .chosen = false};
  try {
    pinned.registration = registration_of(settings, pinned.project);
  } catch (const std::exception&) {
    // Unread: pinned to the slug alone; the next read of the registry settles it.
  }
  // A call without a key gets its pin worked out afresh each time, as there is no session to store
  // it under.
  if (keyed) {
    std::lock_guard lock(session_lock_);
    // Looked up again because the lock was released during the registry reads, and another call of
    // the session may have stored something since.
    const auto found = session_project_.find(*key);
    // A choice made meanwhile stands.
    if (found == session_project_.end() || !found->second.chosen) session_project_[*key] = pinned;
    else return found->second;
  }
  return pinned;
}

std::string ServerState::resolve_active_env(const config::Settings& settings, const mcp::RequestContext& context) {
  const std::string key = detail::session_key_or_local(context);
  std::lock_guard lock(session_lock_);
  const auto found = session_env_.find(key);
  // An empty stored environment counts as none. The name is not checked against the store here;
  // system_for answers a pair the store does not hold with an empty system.
  if (found == session_env_.end() || found->second.empty()) return settings.environment;
  return found->second;
}

void ServerState::forget_system(const Pair& pair) {
  SystemPtr gone;  // closed, when no call uses it any more, after the map is unlocked
  // Must stay declared after `gone`: locals are destroyed in reverse order, so the map is unlocked
  // before the reference is dropped and the system possibly closed.
  std::unique_lock write(systems_env_map_lock_);
  if (const auto found = systems_env_.find(pair); found != systems_env_.end()) {
    gone = std::move(found->second.system);
    systems_env_.erase(found);
  }
}

// A miss is a null system with an empty registration. The returned pointer keeps the system alive
// even if it is evicted right afterwards.
std::pair<SystemPtr, std::string> ServerState::cached(const Pair& pair) const {
  std::shared_lock read(systems_env_map_lock_);
  const auto found = systems_env_.find(pair);
  if (found == systems_env_.end()) return {};
  // Written under a shared lock, so several calls may get here at once; the entry's stamp and the
  // clock have to bear concurrent updates.
  found->second.last_used = ++use_clock_;
  return {found->second.system, found->second.registration};
}

// Reads the registry first, then tries the start-up system, the kept systems, an empty system and
// finally a build. `chosen` is the registration of the session's own choice; nullopt skips that
// check.
SystemPtr ServerState::system_for(const SettingsPtr& settings, const std::string& project,
                                  const std::optional<std::string>& environment,
                                  const std::optional<std::string>& chosen) {
  const std::string env = environment && !environment->empty() ? *environment : settings->environment;
  const SettingsPtr scoped = scoped_copy(*settings, project, env);
  // A system belongs to the registration its tables were opened for, not to the slug or the id:
  // once the registry no longer lists that registration (dropped here or by another replica, its
  // id given to another project, registered anew), the system serves no more and is let go.
  bool unread = false;
  // Set only when the project is registered and the pair is held. Registration "u1" with id 7
  // gives "u1 as 7"; if the project is dropped and id 7 goes to a new registration "u2", the text
  // becomes "u2 as 7" and the kept system no longer matches.
  std::optional<std::string> held;
  std::optional<config::ProjectRecord> record;
  try {
    record = hooks_.registered_record(*scoped);
    if (record && hooks_.holds_pair(*scoped)) held = held_as(*record);
  } catch (const std::exception&) {
    unread = true;  // the systems kept stand until the registry can be read again
  }
  // Read once with what is opened: a session's choice gone since it was resolved (dropped and
  // registered anew under its name meanwhile) is refused, never served the new project.
  if (chosen && !unread && (!record || registration_text(*record) != *chosen)) {
    throw ChoiceGone(session_project_gone(project, false));
  }
  // The comparison also holds when both sides are nullopt: a server started on a pair the store
  // does not hold keeps serving its start-up system until the pair appears, and then a new system
  // is built for it.
  if (startup_system_ && project == startup_system_->settings->project && env == startup_system_->environment &&
      (unread || held == startup_registration_)) {
    return startup_system_;
  }
  const Pair pair{project, env};
  const auto current = [&](const std::pair<SystemPtr, std::string>& kept) {
    return kept.first && (unread || kept.second == held);
  };
  // The usual way out: a kept system is served without waiting for a build in progress.
  if (auto kept = cached(pair); current(kept)) return kept.first;
  // Only what the store holds is opened and kept: callers may name any environment.
  if (unread && !hooks_.holds_pair(*scoped)) return hooks_.build_empty_system(scoped);
  // The registry was read and the pair is not held, so a system still kept for it belongs to a
  // registration that is gone. The empty system is not put in the map, so it cannot push a real
  // one out.
  if (!unread && !held) {
    forget_system(pair);
    return hooks_.build_empty_system(scoped);
  }
  // Builds run one at a time, for different pairs too. The map is checked again because another
  // call may have built this pair during the wait. The map's own lock is not held while building,
  // so calls served from the map go on.
  std::lock_guard build(systems_env_lock_);
  if (auto kept = cached(pair); current(kept)) return kept.first;
  // A stale entry has to go first, because try_emplace below would leave it in place and drop the
  // new system.
  forget_system(pair);
  // A failed build leaves nothing behind; the next call tries again.
  SystemPtr system = hooks_.build_system(scoped);
  SystemPtr evicted;  // closed, when no call uses it any more, after the map is unlocked
  std::unique_lock write(systems_env_map_lock_);
  if (systems_env_.size() >= max_cached_systems_) {
    // The system used longest ago makes way; calls still using it keep it until they end.
    auto oldest = systems_env_.begin();
    // With last_used stamps 5, 3 and 9 the entry stamped 3 goes. The map lock is held throughout,
    // so no stamp moves during the search.
    for (auto entry = systems_env_.begin(); entry != systems_env_.end(); ++entry) {
      if (entry->second.last_used < oldest->second.last_used) oldest = entry;
    }
    evicted = std::move(oldest->second.system);
    systems_env_.erase(oldest);
  }
  // If the registry was unread, `held` is empty and the entry is stored with "". That matches no
  // held registration, so the system is reused only while the registry stays unread and is built
  // anew once it can be read.
  systems_env_.try_emplace(pair, system, held.value_or(std::string()), ++use_clock_);
  return system;
}

SettingsPtr ServerState::view_for(const SettingsPtr& settings, const std::string& project,
                                  const std::string& environment) const {
  // The server's own pair gets the shared settings object itself, without a copy.
  if (project == settings->project && environment == settings->environment) return settings;
  return scoped_copy(*settings, project, environment);
}

// The entry point for tools that need a system. Settings are fetched once and used throughout, so
// a reload in the middle of a call cannot mix two versions. Throws StateError before start or when
// no project is selected, and lets ChoiceGone through.
Scope ServerState::require_loaded(const mcp::RequestContext& context) {
  const SettingsPtr settings = this->settings();
  if (!settings || !startup_system_) {
    throw StateError("tovik-server tools were called before main() initialized the system.");
  }
  const auto grant = current_grant(context);
  const std::string env = resolve_active_env(*settings, context);
  const auto choice = resolve_choice(*settings, grant, context);
  // Happens only under a grant, since resolve_choice gives every other caller a project.
  if (!choice) {
    throw StateError("No project selected for this session. Call `use_project` first. Projects you can access: " +
                     accessible_list(allowed_slugs(*settings, grant.value_or(Grant{}))) + ".");
  }
  const std::string project = choice->project;
  // Only a choice the session made itself is tied to its registration; a pinned or default project
  // follows whatever is now registered under the slug.
  Scope scope{view_for(settings, project, env), system_for(settings, project, env, choice->chosen ? choice->registration : std::nullopt)};
  const auto registered = existing_projects(*settings);
  // An unregistered project does not fail the call; the note travels with the scope to explain the
  // empty answers.
  if (std::find(registered.begin(), registered.end(), project) == registered.end()) {
    scope.unregistered_note = unregistered_project_note(project, registered);
  }
  return scope;
}

std::optional<std::string> ServerState::stray_store_refusal(std::string_view writer) const {
  if (!stray_store_) return std::nullopt;
  return config::stray_store_refusal(*stray_store_, writer);
}

std::optional<std::string> ServerState::stray_store_warning() const {
  if (!stray_store_) return std::nullopt;
  return config::stray_store_warning(*stray_store_);
}

// Returns nullopt when writing may go on. The registry is asked again rather than trusting the
// scope's note, so a project dropped since the scope was made is refused.
std::optional<std::string> ServerState::write_refusal(const Scope& scope) const {
  const std::string& project = scope.settings->project;
  const auto registered = existing_projects(*scope.settings);
  if (std::find(registered.begin(), registered.end(), project) != registered.end()) return std::nullopt;
  return "project " + util::text::py_repr(project) + " is not registered; nothing was written. Registered projects: " +
         (registered.empty() ? std::string("none") : util::text::py_list_repr(registered)) +
         ". Register it with a first `tovik-ingest <axis> --project " + project + " --path <folder>` run.";
}

// Stricter than write_refusal: it also asks about the environment, so a registered project can
// still be refused for a pair that is not registered.
std::optional<std::string> ServerState::removal_refusal(const Scope& scope) const {
  if (auto refusal = write_refusal(scope)) return refusal;
  const config::Settings& pair = *scope.settings;
  if (hooks_.holds_pair(pair)) return std::nullopt;
  try {
    // Called for its exception, whose text explains the refusal. If it does not throw, the pair is
    // registered although holds_pair said no, and removal may go on.
    config::require_registered(config::open_registry(pair.persist_dir), pair.project, pair.environment);
  } catch (const config::NotRegisteredError& error) {
    std::string refusal = error.what();
    // Another home may have registered it since this one last took blob storage's registry in.
    if (snapshot::SnapshotConfig::from_env().enabled) {
      refusal += " If another replica registered it, a run of the pair here (`tovik-ingest <axis> --project " +
                 pair.project + " --env " + pair.environment + " --path <folder>`) or a new start (tovik-boot) "
                 "takes it in.";
    }
    return refusal;
  }
  return std::nullopt;
}

// Returns pins as well as choices, unchecked against the registry; resolve_active_project is the
// one that checks.
std::optional<std::string> ServerState::stored_project(const std::string& key) const {
  std::lock_guard lock(session_lock_);
  const auto found = session_project_.find(key);
  if (found == session_project_.end()) return std::nullopt;
  return found->second.project;
}

// nullopt stands for both "not listed" and "could not be read".
std::optional<std::string> ServerState::choice_registration(const config::Settings& settings,
                                                             const std::string& project) const {
  try {
    return registration_of(settings, project);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the registration at the moment of storing. A caller that checks the project first should
// read the registration before that check and use the other overload, so that what is stored is
// what was checked.
void ServerState::store_project(const std::string& key, const std::string& project) {
  const SettingsPtr settings = this->settings();
  store_project(key, project, settings ? choice_registration(*settings, project) : std::nullopt);
}

void ServerState::store_project(const std::string& key, const std::string& project,
                                std::optional<std::string> registration) {
  std::lock_guard lock(session_lock_);
  // `chosen` marks this as the session's own decision, which resolve_choice refuses to replace,
  // and it overwrites a pin stored earlier.
  session_project_[key] = Choice{.project = project, .registration = std::move(registration), .chosen = true};
}

void ServerState::store_environment(const std::string& key, const std::string& environment) {
  std::lock_guard lock(session_lock_);
  session_env_[key] = environment;
}

// Drops only the session's choices; kept systems stay, as other sessions may share them.
void ServerState::forget_session(const std::string& key) {
  std::lock_guard lock(session_lock_);
  session_project_.erase(key);
  session_env_.erase(key);
}

// Leaves out the start-up system, which is held apart from the map and does not count towards the
// limit.
std::size_t ServerState::cached_systems() const {
  std::shared_lock read(systems_env_map_lock_);
  return systems_env_.size();
}

}  // namespace tovik::server
