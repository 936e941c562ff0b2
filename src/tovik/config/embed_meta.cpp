/*
 * Keeps a JSON map from collection name to embedding model and refuses work that would mix models
 * within a collection. Reading the file gives that map plus a state: the checks use the map, and
 * the writers also consult the state. verify and record_model read twice, first without the lock
 * to see whether there is anything to write, then under it, and what gets written comes from the
 * second read. A file that cannot be read or parsed gives an empty map, so only the state tells it
 * apart from a record without entries.
 */
#include "tovik/config/embed_meta.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace tovik::config::embed_meta {
namespace fs = std::filesystem;
using util::text::py_repr;

namespace {

util::log::Logger& embed_meta_logger() { return util::log::get_logger("tovik.embed_meta"); }

// The split between the last two matters to verify and record_model: a Corrupt file is moved aside
// and written anew, while an Unreadable one stops the write, since it may hold entries nobody has
// seen.
enum class State { Missing, Ok, Corrupt, Unreadable };

// models is filled only when state is Ok, so a plain reader can use it without looking at state.
struct Record {
  EmbedModels models;
  State state = State::Missing;
  std::string problem{};  // why a Corrupt or Unreadable file could not be used
};

fs::path record_path(const fs::path& persist_dir) { return layout::embed_models_file(persist_dir); }

// Logs nothing itself. The callers that read twice choose which read to report, through
// warn_unusable.
Record read_record(const fs::path& path) {
  Record out;
  auto read = util::state_file::read_json(path);
  switch (read.status) {
    case util::state_file::Status::Missing: return out;
    case util::state_file::Status::Unreadable:
      // A path through a file names no record, as a missing one does.
      if (read.code == std::errc::not_a_directory) return out;
      out.state = State::Unreadable;
      out.problem = read.reason;
      return out;
    case util::state_file::Status::NotJson:
      out.state = State::Corrupt;
      out.problem = read.reason;
      return out;
    case util::state_file::Status::Read: break;
  }
  const nlohmann::json& data = read.value;
  const auto collections = data.is_object() ? data.find("collections") : data.end();
  // The order of the tests matters: collections is dereferenced only once it is known to point at
  // an entry.
  if (!data.is_object() || collections == data.end() || !collections->is_object()) {
    out.state = State::Corrupt;
    out.problem = "no `collections` object";
    return out;
  }
  out.state = State::Ok;
  for (const auto& [name, model] : collections->items()) {
    // A value of another kind counts as a model of that text form, so it never passes silently.
    out.models[name] = model.is_null() ? std::nullopt
                                       : std::optional<std::string>(model.is_string() ? model.get<std::string>()
                                                                                      : util::json::py_str(model));
  }
  return out;
}

void warn_unusable(const fs::path& path, const Record& record) {
  // Missing stays quiet because a persist directory without a record is an ordinary state.
  if (record.state == State::Corrupt || record.state == State::Unreadable) {
    embed_meta_logger().warning("embedding-model record %s cannot be used (%s); treating it as empty", path.native(),
                     record.problem);
  }
}

// Without a predicate every collection counts as holding vectors.
bool holds(const HoldsVectors& holds_vectors, const std::string& collection) {
  return !holds_vectors || holds_vectors(collection);
}

// The entry of `collection` names a model other than `model` (a null entry names none).
bool differs(const EmbedModels& known, const std::string& collection, const std::string& model) {
  // A collection without an entry does not differ either, so new collections pass check.
  const auto it = known.find(collection);
  return it != known.end() && it->second && *it->second != model;
}

void check(const EmbedModels& known, const std::vector<std::pair<std::string, std::string>>& wanted,
           const HoldsVectors& holds_vectors = {}, const Remedies& remedies = {}) {
  for (const auto& [collection, model] : wanted) {
    // holds_vectors is the caller's function and is asked only about collections whose model
    // differs.
    if (!differs(known, collection, model) || !holds(holds_vectors, collection)) continue;
    // This cannot be the end iterator, nor an entry without a model, because differs has just
    // returned true for the same collection.
    auto it = known.find(collection);
    const auto remedy = remedies.find(collection);
    throw EmbedModelMismatchError(
        "Collection " + py_repr(collection) + " was embedded with " + py_repr(*it->second) + " but " +
        py_repr(model) +
        " is configured. Vectors are model-specific: querying across models returns nonsense. Either restore the "
        "previous model, or " +
        (remedy != remedies.end() ? remedy->second : "re-embed with `tovik-admin reindex --project <slug> --force`") +
        ".");
  }
}

// Writes the whole map, so callers pass one read under the lock they still hold; an older map
// would undo another writer's entries.
void write_record(const fs::path& path, const EmbedModels& models) {
  nlohmann::json collections = nlohmann::json::object();
  // nullopt goes back out as null, so an entry without a model survives the rewrite.
  for (const auto& [name, model] : models) collections[name] = model ? nlohmann::json(*model) : nlohmann::json();
  const nlohmann::json data = {{"collections", collections}, {"version", 1}};
  util::fs::atomic_write(path, util::json::dumps(data, {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
}

// Moves an unparsable record out of the way, so its content survives the rewrite.
void keep_aside(const fs::path& path) {
  const fs::path aside = util::state_file::keep_aside(path);
  embed_meta_logger().warning("kept the unreadable embedding-model record as %s", aside.native());
}

// What a registering verify changes in `models`: stamps the unrecorded collections that hold
// vectors, drops the differing entries of those that hold none. True when anything changed.
bool apply_record(EmbedModels& models, const std::vector<std::pair<std::string, std::string>>& wanted,
                  const HoldsVectors& holds_vectors) {
  bool changed = false;
  for (const auto& [collection, model] : wanted) {
    const bool recorded = models.contains(collection);
    // With {a: m1} on record and (a, m2) wanted, the entry is erased if a holds no vectors. If it
    // does, neither branch below applies and the entry stays; verify has run check before this,
    // which throws for that case.
    if (recorded && !differs(models, collection, model)) continue;
    if (!holds(holds_vectors, collection)) {
      changed |= models.erase(collection) > 0;
    } else if (!recorded) {
      models.emplace(collection, model);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

EmbedModels load(const fs::path& persist_dir) {
  const fs::path path = record_path(persist_dir);
  Record record = read_record(path);
  warn_unusable(path, record);
  return std::move(record.models);
}

// First checks and plans without the lock, then repeats both under it. A mismatch reaches the
// caller from either check, since the handlers below catch only file errors.
void verify(const fs::path& persist_dir, const std::vector<std::pair<std::string, std::string>>& wanted,
            const VerifyOptions& options) {
  const fs::path path = record_path(persist_dir);
  const Record first = read_record(path);
  warn_unusable(path, first);
  check(first.models, wanted, options.holds_vectors, options.remedies);
  if (!options.record) return;
  // A trial run on a copy: when it changes nothing, the call ends without creating the folder or
  // taking the lock.
  EmbedModels planned = first.models;
  if (!apply_record(planned, wanted, options.holds_vectors)) return;

  try {
    fs::create_directories(persist_dir);
    util::fs::FileLock lock(path);
    // Another writer may have recorded since the first read: decide on what is there now.
    Record current = read_record(path);
    // The map is empty here because reading failed, so writing it would replace entries that may
    // well exist.
    if (current.state == State::Unreadable) {
      embed_meta_logger().warning("could not record embedding metadata in %s: %s", path.native(), current.problem);
      return;
    }
    // The record may have gained an entry for another model while this call waited for the lock.
    check(current.models, wanted, options.holds_vectors, options.remedies);
    // Has to come before write_record, which would otherwise replace the only copy of the unparsed
    // content.
    if (current.state == State::Corrupt) keep_aside(path);
    if (apply_record(current.models, wanted, options.holds_vectors)) write_record(path, current.models);
  } catch (const util::fs::FsError& error) {
    embed_meta_logger().warning("could not record embedding metadata in %s: %s", path.native(), std::string(error.what()));
  } catch (const fs::filesystem_error& error) {
    embed_meta_logger().warning("could not record embedding metadata in %s: %s", path.native(), std::string(error.what()));
  }
}

void record_model(const fs::path& persist_dir, const std::string& collection, const std::string& model,
                  bool holds_vectors) {
  const fs::path path = record_path(persist_dir);
  const Record first = read_record(path);
  const auto known = first.models.find(collection);
  // An entry with the same model or with null needs no change, so the usual repeat call returns
  // without locking.
  if (known != first.models.end() && (!known->second || *known->second == model)) return;
  fs::create_directories(persist_dir);
  util::fs::FileLock lock(path);
  Record current = read_record(path);
  // verify only logs this case. Here the caller is about to write vectors and has to learn that
  // their model was not recorded.
  if (current.state == State::Unreadable) throw util::fs::FsError(current.problem, path);
  warn_unusable(path, current);
  const auto entry = current.models.find(collection);
  // Another writer may have stamped the collection between the two reads.
  if (entry != current.models.end() && (!entry->second || *entry->second == model)) return;
  // check gets no predicate and so treats the collection as holding vectors, which the condition
  // has just established. It runs before the file is moved or rewritten, so a refusal leaves the
  // record as it was.
  if (holds_vectors) check(current.models, {{collection, model}});
  if (current.state == State::Corrupt) keep_aside(path);
  // Adds a missing entry or replaces the model of a collection without vectors.
  current.models[collection] = model;
  write_record(path, current.models);
}

std::size_t forget(const fs::path& persist_dir, const std::vector<std::string>& collections) {
  const fs::path path = record_path(persist_dir);
  std::error_code ec;
  // Without a record there is nothing to remove, and no lock is taken.
  if (!fs::exists(path, ec)) return 0;
  util::fs::FileLock lock(path);
  Record current = read_record(path);
  if (current.state == State::Unreadable) throw util::fs::FsError(current.problem, path);
  warn_unusable(path, current);
  std::size_t removed = 0;
  // erase returns 0 or 1 here, so a name listed twice is counted once.
  for (const std::string& collection : collections) removed += current.models.erase(collection);
  // A Corrupt record has an empty map, so removed stays 0 and the file is left in place.
  if (removed > 0) write_record(path, current.models);
  return removed;
}

}  // namespace tovik::config::embed_meta
