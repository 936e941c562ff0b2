#include "tovik/snapshot/project_ids.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/registry_copies.h"
#include "tovik/snapshot/errors.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {
namespace {

// A reservation made at once by another writer may be gone again (released)
// when it is read: so many looks before giving up.
constexpr int kAttempts = 4;

std::string reservation_text(const config::ProjectRecord& record, std::string_view slug) {
  return util::json::dumps(nlohmann::json{{"id", record.id}, {"slug", slug}, {"uid", record.uid}},
                           {.sort_keys = true, .ensure_ascii = true});
}

// What a reservation names; unreadable bytes name no project of ours.
struct Holder {
  std::string slug;
  std::string uid;
};

std::optional<Holder> holder_of(const std::string& bytes) {
  const nlohmann::json held = nlohmann::json::parse(bytes, nullptr, false);
  if (!held.is_object() || !held.contains("slug") || !held["slug"].is_string() || !held.contains("uid") ||
      !held["uid"].is_string()) {
    return std::nullopt;
  }
  return Holder{held["slug"].get<std::string>(), held["uid"].get<std::string>()};
}

// Whether the reservation is `record`'s project's: the same identity, or, for
// projects without one, the same slug.
bool held_by(const std::optional<Holder>& holder, const config::ProjectRecord& record) {
  if (!holder) return false;
  if (!holder->uid.empty() || !record.uid.empty()) return holder->uid == record.uid;
  return holder->slug == record.slug;
}

std::string whose(const config::ProjectRecord& record) {
  return "id " + record.id + " of project " + util::text::py_repr(record.slug);
}

}  // namespace

bool reserves_project_ids(const SnapshotConfig& cfg) { return cfg.enabled && cfg.mode != "whole"; }

std::string project_id_blob(const SnapshotConfig& cfg, std::string_view id) {
  const std::string root = prefix_per_pair() || cfg.prefix.empty() ? std::string() : cfg.prefix + "/";
  return root + "_project-ids/" + std::string(id) + ".json";
}

std::optional<std::string> reserve_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  const std::string name = project_id_blob(cfg, record.id);
  try {
    const Blob blob(cfg);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      try {
        blob.put(name, reservation_text(record, record.slug), {}, azure::WriteCondition::absent());
        return record.uid;
      } catch (const azure::BlobConditionFailed&) {
        // Reserved already: by this project, or by another.
      }
      const auto held = blob.get(name);
      if (!held) continue;  // released meanwhile: try again
      const auto holder = holder_of(*held);
      if (held_by(holder, record)) return record.uid;
      // The slug is the project's name wherever it is registered: the same project.
      if (holder && holder->slug == record.slug) return holder->uid;
      return std::nullopt;
    }
    throw SnapshotError(name + " was made and deleted again while it was read");
  } catch (const std::exception& e) {
    throw SnapshotError("cannot reserve the " + whose(record) + " in blob storage (" + e.what() +
                        "); the project was not registered");
  }
}

void rename_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record, std::string_view new_slug) {
  const std::string name = project_id_blob(cfg, record.id);
  try {
    const Blob blob(cfg);
    const auto held = blob.get_tagged(name);
    if (!held || !held_by(holder_of(held->data), record)) return;
    blob.put(name, reservation_text(record, new_slug), {}, azure::WriteCondition::unchanged(held->etag));
  } catch (const std::exception& e) {
    throw SnapshotError("cannot rename the reservation of the " + whose(record) + " in blob storage (" + e.what() +
                        ")");
  }
}

void release_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  const std::string name = project_id_blob(cfg, record.id);
  try {
    const Blob blob(cfg);
    const auto held = blob.get_tagged(name);
    if (!held || !held_by(holder_of(held->data), record)) return;
    // Only the version read: a project that reserved the id meanwhile keeps it.
    blob.remove(name, azure::WriteCondition::unchanged(held->etag));
  } catch (const azure::BlobConditionFailed&) {
  } catch (const std::exception& e) {
    throw SnapshotError("cannot release the " + whose(record) + " in blob storage (" + e.what() + ")");
  }
}

bool project_id_reserved_for(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  return reserved_slug(cfg, record).has_value();
}

std::optional<std::string> reserved_slug(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  const std::string name = project_id_blob(cfg, record.id);
  std::optional<std::string> held;
  try {
    held = Blob(cfg).get(name);
  } catch (const std::exception& e) {
    throw SnapshotError("cannot read the reservation of the " + whose(record) + " in blob storage (" + e.what() + ")");
  }
  const auto holder = held ? holder_of(*held) : std::nullopt;
  if (!held_by(holder, record)) return std::nullopt;
  return holder->slug;
}

std::vector<std::string> release_unlisted_reservations(const SnapshotConfig& cfg, const config::Settings& settings,
                                                       std::string_view slug) {
  std::vector<std::string> released;
  try {
    const Blob blob(cfg);
    const std::string folder = project_id_blob(cfg, "");
    const std::string root = folder.substr(0, folder.size() - std::string_view(".json").size());
    std::vector<config::ProjectRecord> known = config::open_registry(settings.persist_dir).projects();
    const auto base = RegistryBase(settings.persist_dir).load();
    known.insert(known.end(), base.begin(), base.end());
    std::optional<std::vector<config::ProjectRecord>> listed;  // read once a reservation names the slug
    for (const auto& item : blob.list()) {
      if (!item.name.starts_with(root) || !item.name.ends_with(".json")) continue;
      const auto held = blob.get_tagged(item.name);
      const auto holder = held ? holder_of(held->data) : std::nullopt;
      if (!holder || holder->slug != slug) continue;
      const std::string id = item.name.substr(root.size(), item.name.size() - root.size() - 5);
      // Anything that may still be this project, or give its id to another, keeps the reservation.
      const auto names_it = [&](const config::ProjectRecord& record) {
        return record.slug == slug || record.id == id || (!holder->uid.empty() && record.uid == holder->uid);
      };
      if (std::any_of(known.begin(), known.end(), names_it)) continue;
      if (!listed) listed = detail::projects_in_registry_copies(blob, cfg, settings);
      if (std::any_of(listed->begin(), listed->end(), names_it)) continue;
      try {
        blob.remove(item.name, azure::WriteCondition::unchanged(held->etag));
        released.push_back(id);
      } catch (const azure::BlobConditionFailed&) {
        // Reserved anew meanwhile: that project's now.
      }
    }
  } catch (const std::exception& e) {
    throw SnapshotError("cannot tell whether a reservation of project " + util::text::py_repr(slug) +
                        " is left in blob storage (" + e.what() + ")");
  }
  return released;
}

config::IdClaim project_id_claim(const SnapshotConfig& cfg) {
  if (!reserves_project_ids(cfg)) return {};
  return [cfg](const config::ProjectRecord& record) { return reserve_project_id(cfg, record); };
}

}  // namespace tovik::snapshot
