/*
 * Maps project slugs to ids, environments, identities and code folder pins, and keeps that map as
 * JSON on disk. Bytes read go through read_registry() and parse_registry(), which check them into
 * ProjectRecords; serialise() turns records back into text. A mutating method validates its
 * arguments, takes the process mutex and passes a Change to change(), which applies it to
 * projects_ and queues it in pending_. save() replays that queue through the same apply() onto a
 * fresh read of the file, lets the claim settle new ids, writes, and then adopts the result. Load
 * before registering, since new ids are chosen from what projects_ holds.
 */
#include "tovik/config/registry.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/regex.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"
#include "tovik/util/time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

namespace tovik::config {
namespace fs = std::filesystem;
namespace json = util::json;
using util::text::py_repr;

namespace {

// The bound for ids handed out and ids read. It cannot grow alone: format_project_id(1000) gives
// four digits, which collection_name() refuses.
constexpr int kMaxId = 999;

// One lock for the whole process around every registry write.
std::mutex& registry_mutex() {
  // Built on first use, which the language makes thread-safe. std::mutex is not recursive, so
  // nothing called with it held, such as change() or apply(), may lock it again.
  static std::mutex mutex;
  return mutex;
}

// `quoted` arrives already quoted, because the refused value may be a string or, from the file, a
// JSON value of another type.
std::string environment_refusal(const std::string& quoted) {
  std::vector<std::string> standard(STANDARD_ENVIRONMENTS.begin(), STANDARD_ENVIRONMENTS.end());
  return "Invalid environment " + quoted + ": must match " + std::string(SLUG_PATTERN) +
         " (lowercase, start with a letter, max 32 chars, [a-z0-9-] only). Standard environments: " +
         util::text::py_tuple_repr(standard) + ".";
}

RegistryError not_registered(std::string_view slug) {
  return RegistryError("Project " + py_repr(slug) + " not registered.");
}

RegistryError already_exists(std::string_view slug) {
  return RegistryError("Project " + py_repr(slug) + " already exists.");
}

// The number of an id made only of decimal digits, else nullopt.
std::optional<int> id_number(std::string_view id) {
  // At most nine digits are let through, so the largest value, 999999999, fits an int and
  // std::stoi cannot overflow. Leading zeros do not count: "007" and "7" both give 7.
  if (id.empty() || id.size() > 9 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(std::string(id));
}

// Finds the lowest number from 1 up that neither a project nor a reserved id uses. With projects
// on "001" and "003" and "002" reserved, the result is "004". Ids that are not plain decimal take
// no number and so block nothing.
std::string next_id(const std::map<std::string, ProjectRecord>& projects, const std::set<std::string>& reserved) {
  std::set<int> used;
  for (const auto& [slug, record] : projects) {
    if (auto number = id_number(record.id)) used.insert(*number);
  }
  for (const std::string& id : reserved) {
    if (auto number = id_number(id)) used.insert(*number);
  }
  for (int candidate = 1; candidate <= kMaxId; ++candidate) {
    if (!used.contains(candidate)) return format_project_id(candidate);
  }
  throw RegistryError("Project ID space exhausted (000-999). Drop unused projects.");
}

// Compares by number as well as by text, so "7" counts as taken when a project holds "007". Ids
// that are not numbers can match by text alone.
bool id_in_use(const std::map<std::string, ProjectRecord>& projects, std::string_view id) {
  const auto number = id_number(id);
  return std::any_of(projects.begin(), projects.end(), [&](const auto& entry) {
    return entry.second.id == id || (number && id_number(entry.second.id) == number);
  });
}

// Whether a project other than `slug`'s carries the identity `uid`.
bool holds_uid_elsewhere(const std::map<std::string, ProjectRecord>& projects, const std::string& uid,
                         const std::string& slug) {
  return !uid.empty() && std::any_of(projects.begin(), projects.end(), [&](const auto& entry) {
    return entry.first != slug && entry.second.uid == uid;
  });
}

// Serves the message for a document that is not an object. The caller has ruled objects out, which
// leaves the number types for the default case.
std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::null: return "null";
    default: return "a number";
  }
}

// A pin as the file holds it; none when it names no folder (it pins nothing).
std::optional<CodePin> read_code_pin(const nlohmann::json& pin) {
  if (!pin.is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty, so a damaged `host` or
  // `identity` costs that field and not the whole pin.
  const auto text = [&](const char* key) {
    const auto found = pin.find(key);
    return found != pin.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text("folder").empty()) return std::nullopt;
  return CodePin{text("folder"), text("identity"), text("host"), text("pinned")};
}

nlohmann::json code_pin_json(const CodePin& pin) {
  return {{"folder", pin.folder}, {"host", pin.host}, {"identity", pin.identity}, {"pinned", pin.pinned}};
}

// Checks the whole file before handing anything back: the first broken rule throws, so callers
// never see part of a registry. `path` is used in messages only.
std::map<std::string, ProjectRecord> parse_registry(const std::string& bytes, const fs::path& path) {
  nlohmann::json data;
  try {
    data = json::loads(bytes);
  } catch (const json::JsonError& error) {
    throw RegistryError(std::string("projects.json is corrupted: ") + error.what());
  }
  if (!data.is_object()) {
    throw RegistryError("projects.json version mismatch: expected 1, got " + json_type_name(data) +
                        " instead of an object");
  }
  const auto version = data.find("version");
  // The comparison is made as a double, so 1 and 1.0 are both accepted, while a string "1" or a
  // boolean is refused as not being a number.
  if (version == data.end() || !version->is_number() || version->get<double>() != REGISTRY_VERSION) {
    throw RegistryError("projects.json version mismatch: expected 1, got " +
                        (version == data.end() ? std::string("None") : json::py_repr(*version)));
  }
  const auto projects_it = data.find("projects");
  std::map<std::string, ProjectRecord> out;
  // A registry with no `projects`, or with a falsy one, is a valid empty registry. A truthy value
  // that is not an object is refused just below.
  if (projects_it == data.end() || !json::py_truthy(*projects_it)) return out;
  if (!projects_it->is_object()) throw RegistryError("projects.json: `projects` must be an object.");

  const std::string file = path.string();
  // These two indexes live for the length of the loop and catch a second project with the same id
  // or identity, keeping the first slug so that the message can name both.
  std::map<int, std::string> slug_of_id;
  std::map<std::string, std::string> slug_of_uid;
  for (const auto& [slug, value] : projects_it->items()) {
    validate_slug(slug);
    if (!value.is_object() || !value.contains("id")) {
      throw RegistryError(file + ": project " + py_repr(slug) + " must be an object with an `id`.");
    }
    // The id keeps the text it has in the file; only the checks below use its number.
    ProjectRecord record{.id = json::py_str(value["id"]), .slug = slug, .created = ""};
    const auto number = id_number(record.id);
    if (!number || *number < 1 || *number > kMaxId) {
      throw RegistryError(file + ": project " + py_repr(slug) + " has the invalid id " + py_repr(record.id) +
                          " (ids are 001 to 999).");
    }
    // Keyed by number, so two projects with the ids "7" and "007" are refused as sharing one id.
    if (auto [it, fresh] = slug_of_id.emplace(*number, slug); !fresh) {
      throw RegistryError(file + ": projects " + py_repr(it->second) + " and " + py_repr(slug) +
                          " share the id " + py_repr(record.id) + ".");
    }
    if (value.contains("created")) record.created = json::py_str(value["created"]);
    if (value.contains("description")) record.description = json::py_str(value["description"]);
    if (value.contains("uid")) record.uid = json::py_str(value["uid"]);
    // Pins are read leniently: a malformed one is left out without an error, whereas a bad id or
    // environment name refuses the file.
    if (const auto pin = value.find("code_pin"); pin != value.end()) record.code_pin = read_code_pin(*pin);
    if (const auto pins = value.find("code_pins"); pins != value.end() && pins->is_object()) {
      for (const auto& [env, pin] : pins->items()) {
        if (!is_valid_slug(env)) continue;  // no environment's: it pins nothing
        if (auto read = read_code_pin(pin)) record.code_pins.emplace(env, std::move(*read));
      }
    }
    // One identity is one project: two records of it would be taken for one.
    if (auto [it, fresh] = slug_of_uid.emplace(record.uid, slug); !record.uid.empty() && !fresh) {
      // Records without an identity also enter the map under the empty string, but the test on
      // record.uid keeps them from clashing, so several such projects can stand side by side.
      throw RegistryError(file + ": projects " + py_repr(it->second) + " and " + py_repr(slug) +
                          " share the identity " + py_repr(record.uid) + ".");
    }
    if (value.contains("environments") && json::py_truthy(value["environments"])) {
      const nlohmann::json& envs = value["environments"];
      if (!envs.is_array()) {
        throw RegistryError(file + ": `environments` of project " + py_repr(slug) + " must be a list.");
      }
      // The order in the file is kept, and so are repeated names; nothing is sorted here.
      for (const nlohmann::json& env : envs) {
        if (!env.is_string()) throw RegistryError(environment_refusal(json::py_repr(env)));
        record.environments.push_back(validate_environment(env.get<std::string>()));
      }
    }
    out[slug] = std::move(record);
  }
  return out;
}

// Why `persist_dir` cannot hold a store although no registry could be read in
// it: the first part of its path that exists and is no folder.
std::string not_a_store_folder(const fs::path& persist_dir) {
  // Builds the path up one component at a time. If /data/store is a file and the store folder is
  // /data/store/main, the walk passes / and /data and stops at /data/store, which the message then
  // names.
  fs::path part;
  for (const fs::path& name : persist_dir) {
    part /= name;
    std::error_code ec;
    const fs::file_status status = fs::status(part, ec);
    // Components that are missing or cannot be examined are passed over. fs::status follows links,
    // so a link to a folder counts as a folder.
    if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
    return "Cannot use the store folder " + persist_dir.string() + ": " + part.string() +
           (fs::is_regular_file(status) ? " is a file, not a folder." : " is not a folder.");
  }
  // Reached when the walk found no culprit, for instance because the path changed after the failed
  // read.
  return "Cannot use the store folder " + persist_dir.string() + ": it is not a folder.";
}

// The registry file's content, or an empty map when there is no such file. One
// that cannot be read, a FIFO or a folder in its place included, is refused
// (util::fs::FsError) like any unreadable registry: it may list projects. A
// store folder that is a file (or lies under one) is no empty store: refused
// with RegistryError naming it.
std::map<std::string, ProjectRecord> read_registry(const fs::path& path) {
  std::string bytes;
  try {
    bytes = util::state_file::read_bytes(path);
  } catch (const util::fs::FsError& e) {
    // Only a missing file counts as an empty registry. Treating other read errors the same way
    // would let save() replace a file that still lists projects.
    if (e.not_found()) return {};
    if (e.code() == std::errc::not_a_directory) throw RegistryError(not_a_store_folder(path.parent_path()));
    throw;
  }
  return parse_registry(bytes, path);
}

// The slug is written as the object key and not inside the record, so each record's slug must
// equal its map key. Sorted keys and fixed formatting make equal registries give equal text.
std::string serialise(const std::map<std::string, ProjectRecord>& projects) {
  nlohmann::json records = nlohmann::json::object();
  for (const auto& [slug, record] : projects) {
    records[slug] = {{"id", record.id},
                     {"created", record.created},
                     {"environments", record.environments},
                     {"description", record.description}};
    // Written only where there is one, so older files keep their bytes.
    if (!record.uid.empty()) records[slug]["uid"] = record.uid;
    if (record.code_pin) records[slug]["code_pin"] = code_pin_json(*record.code_pin);
    // The `code_pins` object comes into being with the first pin, so a project without any gets no
    // such key.
    for (const auto& [env, pin] : record.code_pins) records[slug]["code_pins"][env] = code_pin_json(pin);
  }
  const nlohmann::json data = {{"projects", records}, {"version", REGISTRY_VERSION}};
  return json::dumps(data, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

// Sorts the whole list and not just the new entry, so a list stored unsorted by set_environments()
// becomes sorted on the next addition. A name already present leaves the order alone.
void insert_sorted(std::vector<std::string>& list, const std::string& env) {
  if (std::find(list.begin(), list.end(), env) != list.end()) return;
  list.push_back(env);
  std::sort(list.begin(), list.end());
}

}  // namespace

bool is_valid_slug(std::string_view value) {
  // Compiled once, on the first call, and shared by later calls.
  static const util::regex::Regex slug_re{std::string(SLUG_PATTERN)};
  return slug_re.full_match(value).has_value();
}

bool is_valid_axis(std::string_view value) {
  static const util::regex::Regex axis_re("[a-z_]+");
  return axis_re.full_match(value).has_value();
}

std::optional<CodePin> ProjectRecord::code_pin_of(std::string_view env) const {
  // With a project-wide pin on /a and a pin for "dev" on /b, "dev" gives /b and "prd" gives /a.
  if (const auto own = code_pins.find(std::string(env)); own != code_pins.end()) return own->second;
  return code_pin;
}

bool ProjectRecord::lists_environment(std::string_view env) const {
  return std::find(environments.begin(), environments.end(), env) != environments.end();
}

// Changes this record alone. get() and projects() hand out copies, so a change meant to be saved
// has to go through ProjectRegistry::add_environment().
void ProjectRecord::add_environment(std::string_view env) {
  if (!lists_environment(env)) environments.emplace_back(env);
}

// Returns an owned copy, so that callers can check a slug and obtain their map key in one step.
std::string validate_slug(std::string_view slug) {
  if (is_valid_slug(slug)) return std::string(slug);
  throw RegistryError("Invalid project slug " + py_repr(slug) + ": must match " + std::string(SLUG_PATTERN) +
                      " (lowercase, start with a letter, max 32 chars, [a-z0-9-] only).");
}

std::string validate_environment(std::string_view env) {
  if (is_valid_slug(env)) return std::string(env);
  throw RegistryError(environment_refusal(py_repr(env)));
}

std::string format_project_id(int number) {
  char buf[16];
  // Pads to three digits but does not cut: 42 gives "042", 1000 gives "1000". Callers keep the
  // number within kMaxId.
  std::snprintf(buf, sizeof buf, "%03d", number);
  return buf;
}

std::string collection_name(std::string_view project_id, std::string_view env, std::string_view axis) {
  static const util::regex::Regex id_re("[0-9]{3}");
  if (!id_re.full_match(project_id)) {
    throw RegistryError("Invalid project_id " + py_repr(project_id) + ": must be 3 digits.");
  }
  validate_environment(env);
  if (!is_valid_axis(axis)) {
    throw RegistryError("Invalid axis " + py_repr(axis) + ": must be lowercase letters/underscore.");
  }
  // The parts can be told apart again: the id is three digits and an environment cannot contain
  // "_", so in "001_prd_api_docs" everything after the second "_" is the axis.
  return std::string(project_id) + "_" + std::string(env) + "_" + std::string(axis);
}

std::string default_slug() { return "demo-project"; }

ProjectRegistry::ProjectRegistry(fs::path persist_dir)
    : persist_dir_(std::move(persist_dir)), path_(layout::registry_file(persist_dir_)) {}

ProjectRegistry& ProjectRegistry::load() {
  // The file is read and checked in full before projects_ is touched, so a refused file changes
  // nothing. Records are laid over those already held, by slug; pending changes stay queued.
  for (auto& [slug, record] : read_registry(path_)) projects_[slug] = std::move(record);
  return *this;
}

// Runs on projects_ when a change is made and again on the fresh read in save(), so it must depend
// on its arguments alone. Each branch makes its refusals before it modifies the map.
void ProjectRegistry::apply(Map& projects, const Change& pending, const std::set<std::string>& reserved) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Create>) {
          if (projects.contains(c.record.slug)) return;  // registered meanwhile: that record stays
          ProjectRecord record = c.record;
          // The id was chosen from what this object knew. If two processes both picked "004", the
          // second to save finds it taken here and gets the next free id, say "005".
          if (id_in_use(projects, record.id)) record.id = next_id(projects, reserved);
          projects[record.slug] = std::move(record);
        } else if constexpr (std::is_same_v<C, AddEnvironment>) {
          auto it = projects.find(c.slug);
          if (it == projects.end()) throw not_registered(c.slug);
          insert_sorted(it->second.environments, c.env);
        } else if constexpr (std::is_same_v<C, SetEnvironments>) {
          auto it = projects.find(c.slug);
          if (it == projects.end()) throw not_registered(c.slug);
          // An environment taken off the list ends its pin.
          std::erase_if(it->second.code_pins, [&](const auto& pin) {
            // Only pins of environments on the current list can go. With "dev" and "prd" listed,
            // pins on "dev" and "qa", and the new list "prd", the pin of "dev" ends and that of
            // "qa" stays.
            return it->second.lists_environment(pin.first) &&
                   std::find(c.environments.begin(), c.environments.end(), pin.first) == c.environments.end();
          });
          // Has to follow the erasure above, which compares against the old list.
          it->second.environments = c.environments;
        } else if constexpr (std::is_same_v<C, Rename>) {
          auto it = projects.find(c.old_slug);
          if (it == projects.end()) throw not_registered(c.old_slug);
          // Also refuses renaming a project to the slug it already has.
          if (projects.contains(c.new_slug)) throw already_exists(c.new_slug);
          // Taken out before the erase, which destroys the map entry.
          ProjectRecord record = std::move(it->second);
          projects.erase(it);
          record.slug = c.new_slug;
          projects[c.new_slug] = std::move(record);
        } else if constexpr (std::is_same_v<C, SetCodePin>) {
          auto it = projects.find(c.slug);
          if (it == projects.end()) throw not_registered(c.slug);
          if (c.pin) {
            it->second.code_pins[c.env] = *c.pin;
          } else {
            // Removes the environment's own pin only; a project-wide code_pin, where there is one,
            // is then in force again.
            it->second.code_pins.erase(c.env);
          }
        } else {
          // Drop gets here by elimination. A new kind of Change needs a branch of its own above,
          // or it would be handled as a drop if it has a `slug`.
          projects.erase(c.slug);  // already gone is fine
        }
      },
      pending);
}

// Applies first and queues afterwards, so a refused change never reaches pending_, where it would
// make later saves fail. Callers hold the registry mutex.
void ProjectRegistry::change(Change change) {
  apply(projects_, change, reserved_);
  pending_.push_back(std::move(change));
}

void ProjectRegistry::claim_new_ids(Map& merged, const IdClaim& claim) {
  for (Change& pending : pending_) {
    auto* create = std::get_if<Create>(&pending);
    if (create == nullptr) continue;
    auto it = merged.find(create->record.slug);
    // Another writer registered the slug first: its record stands, and it claimed its own id.
    if (it == merged.end() || it->second.uid != create->record.uid) continue;
    // Ends because each refusal adds one id to reserved_, until an id is accepted or next_id()
    // throws when none is left.
    for (;;) {
      const auto uid = claim(it->second);
      if (uid && !holds_uid_elsewhere(merged, *uid, it->first)) {
        it->second.uid = *uid;
        break;
      }
      // Without this, a project refused "004" and then "005" would be sent back to "004", which
      // looks free once the project has moved off it. The reservation outlasts this save.
      reserved_.insert(it->second.id);
      it->second.id = next_id(merged, reserved_);
    }
    // Stored in the queued change too, so if the write fails, the next save() replays the
    // registration with the id and identity already claimed.
    create->record.id = it->second.id;
    create->record.uid = it->second.uid;
  }
}

void ProjectRegistry::save(const IdClaim& claim) {
  if (pending_.empty()) return;
  std::lock_guard guard(registry_mutex());
  // Comes before the lock and the write, so that a first save has a folder to work in.
  fs::create_directories(persist_dir_);
  util::fs::FileLock lock(path_);
  // Read only once the file lock is held: with an earlier read, a change saved by another process
  // in between would be overwritten.
  Map merged = read_registry(path_);
  for (const Change& pending : pending_) apply(merged, pending, reserved_);
  if (claim) claim_new_ids(merged, claim);
  util::fs::atomic_write(path_, serialise(merged));
  // Only after the write has succeeded: an exception before this point leaves projects_ and the
  // queue in place for another try. From here on the object also sees what other writers saved.
  projects_ = std::move(merged);
  pending_.clear();
}

std::vector<ProjectRecord> ProjectRegistry::projects() const {
  std::vector<ProjectRecord> out;
  out.reserve(projects_.size());
  for (const auto& [slug, record] : projects_) out.push_back(record);
  return out;
}

std::optional<ProjectRecord> ProjectRegistry::get(std::string_view slug) const {
  auto it = projects_.find(validate_slug(slug));
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

ProjectRecord ProjectRegistry::ensure(std::string_view slug, std::string_view description) {
  const std::string key = validate_slug(slug);
  std::lock_guard guard(registry_mutex());
  // A project already held queues nothing, so repeated calls do not make the registry dirty.
  if (auto it = projects_.find(key); it != projects_.end()) return it->second;
  ProjectRecord record{.id = next_id(projects_, reserved_),
                       .slug = key,
                       .created = util::time::utc_stamp(),
                       .environments = {},
                       .description = std::string(description),
                       .uid = key == HELP_PROJECT ? std::string() : util::hash::random_hex(16)};
  change(Create{record});
  return record;
}

ProjectRecord ProjectRegistry::take_in(const ProjectRecord& listed) {
  const std::string key = validate_slug(listed.slug);
  std::lock_guard guard(registry_mutex());
  if (auto it = projects_.find(key); it != projects_.end()) return it->second;
  // Checked ahead of change(), because the Create branch of apply() would move the project to
  // another id where this method has to refuse.
  for (const auto& [slug, record] : projects_) {
    if (record.id == listed.id) {
      throw RegistryError("project " + py_repr(key) + " is registered under id " + listed.id +
                          ", which this home gives to project " + py_repr(slug));
    }
  }
  ProjectRecord record = listed;
  record.slug = key;
  record.environments.clear();
  change(Create{record});
  return record;
}

ProjectRecord ProjectRegistry::add_environment(std::string_view slug, std::string_view env) {
  const std::string key = validate_slug(slug);
  const std::string environment = validate_environment(env);
  std::lock_guard guard(registry_mutex());
  auto it = projects_.find(key);
  if (it == projects_.end()) throw not_registered(key);
  const std::vector<std::string>& list = it->second.environments;
  // Skipping a listed environment keeps the queue empty, so a save() with nothing else to write
  // leaves the file alone.
  if (std::find(list.begin(), list.end(), environment) == list.end()) change(AddEnvironment{key, environment});
  return projects_.at(key);
}

ProjectRecord ProjectRegistry::set_environments(std::string_view slug, std::vector<std::string> environments) {
  const std::string key = validate_slug(slug);
  for (const std::string& env : environments) validate_environment(env);
  std::lock_guard guard(registry_mutex());
  // An unknown project is refused inside apply(). The list is queued even when it equals the
  // current one.
  change(SetEnvironments{key, std::move(environments)});
  return projects_.at(key);
}

ProjectRecord ProjectRegistry::rename(std::string_view old_slug, std::string_view new_slug) {
  const std::string from = validate_slug(old_slug);
  const std::string to = validate_slug(new_slug);
  std::lock_guard guard(registry_mutex());
  // Both refusals, an unknown old slug and a taken new one, come from apply(), before anything is
  // moved.
  change(Rename{from, to});
  return projects_.at(to);
}

ProjectRecord ProjectRegistry::drop(std::string_view slug) {
  const std::string key = validate_slug(slug);
  std::lock_guard guard(registry_mutex());
  auto it = projects_.find(key);
  if (it == projects_.end()) throw not_registered(key);
  // Copied first, since the change erases the entry that `it` points to.
  ProjectRecord record = it->second;
  change(Drop{key});
  return record;
}

ProjectRecord ProjectRegistry::set_code_pin(std::string_view slug, std::string_view env, std::optional<CodePin> pin) {
  const std::string key = validate_slug(slug);
  const std::string environment = validate_environment(env);
  std::lock_guard guard(registry_mutex());
  // Only the project has to exist; the environment need not be on its list to be pinned.
  if (!projects_.contains(key)) throw not_registered(key);
  change(SetCodePin{key, environment, std::move(pin)});
  return projects_.at(key);
}

void ProjectRegistry::reserve_ids(const std::set<std::string>& ids) {
  std::lock_guard guard(registry_mutex());
  // Held in memory only and added to earlier reservations; save() does not write them, so a new
  // registry object has to be told again.
  reserved_.insert(ids.begin(), ids.end());
}

std::vector<ProjectRecord> parse_registry_file(std::string_view bytes) {
  std::vector<ProjectRecord> records;
  // The path built from an empty folder only gives error messages a file name; nothing is read
  // from disk.
  for (auto& [slug, record] : parse_registry(std::string(bytes), layout::registry_file({}))) {
    records.push_back(std::move(record));
  }
  return records;
}

std::string registry_file_text(const std::vector<ProjectRecord>& records) {
  std::map<std::string, ProjectRecord> projects;
  // When two records have the same slug the later one wins. Nothing is validated here, so ids and
  // names must already be valid for the text to be readable again.
  for (const auto& record : records) projects[record.slug] = record;
  return serialise(projects);
}

ProjectRegistry open_registry(const fs::path& persist_dir) {
  ProjectRegistry registry(persist_dir);
  registry.load();
  return registry;
}

ProjectRecord require_registered(const ProjectRegistry& registry, std::string_view slug) {
  // get() validates first, so a malformed slug throws a plain RegistryError and not
  // UnregisteredProjectError.
  if (auto record = registry.get(slug)) return *record;
  std::vector<std::string> known;
  for (const auto& record : registry.projects()) known.push_back(py_repr(record.slug));
  const std::string held = known.empty() ? "it holds no project yet (run `tovik-ingest` to register one)"
                                         : "registered: " + util::text::join(known, ", ");
  throw UnregisteredProjectError("Project " + py_repr(slug) + " is not registered in " +
                                 registry.persist_dir().string() + "; " + held + ".");
}

ProjectRecord require_registered(const ProjectRegistry& registry, std::string_view slug,
                                 std::string_view environment) {
  // The project is checked first, so an unknown project is reported as such whatever the
  // environment. The environment is not validated: a malformed name is simply not on the list.
  ProjectRecord record = require_registered(registry, slug);
  if (record.lists_environment(environment)) return record;
  std::vector<std::string> known;
  for (const auto& env : record.environments) known.push_back(py_repr(env));
  const std::string held = known.empty() ? "it lists no environment yet" : "registered: " + util::text::join(known, ", ");
  throw UnregisteredEnvironmentError("Environment " + py_repr(environment) + " of project " + py_repr(slug) +
                                     " is not registered in " + registry.persist_dir().string() + "; " + held + ".");
}

}  // namespace tovik::config
