/*
 * Keeps, in one JSON file under the store directory, the sha and content last recorded for each
 * zone at each location. Reads check the whole file before trusting an entry, and changes go
 * through one locked read-modify-write that drops empty locations and removes the file once
 * nothing is left. A file that cannot be used is kept aside and treated as an empty record.
 */
#include "tovik/snapshot/base_versions.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <iterator>
#include <optional>

#include "tovik/layout/store_files.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;
constexpr int kVersion = 1;

// The "bases" member of a record; why it is none, when the file is no record of ours.
struct Record {
  Json bases = Json::object();
  std::optional<std::string> unusable{};
};

// One malformed entry disqualifies the whole file, so code that reads an accepted record can take
// "sha" and "content" as strings without checking again.
bool is_record(const Json& data) {
  if (!data.is_object() || data.value("version", 0) != kVersion || !data.contains("bases") ||
      !data["bases"].is_object()) {
    return false;
  }
  for (const auto& [location, zones] : data["bases"].items()) {
    if (!zones.is_object()) return false;
    for (const auto& [zone, entry] : zones.items()) {
      if (!entry.is_object() || !entry.contains("sha") || !entry["sha"].is_string() || !entry.contains("content") ||
          !entry["content"].is_string()) {
        return false;
      }
    }
  }
  return true;
}

Record record_of(const util::state_file::Contents& contents) {
  using util::state_file::Status;
  // A missing file is a valid empty record, with no reason set, so nothing is kept aside or logged
  // for it.
  if (contents.status == Status::Missing) return {};
  if (contents.status == Status::Unreadable) return {Json::object(), contents.reason};
  try {
    Json data = util::json::loads(contents.text);
    if (!is_record(data)) return {Json::object(), "not a record of zone versions"};
    return {std::move(data["bases"])};
  } catch (const util::json::JsonError& e) {
    return {Json::object(), std::string("not JSON: ") + e.what()};
  }
}

void keep_aside(const std::filesystem::path& file, const std::string& why) {
  util::log::get_logger("tovik.snapshot")
      .error("snapshot: %s cannot be read (%s) \u2014 kept as %s; each zone's version is found again by its content "
             "at its next write.",
             file, why, util::state_file::keep_aside(file));
}

// One read-modify-write of the record under its lock; `change` edits the bases.
void update(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  util::state_file::update(file, [&](const util::state_file::Contents& contents) -> std::optional<std::string> {
    Record record = record_of(contents);
    // Must come before the change is written, since the new text or the removal would otherwise
    // destroy the unusable file.
    if (record.unusable) keep_aside(file, *record.unusable);
    change(record.bases);
    // Forgetting the only zone of a location leaves {"location": {}}; this loop drops it, and if
    // it was the last location the file goes too. Erasing returns the next iterator, so the loop
    // advances only when it keeps an entry.
    for (auto it = record.bases.begin(); it != record.bases.end();) {
      it = it->empty() ? record.bases.erase(it) : std::next(it);
    }
    if (record.bases.empty()) {
      util::state_file::remove(file);
      return std::nullopt;
    }
    return util::json::dumps(Json{{"bases", record.bases}, {"version", kVersion}},
                             {.indent = 2, .sort_keys = true, .ensure_ascii = true});
  });
}

}  // namespace

BaseVersions::BaseVersions(const std::filesystem::path& persist_dir)
    : file_(layout::snapshot_bases_file(persist_dir)) {}

std::optional<BaseVersion> BaseVersions::get(std::string_view location, std::string_view zone) const {
  Record record = record_of(util::state_file::read(file_));
  // A read can therefore write: the update reads the file again under the lock, keeps it aside if
  // it is still unusable, and hands back the bases found then, which may be good ones written in
  // the meantime.
  if (record.unusable) {
    try {
      update(file_, [&record](Json& bases) { record.bases = bases; });
    } catch (const std::exception&) {
      return std::nullopt;  // kept aside or not, it names no version
    }
  }
  const auto at = record.bases.find(std::string(location));
  if (at == record.bases.end()) return std::nullopt;
  const auto entry = at->find(std::string(zone));
  if (entry == at->end()) return std::nullopt;
  return BaseVersion{(*entry)["sha"].get<std::string>(), (*entry)["content"].get<std::string>()};
}

void BaseVersions::record(std::string_view location, std::string_view zone, const BaseVersion& version) {
  // An unchanged version costs no locked rewrite of the file.
  if (get(location, zone) == version) return;
  update(file_, [&](Json& bases) {
    bases[std::string(location)][std::string(zone)] = {{"content", version.content}, {"sha", version.sha}};
  });
}

void BaseVersions::forget(std::string_view location, std::string_view zone) {
  if (!get(location, zone)) return;
  update(file_, [&](Json& bases) {
    // Looked up again because the check above ran before the lock was taken; indexing a missing
    // location would create it.
    if (bases.contains(std::string(location))) bases[std::string(location)].erase(std::string(zone));
  });
}

void BaseVersions::move(std::string_view from, std::string_view to) {
  // Without this, the erase below would delete the entries just assigned under the same name.
  if (from == to) return;
  update(file_, [&](Json& bases) {
    const std::string source(from);
    if (!bases.contains(source)) return;
    // Replaces what the target held instead of merging: moving {a} onto {b} leaves only {a}. A
    // source without entries leaves the target as it was.
    bases[std::string(to)] = bases[source];
    bases.erase(source);
  });
}

}  // namespace tovik::snapshot
