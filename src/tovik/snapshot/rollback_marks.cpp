/*
 * Keeps rollback marks in one JSON file, nested as location, then zone, then an entry with `from`,
 * `to` and an optional `switched`. Reads and changes both go through the same check of the file's
 * shape, so a file that fails it throws instead of passing for one without marks. No marks are
 * cached between calls: `get` reads the file each time, and `mark` and `clear` edit the marks
 * handed to them inside the state file's update.
 */
#include "tovik/snapshot/rollback_marks.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <utility>
#include <stdexcept>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;

// The marks the file holds; a missing file holds none.
Json marks_of(const std::filesystem::path& file, const util::state_file::Contents& contents) {
  using util::state_file::Status;
  if (contents.status == Status::Missing) return Json::object();
  if (contents.status == Status::Unreadable) throw util::fs::FsError(contents.reason, file, contents.code);
  try {
    Json data = util::json::loads(contents.text);
    if (data.is_object() && data.contains("rollbacks") && data["rollbacks"].is_object()) return data["rollbacks"];
  } catch (const util::json::JsonError&) {
  }
  // Reached both by text that does not parse and by JSON without a `rollbacks` object.
  throw std::runtime_error(file.string() + " is not a record of rollbacks; move it away once no rollback is pending");
}

Json read_marks(const std::filesystem::path& file) { return marks_of(file, util::state_file::read(file)); }

void update(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  util::state_file::update(file, [&](const util::state_file::Contents& contents) {
    // If this throws, the callback ends before it returns any text, so marks that could not be
    // understood are not replaced by a record holding just the new one.
    Json marks = marks_of(file, contents);
    change(marks);
    return std::optional<std::string>(util::json::dumps(Json{{"rollbacks", marks}, {"version", 1}},
                                                        {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
  });
}

}  // namespace

RollbackMarks::RollbackMarks(std::filesystem::path persist_dir)
    : file_(layout::snapshot_rollbacks_file(persist_dir)) {}

std::optional<StoppedRollback> RollbackMarks::get(std::string_view location, std::string_view zone) const {
  const Json marks = read_marks(file_);
  const auto at = marks.find(std::string(location));
  if (at == marks.end() || !at->is_object()) return std::nullopt;
  const auto entry = at->find(std::string(zone));
  if (entry == at->end() || !entry->is_object()) return std::nullopt;
  const auto switched = entry->find("switched");
  // A missing or non-boolean `switched` reads as false, matching `mark`, which writes the member
  // only when true.
  return StoppedRollback{entry->value("from", ""), entry->value("to", ""),
                         switched != entry->end() && switched->is_boolean() && switched->get<bool>()};
}

void RollbackMarks::mark(std::string_view location, std::string_view zone, const StoppedRollback& rollback) {
  update(file_, [&](Json& marks) {
    Json entry{{"from", rollback.from}, {"to", rollback.to}};
    if (rollback.switched) entry["switched"] = true;
    // Replaces the zone's whole entry, so an earlier `switched` does not carry over.
    marks[std::string(location)][std::string(zone)] = std::move(entry);
  });
}

void RollbackMarks::clear(std::string_view location, std::string_view zone) {
  // Without a mark there is nothing to write; for an unknown location, `marks[key]` below would
  // also insert a null, on which `erase` throws.
  if (!get(location, zone)) return;
  update(file_, [&](Json& marks) {
    const std::string key(location);
    marks[key].erase(std::string(zone));
    // Clearing a location's last zone drops the location too, so {"a": {"meta": {...}}} becomes
    // {}.
    if (marks[key].empty()) marks.erase(key);
  });
}

}  // namespace tovik::snapshot
