#include "tovik/snapshot/zones.h"

#include <stdexcept>

#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/factory/factory.h"
#include "tovik/factory/components.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/util/fs.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

constexpr const char* kRegistryFile = "projects.json";
constexpr const char* kVectorDatabase = "vectors.db";

[[noreturn]] void unknown_zone(std::string_view zone) {
  throw std::invalid_argument("unknown snapshot zone '" + std::string(zone) +
                              "': use meta, specs, bugs, devops, code or graph");
}

std::string collection_for(const config::Settings& settings, std::string_view zone, const std::string& id) {
  const config::Axis* axis = config::find_axis(zone);
  if (axis == nullptr) unknown_zone(zone);
  return config::axis_collection(settings, *axis, id, settings.environment);
}

// The registered id, or nothing: payloads are never applied under a temporary id.
std::string registered_id(const config::Settings& settings) {
  auto registry = config::open_registry(settings.persist_dir);
  if (auto record = registry.get(settings.project)) return record->id;
  throw PayloadError("project '" + settings.project +
                     "' is not registered in this store; restore the meta zone first");
}

}  // namespace

std::string project_id(const config::Settings& settings, bool auto_register) {
  auto registry = config::open_registry(settings.persist_dir);
  return factory::detail::_resolve_project_id(settings, registry, auto_register);
}

stdfs::path graph_dir(const config::Settings& settings) {
  return factory::graph_dir_for(settings, project_id(settings));
}

std::string collection_axis(const config::Settings& settings, std::string_view zone) {
  if (const config::Axis* axis = config::find_axis(zone)) return settings.*axis->collection;
  unknown_zone(zone);
}

std::shared_ptr<core::VectorStore> vector_store(const config::Settings& settings, std::string_view zone) {
  return factory::detail::_build_store(settings, 1, collection_for(settings, zone, project_id(settings)),
                               factory::StoreOptions{.create_table = false});
}

std::string dump_vector(const config::Settings& settings, std::string_view zone) {
  const std::string collection = collection_for(settings, zone, project_id(settings));
  if (!stdfs::exists(settings.persist_dir / kVectorDatabase)) return encode_vector_payload({});
  auto store = factory::detail::_build_store(settings, 1, collection, factory::StoreOptions{.create_table = false});
  auto* zones = dynamic_cast<core::SupportsZoneSnapshot*>(store.get());
  if (zones == nullptr) throw std::runtime_error("the vector store cannot export zones");
  return encode_vector_payload(zones->export_zone());
}

void load_vector(const config::Settings& settings, std::string_view zone, std::string_view raw) {
  collection_axis(settings, zone);
  const core::ZoneBundle bundle = decode_vector_payload(raw);
  const std::string collection = collection_for(settings, zone, registered_id(settings));
  auto store = factory::detail::_build_store(settings, 1, collection, factory::StoreOptions{.create_table = false});
  auto* zones = dynamic_cast<core::SupportsZoneSnapshot*>(store.get());
  if (zones == nullptr) throw std::runtime_error("the vector store cannot import zones");
  std::optional<int> width;
  if (auto* sized = dynamic_cast<core::SupportsVectorWidth*>(store.get())) width = sized->table_dimension();
  if (width && !bundle.embeddings.empty() && static_cast<int>(bundle.embeddings.front().size()) != *width) {
    throw PayloadError("zone " + std::string(zone) + ": the snapshot's vectors have width " +
                       std::to_string(bundle.embeddings.front().size()) + " but the collection " + collection +
                       " has width " + std::to_string(*width) + "; nothing was changed");
  }
  if (!width && bundle.ids.empty()) return;
  zones->clear_zone();
  zones->import_zone(bundle);
}

std::string dump_meta(const config::Settings& settings) {
  try {
    return util::fs::read_file(settings.persist_dir / kRegistryFile);
  } catch (const util::fs::FsError& e) {
    if (e.not_found()) return {};
    throw;
  }
}

void load_meta(const config::Settings& settings, std::string_view raw) {
  if (raw.empty()) return;
  stdfs::create_directories(settings.persist_dir);
  const stdfs::path target = settings.persist_dir / kRegistryFile;
  util::fs::FileLock lock(target);
  util::fs::atomic_write(target, raw);
}

std::string build_zone_payload(const config::Settings& settings, std::string_view zone) {
  if (zone == META_ZONE) return dump_meta(settings);
  if (zone == GRAPH_ZONE) return dump_dir(graph_dir(settings));
  if (!is_vector_zone(zone)) unknown_zone(zone);
  return dump_vector(settings, zone);
}

void apply_zone_payload(const config::Settings& settings, std::string_view zone, std::string_view raw) {
  if (zone == META_ZONE) return load_meta(settings, raw);
  if (zone == GRAPH_ZONE) {
    if (raw.empty()) return;
    registered_id(settings);
    return load_dir(graph_dir(settings), raw);
  }
  if (!is_vector_zone(zone)) unknown_zone(zone);
  load_vector(settings, zone, raw);
}

}  // namespace tovik::snapshot
