#include "tovik/snapshot/project_ids.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tovik/config/registry_merge.h"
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

// `former`: the slugs the project had before, which a reservation made before renames were
// recorded, or of a project never renamed, does not hold.
std::string reservation_text(const config::ProjectRecord& record, std::string_view slug,
                             const std::vector<std::string>& former = {}) {
  nlohmann::json held{{"id", record.id}, {"slug", slug}, {"uid", record.uid}};
  if (!former.empty()) held["former"] = former;
  return util::json::dumps(held, {.sort_keys = true, .ensure_ascii = true});
}

// What a reservation names; unreadable bytes name no project of ours.
struct Holder {
  std::string slug;
  std::string uid;
  std::vector<std::string> former{};
};

std::optional<Holder> holder_of(const std::string& bytes) {
  const nlohmann::json held = nlohmann::json::parse(bytes, nullptr, false);
  if (!held.is_object() || !held.contains("slug") || !held["slug"].is_string() || !held.contains("uid") ||
      !held["uid"].is_string()) {
    return std::nullopt;
  }
  Holder holder{held["slug"].get<std::string>(), held["uid"].get<std::string>()};
  if (const auto former = held.find("former"); former != held.end() && former->is_array()) {
    for (const auto& slug : *former) {
      if (slug.is_string() && config::is_valid_slug(slug.get<std::string>())) {
        holder.former.push_back(slug.get<std::string>());
      }
    }
  }
  return holder;
}

// The reservations under `cfg`'s root: each blob's name and bytes, as listed then read.
template <typename Visit>
void each_reservation(const Blob& blob, const SnapshotConfig& cfg, const Visit& visit) {
  const std::string folder = project_id_blob(cfg, "");
  const std::string root = folder.substr(0, folder.size() - std::string_view(".json").size());
  for (const auto& item : blob.list()) {
    if (!item.name.starts_with(root) || !item.name.ends_with(".json")) continue;
    const std::string id = item.name.substr(root.size(), item.name.size() - root.size() - 5);
    visit(item.name, id);
  }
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

// The reservation of `record.id` when it is `record`'s project's; none when there is none, or
// another project holds the id. Throws SnapshotError when it cannot be read.
std::optional<Holder> reservation_of(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  std::optional<std::string> held;
  try {
    held = Blob(cfg).get(project_id_blob(cfg, record.id));
  } catch (const std::exception& e) {
    throw SnapshotError("cannot read the reservation of the " + whose(record) + " in blob storage (" + e.what() + ")");
  }
  auto holder = held ? holder_of(*held) : std::nullopt;
  if (!held_by(holder, record)) return std::nullopt;
  return holder;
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
    const auto holder = holder_of(held ? held->data : std::string());
    if (!held || !held_by(holder, record)) return;
    // The name it leaves is recorded, so a drop of the project finds what it left there.
    std::vector<std::string> former = holder->former;
    if (std::find(former.begin(), former.end(), record.slug) == former.end()) former.push_back(record.slug);
    std::erase(former, std::string(new_slug));
    blob.put(name, reservation_text(record, new_slug, former), {}, azure::WriteCondition::unchanged(held->etag));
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

std::vector<std::string> former_slugs(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  if (!reserves_project_ids(cfg)) return {};
  const auto holder = reservation_of(cfg, record);
  if (!holder) return {};
  std::vector<std::string> former = holder->former;
  std::erase(former, record.slug);
  return former;
}

bool slug_reserved(const SnapshotConfig& cfg, std::string_view slug) {
  try {
    const Blob blob(cfg);
    bool reserved = false;
    each_reservation(blob, cfg, [&](const std::string& name, const std::string&) {
      if (reserved) return;
      const auto held = blob.get(name);
      const auto holder = held ? holder_of(*held) : std::nullopt;
      reserved = holder && holder->slug == slug;
    });
    return reserved;
  } catch (const std::exception& e) {
    throw SnapshotError("cannot tell whether a project holds the name " + util::text::py_repr(slug) +
                        " in blob storage (" + e.what() + ")");
  }
}

bool release_unlisted_project_id(const SnapshotConfig& cfg, const config::Settings& settings,
                                 const config::ProjectRecord& record) {
  std::vector<config::ProjectRecord> listed;
  try {
    // From the home's own pair, as every copy is reached from there.
    const SnapshotConfig at = config_for_pair(cfg, settings.project, settings.environment).value_or(cfg);
    listed = detail::projects_in_registry_copies(Blob(at), at, settings);
  } catch (const std::exception& e) {
    throw SnapshotError("cannot tell whether a registry copy in blob storage still lists the " + whose(record) + " (" +
                        e.what() + ")");
  }
  const auto lists_it = [&record](const config::ProjectRecord& copy) { return config::same_in_history(record, copy); };
  if (std::any_of(listed.begin(), listed.end(), lists_it)) return false;
  release_project_id(cfg, record);
  return true;
}

bool project_id_reserved_for(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  return reserved_slug(cfg, record).has_value();
}

std::optional<std::string> reserved_slug(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  const auto holder = reservation_of(cfg, record);
  if (!holder) return std::nullopt;
  return holder->slug;
}

std::vector<std::string> release_unlisted_reservations(const SnapshotConfig& cfg, const config::Settings& settings,
                                                       std::string_view slug) {
  std::vector<std::string> released;
  try {
    const Blob blob(cfg);
    std::vector<config::ProjectRecord> known = config::open_registry(settings.persist_dir).projects();
    const auto base = RegistryBase(settings.persist_dir).load();
    known.insert(known.end(), base.begin(), base.end());
    std::optional<std::vector<config::ProjectRecord>> listed;  // read once a reservation names the slug
    each_reservation(blob, cfg, [&](const std::string& name, const std::string& id) {
      const auto held = blob.get_tagged(name);
      const auto holder = held ? holder_of(held->data) : std::nullopt;
      if (!holder || holder->slug != slug) return;
      // Anything that may still be this project, or give its id to another, keeps the reservation.
      const auto names_it = [&](const config::ProjectRecord& record) {
        return record.slug == slug || record.id == id || (!holder->uid.empty() && record.uid == holder->uid);
      };
      if (std::any_of(known.begin(), known.end(), names_it)) return;
      if (!listed) listed = detail::projects_in_registry_copies(blob, cfg, settings);
      if (std::any_of(listed->begin(), listed->end(), names_it)) return;
      try {
        blob.remove(name, azure::WriteCondition::unchanged(held->etag));
        released.push_back(id);
      } catch (const azure::BlobConditionFailed&) {
        // Reserved anew meanwhile: that project's now.
      }
    });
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
