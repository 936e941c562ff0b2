#pragma once

// The project registry: project slugs mapped to stable three-digit ids
// ("001"-"999", lowest free first, freed ids reused), with each project's
// environments, kept in "projects.json" in the persist directory. Collections
// are named after the id, so a rename never moves stored data.
//
// Changes live in memory until save(). save() is safe against other writers,
// in this process or another: under a lock on the file it re-reads what is on
// disk, replays this object's changes onto it and replaces the file
// atomically, so concurrent registrations never lose each other. The id a new
// project gets is therefore final only once save() returns (another writer may
// have taken it first, here or, through the claim save() is given, in another
// home); read it back with get() after saving.
//
// Each project registered here carries a random identity ("uid"), kept in the
// file, that tells it from a project another home registered under the same
// id or slug. Projects registered before identities were recorded have none,
// and are never given one: two homes would invent two.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovik::config {

// Every refusal of the registry; the message is one line, meant for users.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command that reads a project, or one environment of it, finds it missing
// from the registry.
class NotRegisteredError : public RegistryError {
 public:
  using RegistryError::RegistryError;
};

// The project is not registered.
class UnregisteredProjectError : public NotRegisteredError {
 public:
  using NotRegisteredError::NotRegisteredError;
};

// The project is registered, without the environment.
class UnregisteredEnvironmentError : public NotRegisteredError {
 public:
  using NotRegisteredError::NotRegisteredError;
};

// The standard lifecycle environments, in lifecycle order. Any slug is a valid
// environment; the list only appears in the refusal message.
inline constexpr std::array<std::string_view, 4> STANDARD_ENVIRONMENTS = {"dev", "col", "pre", "prd"};
inline constexpr const auto& ENVIRONMENTS = STANDARD_ENVIRONMENTS;

// Project slugs and environments: 1 to 32 characters, a lower-case letter
// followed by lower-case letters, digits and "-".
inline constexpr std::string_view SLUG_PATTERN = "^[a-z][a-z0-9-]{0,31}$";

// The reserved project that holds the bundled user guide.
inline constexpr std::string_view HELP_PROJECT = "tovik-help";
inline constexpr int REGISTRY_VERSION = 1;

// The code folder one environment of a project reads its code from, pinned by the first act that
// named it (ingestion/code_pins.h holds the rule).
struct CodePin {
  std::string folder;    // its real path: absolute, links resolved
  std::string identity;  // util::fs::FolderIdentity::text(); empty when the folder was not there yet
  std::string host;      // the host the identity was read on
  std::string pinned;    // UTC, "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const CodePin&) const = default;
};

struct ProjectRecord {
  std::string id;       // "001".."999"
  std::string slug;     // equal to the key the registry holds it under
  std::string created;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::vector<std::string> environments{};
  std::string description{};
  std::string uid{};    // 32 hex digits made at registration; empty for older projects
  // Each environment's code folder, by environment; none until a code folder was named for it.
  std::map<std::string, CodePin> code_pins{};
  // A pin recorded while one pin served every environment of a project ("code_pin"): it stands
  // for every environment without a pin of its own, as it did then.
  std::optional<CodePin> code_pin{};

  // The pin in force for `env`: its own, else the project's one from before pins were per
  // environment.
  std::optional<CodePin> code_pin_of(std::string_view env) const;
  // Whether any pin is recorded for the project.
  bool has_code_pin() const { return code_pin || !code_pins.empty(); }
  bool lists_environment(std::string_view env) const;
  // Appends `env` when not yet listed; neither validates nor sorts.
  void add_environment(std::string_view env);
  bool operator==(const ProjectRecord&) const = default;
};

// Whether the whole of `value` follows SLUG_PATTERN.
bool is_valid_slug(std::string_view value);
// Whether `value` is one or more of a-z and "_" (the axis part of a collection name).
bool is_valid_axis(std::string_view value);

// `slug` when it is 1-32 characters of [a-z0-9-] starting with a letter; else RegistryError.
std::string validate_slug(std::string_view slug);
// The same rule for environments, with a message listing the standard ones.
std::string validate_environment(std::string_view env);
// "<id>_<env>_<axis>" ("001_prd_specs"); refuses an id that is not three
// digits, then a bad environment, then an axis outside [a-z_]+.
// A project id as three digits with leading zeros, e.g. 7 -> "007".
std::string format_project_id(int number);

std::string collection_name(std::string_view project_id, std::string_view env, std::string_view axis);
// "demo-project".
std::string default_slug();

// Claims the id a project registered here was given, before the registry
// names it: the identity the project has under that id (its own, or the one
// another home registered the same slug with there: the same project), or
// nullopt when another project holds the id. What it throws ends the save
// with nothing written.
using IdClaim = std::function<std::optional<std::string>(const ProjectRecord&)>;

class ProjectRegistry {
 public:
  // An empty registry for `persist_dir`; the file is not read.
  explicit ProjectRegistry(std::filesystem::path persist_dir);

  // Reads projects.json into this registry (a missing file adds nothing).
  // Throws RegistryError for a file that is not JSON (a byte-order mark
  // included), has the wrong version, or holds an invalid slug, environment,
  // id (not 001-999) or an id twice, and when the store folder is a file or
  // lies under one (no store, rather than an empty one).
  ProjectRegistry& load();

  // Writes the changes made since the last load or save; nothing when there
  // are none. Each project registered by this object is first offered to
  // `claim` under its final id, and keeps the identity the claim gives; one
  // refused (or given an identity another project here has) takes the next
  // free id and is offered again, so the file never names a project under an
  // id `claim` refused. Throws RegistryError when the file on disk has become
  // unreadable (it is left as it is) or a change no longer applies to it
  // (e.g. another writer dropped the project); util::fs::FsError on
  // file-system failures; what `claim` throws. After a failure the changes
  // stay pending.
  void save(const IdClaim& claim = {});

  // All records in ascending order of slug (code points).
  std::vector<ProjectRecord> projects() const;
  // The record of `slug`, nullopt when not registered; validates the slug.
  std::optional<ProjectRecord> get(std::string_view slug) const;
  // The record of `slug`, created with the lowest free id, the current time,
  // a new identity and `description` when not yet registered (an existing one
  // is returned unchanged). Adds no environment. The bundled guide's project
  // gets no identity: every home seeds it, and it is one project everywhere.
  ProjectRecord ensure(std::string_view slug, std::string_view description = "");
  // Registers `listed`, a project another home's registry lists, as that
  // registry lists it: its id, identity, stamp and description, with no
  // environment (the caller adds those it holds); one registered already is
  // returned unchanged. Throws RegistryError when this registry gives the id
  // to another project.
  ProjectRecord take_in(const ProjectRecord& listed);
  // Adds `env` to the project's environments, kept sorted without duplicates.
  ProjectRecord add_environment(std::string_view slug, std::string_view env);
  // Replaces the project's environment list (each validated), as given.
  ProjectRecord set_environments(std::string_view slug, std::vector<std::string> environments);
  // Moves the record to `new_slug`; id, stamp and environments stay.
  ProjectRecord rename(std::string_view old_slug, std::string_view new_slug);
  // Removes the record; its id is free again.
  ProjectRecord drop(std::string_view slug);
  // Pins the code folder of the project's environment `env` (none: unpins it). The caller checks
  // the pin against the others' under their lock (ingestion/code_pins.h). An environment taken
  // off the project's list (set_environments) loses its pin.
  ProjectRecord set_code_pin(std::string_view slug, std::string_view env, std::optional<CodePin> pin);
  // Keeps `ids` from being given to a new project by this registry object,
  // also when save() replays a registration onto what another writer saved:
  // for ids under which stored data still lies though no project holds them.
  void reserve_ids(const std::set<std::string>& ids);

  // Whether `slug` is registered; the slug is not validated.
  bool contains(std::string_view slug) const { return projects_.contains(std::string(slug)); }
  std::size_t size() const { return projects_.size(); }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& persist_dir() const { return persist_dir_; }
  // Whether there are changes that save() would write.
  bool dirty() const { return !pending_.empty(); }

 private:
  struct Create {
    ProjectRecord record;
  };
  struct AddEnvironment {
    std::string slug, env;
  };
  struct SetEnvironments {
    std::string slug;
    std::vector<std::string> environments;
  };
  struct Rename {
    std::string old_slug, new_slug;
  };
  struct Drop {
    std::string slug;
  };
  struct SetCodePin {
    std::string slug, env;
    std::optional<CodePin> pin;
  };
  using Change = std::variant<Create, AddEnvironment, SetEnvironments, Rename, Drop, SetCodePin>;
  using Map = std::map<std::string, ProjectRecord>;

  // Applies `change` to `projects`: the change itself, and its replay onto
  // what another writer saved meanwhile. Throws RegistryError when it no
  // longer applies.
  static void apply(Map& projects, const Change& change, const std::set<std::string>& reserved);
  // Records `change` as pending and applies it to this registry.
  void change(Change change);
  // Offers each project this object registered, as `merged` holds it, to
  // `claim`, moving a refused one to the next free id until one is taken.
  void claim_new_ids(Map& merged, const IdClaim& claim);

  std::filesystem::path persist_dir_;
  std::filesystem::path path_;
  Map projects_;
  std::vector<Change> pending_;
  std::set<std::string> reserved_;
};

// The records the bytes of a registry file hold, in ascending order of slug;
// RegistryError, as load() throws it, for anything that is not a registry.
std::vector<ProjectRecord> parse_registry_file(std::string_view bytes);

// The bytes of a registry file holding `records`, as save() writes them.
std::string registry_file_text(const std::vector<ProjectRecord>& records);

// A registry for `persist_dir`, loaded.
ProjectRegistry open_registry(const std::filesystem::path& persist_dir);

// The record of `slug`. Throws UnregisteredProjectError when it is not
// registered, with one line naming the store and the projects it does hold,
// for readers that must not answer for a project nobody ingested.
ProjectRecord require_registered(const ProjectRegistry& registry, std::string_view slug);

// The same, and the record must list `environment`; otherwise
// UnregisteredEnvironmentError, one line naming the environments it lists.
ProjectRecord require_registered(const ProjectRegistry& registry, std::string_view slug,
                                 std::string_view environment);

}  // namespace tovik::config
