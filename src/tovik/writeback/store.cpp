/*
 * Keeps records awaiting promotion as one JSON file each, in a directory per axis. A record is
 * built and checked by build_record, filed by write_pending, read back by iter_pending, turned
 * into a document by to_document, and its file moved aside by archive_promoted. Who owns a record
 * is decided in one place, record_owner, on which the filtering, moving and dropping by project
 * all rest. The directories are the only shared state; nothing is cached between calls.
 */
#include "tovik/writeback/store.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;

namespace tovik::writeback {
namespace {

std::string repr_of(std::string_view text) { return util::text::py_repr(std::string(text)); }

// The file form: two-space indent, keys in record order, UTF-8 kept.
std::string record_text(const Record& record) { return util::json::dumps(record, {.indent = 2, .ensure_ascii = false}); }

// A member that counts as an empty object when absent, null or empty.
Record object_member(const Record& record, const char* key) {
  if (!record.contains(key)) return Record::object();
  const Record& member = record.at(key);
  if (member.is_object()) return member;
  // A falsy value of another type, such as an empty string, passes as an empty object; one with
  // content throws, so its data is not silently dropped.
  if (!util::json::py_truthy(member)) return Record::object();
  throw std::invalid_argument(std::string("pending record's \"") + key + "\" is not an object");
}

// Only a missing or null member is refused. Other types are converted, so an id stored as the
// number 7 is read as text.
std::string text_member(const Record& record, const char* key) {
  if (!record.contains(key) || record.at(key).is_null()) {
    throw std::invalid_argument(std::string("pending record has no \"") + key + "\"");
  }
  return util::json::py_str(record.at(key));
}

// The text of `key` in `object` when it is a string.
std::optional<std::string> text_of(const Record& object, const char* key) {
  // Stricter than text_member: a number or null counts as absent here, not as text.
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return std::nullopt;
  return object.at(key).get<std::string>();
}

// `value` of `key` when set, else `fallback`.
Record member_or(const Record& object, const char* key, Record fallback) {
  // An empty string counts as set and is kept; only a missing or null member gives way to the
  // fallback.
  return object.contains(key) && !object.at(key).is_null() ? object.at(key) : fallback;
}

}  // namespace

const config::Axis& writeback_axis(std::string_view name) {
  if (const config::Axis* axis = config::find_writeback_axis(name)) return *axis;
  throw std::invalid_argument("axis " + repr_of(name) + " must be one of " +
                              util::text::py_tuple_repr(config::tool_names_of(config::WRITEBACK_AXES)));
}

// The id becomes a file name, so the allowed characters leave out path separators. Even ".."
// passes only as part of a name, since write_pending appends ".json".
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

stdfs::path pending_dir(const stdfs::path& persist_dir, std::string_view axis) {
  return layout::write_back_dir(persist_dir, "pending", axis);
}

stdfs::path promoted_dir(const stdfs::path& persist_dir, std::string_view axis) {
  return layout::write_back_dir(persist_dir, "promoted", axis);
}

std::string now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The text takes 20 characters and a terminating zero, so it fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Record build_record(const RecordOptions& options) {
  const std::string id = options.doc_id.value_or("");
  if (!valid_id(id)) throw std::invalid_argument("invalid id " + repr_of(id) + ": must match " + std::string(ID_PATTERN));
  const std::string body = options.body.value_or("");
  // Stripping serves only this test; the body is stored with its outer white space.
  if (util::text::strip(body).empty()) throw std::invalid_argument("body must be non-empty");
  Record record = Record::object();
  record["id"] = id;
  record["title"] = options.title.value_or("");
  record["body"] = body;
  // Metadata that is not an object is replaced by an empty one, without an error.
  record["metadata"] = options.metadata && options.metadata->is_object() ? *options.metadata : Record::object();
  Record provenance = Record::object();
  provenance["source"] = "agent";
  provenance["author"] = options.author && !options.author->empty() ? *options.author : "unknown";
  provenance["recorded_at"] = now_iso();
  // Without a scope the record names no owner, and belongs_to then accepts it for every project
  // and environment.
  if (options.scope) {
    provenance["project"] = options.scope->first;
    provenance["environment"] = options.scope->second;
  }
  record["provenance"] = std::move(provenance);
  return record;
}

stdfs::path write_pending(const stdfs::path& persist_dir, std::string_view axis, const Record& record) {
  // Called for its exception: an unknown axis must fail before a directory is created for it.
  writeback_axis(axis);
  const std::string id = record.value("id", "");
  // Checked again because the record need not come from build_record, and the id is about to form
  // a path.
  if (!valid_id(id)) throw std::invalid_argument("invalid id " + repr_of(id) + ": must match " + std::string(ID_PATTERN));
  const std::string text = record_text(record);
  const stdfs::path dir = pending_dir(persist_dir, axis);
  stdfs::create_directories(dir);
  // The name depends on the id alone, so a second record with the same id on this axis goes to the
  // same file.
  const stdfs::path target = dir / (id + ".json");
  util::fs::atomic_write(target, text);
  return target;
}

std::vector<std::pair<stdfs::path, Record>> iter_pending(const stdfs::path& persist_dir, std::string_view axis) {
  const stdfs::path dir = pending_dir(persist_dir, axis);
  std::vector<std::pair<stdfs::path, Record>> out;
  // An axis with no directory yet has no pending records; this is not an error.
  if (!stdfs::is_directory(dir)) return out;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".json") && entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by path makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    try {
      out.emplace_back(file, util::json::loads_ordered(util::state_file::read_bytes(file)));
    } catch (const std::exception& e) {
      // One unreadable file fails the whole listing, and with it the move and drop functions
      // below. The path is added so the file can be found.
      throw std::runtime_error("cannot read pending record " + file.string() + ": " + e.what());
    }
  }
  return out;
}

void archive_promoted(const stdfs::path& persist_dir, std::string_view axis, const stdfs::path& path) {
  const stdfs::path dir = promoted_dir(persist_dir, axis);
  stdfs::create_directories(dir);
  // The file keeps its name, so an archived file of the same name is replaced. A rename does not
  // work across file systems.
  stdfs::rename(path, dir / path.filename());
}

RecordOwner record_owner(const Record& record) {
  const Record provenance = record.is_object() && record.contains("provenance") ? record.at("provenance") : Record();
  RecordOwner owner;
  // Each part is looked up on its own, in the provenance first and then at the top level: a
  // project from the one can be paired with an environment from the other.
  for (auto [key, part] : {std::pair{"project", &owner.project}, std::pair{"environment", &owner.environment}}) {
    *part = text_of(provenance, key);
    if (!*part) *part = text_of(record, key);
  }
  return owner;
}

bool belongs_to(const Record& record, std::string_view project, std::string_view environment) {
  const RecordOwner owner = record_owner(record);
  // An unset part matches anything: a record with project "a" and no environment belongs to "a" in
  // every environment.
  return (!owner.project || *owner.project == project) && (!owner.environment || *owner.environment == environment);
}

core::Document to_document(const Record& record) {
  if (!record.is_object()) throw std::invalid_argument("pending record is not a JSON object");
  const std::string id = text_member(record, "id");
  const std::string body = text_member(record, "body");
  Record metadata = object_member(record, "metadata");
  const Record provenance = object_member(record, "provenance");
  // Set after the copy, so these three replace members of the same name in the record's metadata,
  // even when only the fallback is available.
  metadata["title"] = member_or(record, "title", "");
  metadata["provenance_source"] = member_or(provenance, "source", "agent");
  metadata["provenance_recorded_at"] = member_or(provenance, "recorded_at", "");
  return core::Document{id, body, std::move(metadata)};
}

int move_pending_owner(const stdfs::path& persist_dir, std::string_view from, std::string_view to) {
  int moved = 0;
  for (const auto& axis : config::WRITEBACK_AXES) {
    for (auto& [file, record] : iter_pending(persist_dir, axis.tool_name)) {
      // A record without a project differs from any name and is skipped. This also passes over
      // records that are not objects, on which value() below would throw.
      if (record_owner(record).project != from) continue;
      // Written back where record_owner found it. A new top-level project would have no effect
      // while the provenance still names the old one.
      if (text_of(record.value("provenance", Record()), "project")) {
        record["provenance"]["project"] = to;
      } else {
        record["project"] = to;
      }
      // Each file is rewritten on its own. If a later one fails, the earlier ones stay moved, and
      // a repeat with the same names picks up only the rest.
      util::fs::atomic_write(file, record_text(record));
      ++moved;
    }
  }
  return moved;
}

int drop_pending_of(const stdfs::path& persist_dir, std::string_view project,
                    std::optional<std::string_view> environment) {
  int dropped = 0;
  for (const auto& axis : config::WRITEBACK_AXES) {
    for (const auto& [file, record] : iter_pending(persist_dir, axis.tool_name)) {
      const RecordOwner owner = record_owner(record);
      // Unlike in belongs_to, an unset part does not match: with environment "dev" given, a record
      // that names none is kept. Without the argument, the project's records go whatever their
      // environment.
      if (owner.project != project || (environment && owner.environment != *environment)) continue;
      stdfs::remove(file);
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace tovik::writeback
