/*
 * Stores source bindings in sources.json under the given folder, as one JSON object whose keys
 * join project and kind. Nothing is cached: each lookup parses the file again, and each change
 * goes through modify, which reads, edits and rewrites the file in one locked cycle. Readers and
 * writers share the same parsing but treat damage differently. Reading an unreadable file logs a
 * warning and gives no bindings, while changing one throws, so that its contents are not
 * overwritten.
 */
#include "tovik/sources/binding_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

#include "tovik/config/paths.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::sources {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

util::log::Logger& binding_store_logger() { return util::log::get_logger("tovik.sources"); }

// Has to match the members that render writes. A member written there but absent here would make
// parse_record reject the record at the next read, and the next write would then drop it.
constexpr std::array<const char*, 7> kFields = {"config",   "enabled",  "interval", "kind",
                                                "last_run", "location", "project"};
constexpr std::chrono::seconds kLockWait{30};

bool is_field(const std::string& name) {
  for (const char* field : kFields) {
    if (name == field) return true;
  }
  return false;
}

// One stored record as a binding, or nullopt when it does not fit the fields:
// not an object, an unknown member, no project or kind, or a value of the
// wrong JSON type.
std::optional<SourceBinding> parse_record(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& [name, _] : value.items()) {
    if (!is_field(name)) return std::nullopt;
  }
  // Only these two are required, since together they form the key. The other members keep the
  // defaults of SourceBinding when absent.
  if (!value.contains("project") || !value.contains("kind")) return std::nullopt;
  SourceBinding b;
  const auto& project = value["project"];
  const auto& kind = value["kind"];
  if (!project.is_string() || !kind.is_string()) return std::nullopt;
  b.project = project.get<std::string>();
  b.kind = kind.get<std::string>();
  if (value.contains("config")) {
    const auto& config = value["config"];
    if (!config.is_object()) return std::nullopt;
    // ordered_json and json are different types; going through text turns one into the other,
    // nested values included.
    b.config = json::parse(config.dump());
  }
  if (value.contains("interval")) {
    const auto& interval = value["interval"];
    // 60 is accepted, but 60.0 is a floating-point value in JSON terms and rejects the whole
    // record.
    if (!interval.is_number_integer()) return std::nullopt;
    b.interval = interval.get<long long>();
  }
  if (value.contains("enabled")) {
    const auto& enabled = value["enabled"];
    if (!enabled.is_boolean()) return std::nullopt;
    b.enabled = enabled.get<bool>();
  }
  if (value.contains("location")) {
    const auto& location = value["location"];
    if (!location.is_string()) return std::nullopt;
    b.location = location.get<std::string>();
  }
  if (value.contains("last_run")) {
    const auto& last_run = value["last_run"];
    // Null means the same as an absent member, no run so far, and is what render writes for it.
    // Whole numbers are accepted as well as fractions.
    if (last_run.is_number()) {
      b.last_run = last_run.get<double>();
    } else if (!last_run.is_null()) {
      return std::nullopt;
    }
  }
  return b;
}

// Missing and Unreadable are kept apart because modify may start a new file in the first case but
// must refuse to write in the second.
enum class FileState { Missing, Read, Unreadable };

struct StoredFile {
  FileState state = FileState::Missing;
  std::vector<SourceBinding> bindings{};
  std::size_t skipped = 0;
};

StoredFile stored_of(const util::state_file::Contents& contents) {
  StoredFile result;
  if (contents.status != util::state_file::Status::Read) {
    result.state = contents.status == util::state_file::Status::Missing ? FileState::Missing : FileState::Unreadable;
    return result;
  }
  ordered_json top;
  try {
    top = util::json::loads_ordered(contents.text);
  } catch (const util::json::JsonError&) {
    result.state = FileState::Unreadable;
    return result;
  }
  if (!top.is_object()) {
    result.state = FileState::Unreadable;
    return result;
  }
  result.state = FileState::Read;
  // The key in the file is ignored, and keyed() builds it again from the record. A record stored
  // under "x" with project "a" and kind "b" is therefore found as "a::b", and is written back
  // under that key at the next change.
  for (const auto& [_, value] : top.items()) {
    if (auto binding = parse_record(value)) {
      result.bindings.push_back(std::move(*binding));
    } else {
      ++result.skipped;
    }
  }
  return result;
}

StoredFile read_stored(const stdfs::path& file) { return stored_of(util::state_file::read(file)); }

void warn_unreadable(const stdfs::path& file) {
  binding_store_logger().warning("sources.json unreadable at %s — treating as empty", file);
}

// When two records have the same project and kind, the later one wins but takes the place of the
// earlier one in the order.
BindingMap keyed(const std::vector<SourceBinding>& bindings) {
  BindingMap map;
  for (const auto& b : bindings) {
    const std::string key = b.key();
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == map.end()) {
      map.emplace_back(key, b);
    } else {
      it->second = b;
    }
  }
  return map;
}

// Returns a pointer into `map`, or null when the key is absent. Adding or erasing entries may
// invalidate it, so it is for immediate use only.
SourceBinding* find(BindingMap& map, const std::string& key) {
  for (auto& [k, b] : map) {
    if (k == key) return &b;
  }
  return nullptr;
}

// sources.json in `persist_dir`.
stdfs::path _path(const stdfs::path& persist_dir) { return layout::sources_file(persist_dir); }

// Runs one read-modify-write cycle under the store's lock. `change` edits the
// map and says whether anything is to be written. A file that exists but
// cannot be read is never replaced.
// With `create` false a missing file is left missing.
void modify(const stdfs::path& persist_dir, bool create, const std::function<bool(BindingMap&)>& change) {
  const stdfs::path file = _path(persist_dir);
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and goes on to the update.
  if (!create && !stdfs::exists(stdfs::symlink_status(file, ec))) return;
  util::state_file::update(
      file,
      [&](const util::state_file::Contents& contents) -> std::optional<std::string> {
        StoredFile stored = stored_of(contents);
        // Throwing out of the callback ends the update before there is any text to write.
        if (stored.state == FileState::Unreadable) {
          throw SourcesFileError(
              "sources.json unreadable at " + file.string() +
              " — refusing to overwrite it and lose its bindings; repair or move it aside, then retry");
        }
        BindingMap map = keyed(stored.bindings);
        // Returning nullopt leaves the file as it is, including records that did not parse. Those
        // are lost only when something is really written, because render knows just the bindings
        // in the map; hence the warning after this line.
        if (!change(map)) return std::nullopt;
        if (stored.skipped > 0) {
          binding_store_logger().warning("sources.json at %s: dropping %d record(s) that do not fit a binding", file, stored.skipped);
        }
        return render(map);
      },
      {.lock_timeout = kLockWait});
}

std::string make_key(const std::string& project, const std::string& kind) { return project + "::" + kind; }

}  // namespace

std::string SourceBinding::key() const { return make_key(project, kind); }

// A disabled binding, or one with an interval of zero or less, is not due at any time; an enabled
// one with a positive interval that has not run yet is due at once. With last_run 1000 and
// interval 60 it is not due at 1059 and is due from 1060 on.
bool SourceBinding::is_due(double now) const {
  if (!enabled) return false;
  if (interval <= 0) return false;
  if (!last_run) return true;
  return now >= *last_run + static_cast<double>(interval);
}

// Records that do not fit are left out here without a log line; only modify reports them, when it
// is about to drop them.
std::vector<SourceBinding> load_bindings(const stdfs::path& persist_dir) {
  const stdfs::path file = _path(persist_dir);
  StoredFile stored = read_stored(file);
  if (stored.state == FileState::Unreadable) warn_unreadable(file);
  return std::move(stored.bindings);
}

BindingMap detail::_as_map(const stdfs::path& persist_dir) { return keyed(load_bindings(persist_dir)); }

// Writes every member of each binding, with null for a missing last_run and an empty object for a
// config that is not one, so that parse_record accepts the result. Sorted keys make the text
// independent of the order of the map.
std::string render(const BindingMap& bindings) {
  json top = json::object();
  for (const auto& [key, b] : bindings) {
    json record = json::object();
    record["config"] = b.config.is_object() ? b.config : json::object();
    record["enabled"] = b.enabled;
    record["interval"] = b.interval;
    record["kind"] = b.kind;
    record["last_run"] = b.last_run ? json(*b.last_run) : json(nullptr);
    record["location"] = b.location;
    record["project"] = b.project;
    top[key] = std::move(record);
  }
  return util::json::dumps(top, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

std::optional<SourceBinding> get_binding(const stdfs::path& persist_dir, const std::string& project,
                                         const std::string& kind) {
  BindingMap map = detail::_as_map(persist_dir);
  if (SourceBinding* b = find(map, make_key(project, kind))) return *b;
  return std::nullopt;
}

// Returns an empty string when there is no path or it is not a string. put_binding relies on this
// to compare two bindings without a folder as equal.
std::string bound_folder(const SourceBinding& binding) {
  if (!binding.config.is_object()) return "";
  const auto path = binding.config.find("path");
  return path != binding.config.end() && path->is_string() ? path->get<std::string>() : "";
}

std::string folder_as_bound(const std::string& given) {
  if (given.empty()) return given;  // names no folder, and the sync says so
  // A relative folder is fixed against the current directory now, so the binding does not depend
  // on where a later process starts. Normalising works on the text alone: "docs/../src" given in
  // /home becomes /home/src, even if docs is a link to somewhere else.
  const stdfs::path absolute = stdfs::absolute(config::plain_path(given)).lexically_normal();
  return config::plain_path(absolute.native()).string();
}

// `binding` is also an output: the caller's object receives the last_run that was carried over.
// The result is the binding that was replaced, or nullopt for a new one.
std::optional<SourceBinding> put_binding(const stdfs::path& persist_dir, SourceBinding& binding) {
  std::optional<SourceBinding> replaced;
  modify(persist_dir, true, [&](BindingMap& map) {
    const std::string key = binding.key();
    if (SourceBinding* stored = find(map, key)) {
      replaced = *stored;
      // The time of the last run is kept only while the folder stays the same and the caller gave
      // none. After a change of folder last_run stays empty, so is_due treats the binding as not
      // yet run. `replaced` is copied before this because the stored entry is overwritten next.
      if (!binding.last_run && bound_folder(*stored) == bound_folder(binding)) binding.last_run = stored->last_run;
      *stored = binding;
    } else {
      map.emplace_back(key, binding);
    }
    return true;
  });
  return replaced;
}

bool remove_binding(const stdfs::path& persist_dir, const std::string& project, const std::string& kind) {
  bool removed = false;
  modify(persist_dir, false, [&](BindingMap& map) {
    const std::string key = make_key(project, kind);
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == map.end()) return false;
    map.erase(it);
    removed = true;
    return true;
  });
  return removed;
}

void set_last_run(const stdfs::path& persist_dir, const std::string& project, const std::string& kind, double ts) {
  modify(persist_dir, false, [&](BindingMap& map) {
    SourceBinding* stored = find(map, make_key(project, kind));
    // A binding removed while its run was going on is not brought back by the time that run
    // reports.
    if (!stored) return false;
    stored->last_run = ts;
    return true;
  });
}

int move_project(const stdfs::path& persist_dir, const std::string& from, const std::string& to) {
  int moved = 0;
  modify(persist_dir, false, [&](BindingMap& map) {
    // The whole map is checked before anything is edited. As `to` has no bindings at this point,
    // the new keys cannot collide with existing ones. The exception passes through modify, and
    // nothing is written.
    for (const auto& [key, b] : map) {
      if (b.project == to) throw std::invalid_argument("project " + util::text::py_repr(to) + " has source bindings already");
    }
    for (auto& [key, b] : map) {
      if (b.project != from) continue;
      b.project = to;
      // The key has to follow the project, since lookups compare keys: moving "a" to "b" turns
      // "a::x" into "b::x".
      key = b.key();
      ++moved;
    }
    return moved > 0;
  });
  return moved;
}

}  // namespace tovik::sources
