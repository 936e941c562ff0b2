/*
 * Keeps a JSON record of what may not be overwritten: "held" maps location to zone to content
 * digest, and "unlisted" maps a container to the locations already visited. The object stores only
 * the file's path, so each query reads the file again. Changes go through update(), which parses,
 * alters and rewrites the record in one state file update. Both ways pass through record_of(), so
 * an unreadable file throws before a new text is produced.
 */
#include "tovik/snapshot/holds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "tovik/layout/store_files.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;

// The file's record; a missing file holds nothing. Anything else that is not
// a record of held zones is unreadable: it may name zones that must stay held.
Json record_of(const std::filesystem::path& file, const util::state_file::Contents& contents) {
  using util::state_file::Status;
  if (contents.status == Status::Missing) return Json{{"held", Json::object()}};
  if (contents.status == Status::Unreadable) {
    throw HoldsUnreadable(file.string() + " cannot be read: " + contents.reason);
  }
  Json data;
  try {
    data = util::json::loads(contents.text);
  } catch (const util::json::JsonError& e) {
    throw HoldsUnreadable(file.string() + " is not JSON: " + e.what());
  }
  const auto is_object_at = [&data](const char* key) { return data.contains(key) && data[key].is_object(); };
  // "held" is required and "unlisted" optional, but both must be objects: {"held":{}} passes,
  // while {"held":{},"unlisted":[]} is refused. Later code indexes into them relying on this.
  if (!data.is_object() || !is_object_at("held") || (data.contains("unlisted") && !is_object_at("unlisted"))) {
    throw HoldsUnreadable(file.string() + " is not a record of held zones");
  }
  return data;
}

Json read_record(const std::filesystem::path& file) { return record_of(file, util::state_file::read(file)); }

// `change` works on the contents read inside this update, not on a copy its caller read earlier.
void update(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  util::state_file::update(file, [&](const util::state_file::Contents& contents) {
    Json record = record_of(file, contents);
    change(record);
    record["version"] = 1;
    if (record.contains("unlisted") && record["unlisted"].empty()) record.erase("unlisted");
    return std::optional<std::string>(
        util::json::dumps(record, {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
  });
}

}  // namespace

Holds::Holds(std::filesystem::path persist_dir)
    : file_(layout::snapshot_holds_file(persist_dir)) {}

void Holds::check_readable() const { read_record(file_); }

// An empty digest is still a hold, so callers must test for nullopt and not for an empty string.
// Entries of the wrong type count as not held.
std::optional<std::string> Holds::get(std::string_view location, std::string_view zone) const {
  const Json held = read_record(file_)["held"];
  const auto at = held.find(std::string(location));
  if (at == held.end() || !at->is_object()) return std::nullopt;
  const auto entry = at->find(std::string(zone));
  if (entry == at->end() || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

void Holds::hold(std::string_view location, std::string_view zone, const std::string& content) {
  update(file_, [&](Json& record) { record["held"][std::string(location)][std::string(zone)] = content; });
}

void Holds::release(std::string_view location, std::string_view zone) {
  // Leaves the file untouched when there is nothing to forget.
  if (!get(location, zone)) return;
  update(file_, [&](Json& record) {
    Json& held = record["held"];
    const std::string key(location);
    // Looked up again because the record was read anew since the check above.
    if (!held.contains(key)) return;
    held[key].erase(std::string(zone));
    if (held[key].empty()) held.erase(key);
  });
}

// Replaces the container's earlier list instead of adding to it.
void Holds::hold_unlisted(std::string_view container, const std::vector<std::string>& visited) {
  update(file_, [&](Json& record) { record["unlisted"][std::string(container)] = visited; });
}

void Holds::release_unlisted(std::string_view container) {
  const Json record = read_record(file_);
  if (!record.contains("unlisted") || !record["unlisted"].contains(std::string(container))) return;
  update(file_, [&](Json& changed) {
    if (changed.contains("unlisted")) changed["unlisted"].erase(std::string(container));
  });
}

void Holds::mark_visited(std::string_view container, std::string_view location) {
  // False also for a location already in the list, which keeps duplicates out.
  if (!unlisted(container, location)) return;
  update(file_, [&](Json& record) {
    Json& visited = record["unlisted"][std::string(container)];
    // unlisted() reads a value that is not a list as nothing visited, so starting from an empty
    // list keeps that meaning.
    if (!visited.is_array()) visited = Json::array();
    visited.push_back(std::string(location));
  });
}

// With ["a"] recorded for a container, "a" gives false and "b" gives true. A container without a
// record gives false for every location.
bool Holds::unlisted(std::string_view container, std::string_view location) const {
  const Json record = read_record(file_);
  if (!record.contains("unlisted")) return false;
  const auto visited = record["unlisted"].find(std::string(container));
  if (visited == record["unlisted"].end()) return false;
  if (!visited->is_array()) return true;
  return std::none_of(visited->begin(), visited->end(),
                      [&](const Json& place) { return place.is_string() && place.get<std::string>() == location; });
}

}  // namespace tovik::snapshot
