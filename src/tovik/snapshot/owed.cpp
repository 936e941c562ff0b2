/*
 * Converts the record of owed zones between JSON and a flat list, and edits it by rewriting the
 * whole file. Lookups first read without the lock. Changes go through update(), which reads again
 * under the lock, so an earlier lookup only decides whether a change is worth trying, never what
 * gets written. A record left with no zones is removed rather than written empty.
 */
#include "tovik/snapshot/owed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::json;
// decode() refuses any other number, so raising this makes the files already on disk unusable, and
// they are kept aside.
constexpr int kVersion = 1;

util::log::Logger& owed_logger() { return util::log::get_logger("tovik.snapshot"); }

// What a record holds; `unusable` says why it is no record of owed zones.
struct Record {
  std::vector<OwedZone> zones{};
  std::optional<std::string> unusable{};
};

// Throws on any missing or mistyped field, so one bad entry makes the whole record unusable
// instead of silently losing a zone. Json objects iterate in key order, which gives list() its
// order by location, then zone.
std::vector<OwedZone> decode(const Json& data) {
  if (!data.is_object() || data.at("version") != kVersion || !data.at("owed").is_object()) {
    throw std::invalid_argument("not a record of this version");
  }
  std::vector<OwedZone> zones;
  for (const auto& [location, at] : data.at("owed").items()) {
    if (!at.at("zones").is_object()) throw std::invalid_argument("not a record of owed zones");
    const OwedPlace place{location,
                          at.at("container").get<std::string>(),
                          at.at("prefix").get<std::string>(),
                          at.at("env").get<std::string>(),
                          at.at("project").get<std::string>(),
                          at.at("environment").get<std::string>()};
    for (const auto& [zone, entry] : at.at("zones").items()) {
      zones.push_back({place, zone, entry.at("content").get<std::string>(),
                       {entry.at("emptied").get<bool>(), entry.at("overwrite").get<bool>()}});
    }
  }
  return zones;
}

// Zones with the same location share one entry, whose container, prefix and pair are those of the
// last such zone in the list.
std::string encode(const std::vector<OwedZone>& zones) {
  Json owed = Json::object();
  for (const OwedZone& owing : zones) {
    Json& at = owed[owing.place.location];
    at["container"] = owing.place.container;
    at["prefix"] = owing.place.prefix;
    at["env"] = owing.place.env;
    at["project"] = owing.place.project;
    at["environment"] = owing.place.environment;
    at["zones"][owing.zone] = {{"content", owing.content},
                               {"emptied", owing.how.emptied},
                               {"overwrite", owing.how.overwrite}};
  }
  return util::json::dumps(Json{{"owed", owed}, {"version", kVersion}},
                           {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

Record record_of(const util::state_file::Contents& contents) {
  using util::state_file::Status;
  // A missing file is the normal state of a home that owes nothing, so unlike an unreadable one it
  // gives no `unusable` reason.
  if (contents.status == Status::Missing) return {};
  if (contents.status == Status::Unreadable) return {{}, contents.reason};
  try {
    return {decode(util::json::loads(contents.text))};
  } catch (const util::json::JsonError& e) {
    return {{}, std::string("not JSON: ") + e.what()};
  } catch (const std::exception&) {
    return {{}, "not a record of owed zones"};
  }
}

// Moves an unusable record out of the way (under its lock), so what it said
// survives the record that replaces it.
void keep_aside(const std::filesystem::path& file, const std::string& why) {
  owed_logger().error(
      "snapshot: %s cannot be read (%s) \u2014 kept as %s; the zones it recorded as owed to blob storage go out with "
      "their next backup.",
      file, why, util::state_file::keep_aside(file));
}

// One read-modify-write of the record under its lock; `change` edits the zones
// and says whether anything changed.
void update(const std::filesystem::path& file, const std::function<bool(std::vector<OwedZone>&)>& change) {
  util::state_file::update(file, [&](const util::state_file::Contents& contents) -> std::optional<std::string> {
    Record record = record_of(contents);
    if (record.unusable) keep_aside(file, *record.unusable);
    // `change` is called whether or not the record was usable. After an unusable one the work goes
    // on even if nothing changed, with a list that holds only what `change` put there.
    if (!change(record.zones) && !record.unusable) return std::nullopt;
    if (record.zones.empty()) {
      util::state_file::remove(file);
      return std::nullopt;
    }
    return encode(record.zones);
  });
}

// Location and zone together are the key of an entry; the other fields of the place, the content
// and the flags can differ for the same slot.
bool same_slot(const OwedZone& owing, std::string_view location, std::string_view zone) {
  return owing.place.location == location && owing.zone == zone;
}

}  // namespace

Owed::Owed(const std::filesystem::path& persist_dir) : file_(layout::snapshot_owed_file(persist_dir)) {}

std::vector<OwedZone> Owed::list() const {
  Record record = record_of(util::state_file::read(file_));
  if (!record.unusable) return record.zones;
  // A second look under the lock: a writer may have replaced it meanwhile.
  std::vector<OwedZone> zones;
  try {
    // Returning false leaves a readable record as it is; the call only copies it out while the
    // lock is held.
    update(file_, [&zones](std::vector<OwedZone>& now) {
      zones = now;
      return false;
    });
  } catch (const std::exception& e) {
    // The error stops here, so callers of list() and find() get an empty result rather than an
    // exception.
    owed_logger().error("snapshot: %s cannot be read nor kept aside (%s) \u2014 taken as owing nothing.", file_, e.what());
  }
  return zones;
}

std::optional<OwedZone> Owed::find(std::string_view location, std::string_view zone) const {
  for (OwedZone& owing : list()) {
    if (same_slot(owing, location, zone)) return std::move(owing);
  }
  return std::nullopt;
}

void Owed::owe(const OwedZone& zone) {
  // On bools, >= means the recorded flag covers the one asked for: recorded true and asked false
  // needs no write, recorded false and asked true does. This check saves taking the lock when
  // nothing would change.
  if (const auto known = find(zone.place.location, zone.zone);
      known && known->place == zone.place && known->content == zone.content &&
      known->how.emptied >= zone.how.emptied && known->how.overwrite >= zone.how.overwrite) {
    return;  // recorded already
  }
  update(file_, [&zone](std::vector<OwedZone>& zones) {
    const auto known = std::find_if(zones.begin(), zones.end(), [&](const OwedZone& owing) {
      return same_slot(owing, zone.place.location, zone.zone);
    });
    if (known == zones.end()) {
      zones.push_back(zone);
      return true;
    }
    // Worked out before the next line overwrites the recorded flags. A zone recorded as emptied
    // only and owed again as overwrite only ends up with both.
    const OwedHow how{known->how.emptied || zone.how.emptied, known->how.overwrite || zone.how.overwrite};
    *known = zone;
    known->how = how;
    return true;
  });
}

void Owed::settle(std::string_view location, std::string_view zone, std::optional<std::string_view> content) {
  const auto known = find(location, zone);
  // Settling content "a" while "b" is recorded does nothing, because the newer version is still
  // unpublished.
  if (!known || (content && known->content != *content)) return;
  update(file_, [&](std::vector<OwedZone>& zones) {
    const auto before = zones.size();
    // The content is compared again under the lock, since another writer may have recorded a newer
    // version after the lookup above.
    std::erase_if(zones, [&](const OwedZone& owing) {
      return same_slot(owing, location, zone) && (!content || owing.content == *content);
    });
    return zones.size() != before;
  });
}

}  // namespace tovik::snapshot
