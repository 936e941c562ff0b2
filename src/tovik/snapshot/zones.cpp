/*
 * Builds the payload of a zone from the local store and applies such a payload back to it.
 * build_zone_payload and apply_zone_payload choose by zone name between the registry file, the
 * graph folder and a vector collection. Vector and graph restores look the project up in the
 * registry first and refuse to write when it is absent, so a store that lacks the project needs
 * its meta zone restored before the others. Exports resolve the id through project_id instead,
 * which also works for an unregistered project. Large contents are streamed through spooled
 * payloads under settings.persist_dir rather than held whole in memory.
 */
#include "tovik/snapshot/zones.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "tovik/config/axes.h"
#include "tovik/config/project_holds.h"
#include "tovik/config/registry.h"
#include "tovik/config/registry_merge.h"
#include "tovik/core/zone_streaming.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/factory.h"
#include "tovik/factory/components.h"
#include "tovik/layout/store_files.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/limits.h"
#include "tovik/snapshot/listed_projects.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/taken_elsewhere.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

// Rows written per step of a restore, and the most text they may hold together.
constexpr std::size_t kRestoreBatchRows = 2000;
// 16u << 20 is 16,777,216 bytes. load_vector_lines tests the limit before it reads a row, so a
// batch can pass it by the size of its last row.
constexpr std::size_t kRestoreBatchBytes = 16u << 20;
// Threads that read a restore's lines as rows: reading the floats back costs more than unpacking
// and writing them together, so one thread of it would hold the others back.
constexpr unsigned kRestoreParsers = 3;

// Marked noreturn so that functions with a result, such as collection_axis, can end in this call
// without a return after it.
[[noreturn]] void unknown_zone(std::string_view zone) { throw std::invalid_argument(unknown_zone_message(zone)); }

// The id comes from the caller, which is where reads and writes differ: dump_vector and
// vector_store pass what project_id resolves, while load_vector_lines passes the id of a
// registered record.
std::string collection_for(const config::Settings& settings, std::string_view zone, const std::string& id) {
  const config::Axis* axis = config::find_axis(zone);
  if (axis == nullptr) unknown_zone(zone);
  return config::axis_collection(settings, *axis, id, settings.environment);
}

// The registered project, or nothing: payloads are never applied under a temporary id. A restore
// writes into the project found here, never into one that took its id meanwhile (each write holds
// it by this identity: config/project_holds.h).
config::ProjectRecord registered_record(const config::Settings& settings) {
  auto registry = config::open_registry(settings.persist_dir);
  if (auto record = registry.get(settings.project)) return *record;
  throw PayloadError("project '" + settings.project +
                     "' is not registered in this store; restore the meta zone first");
}

// The reference returned points into `store`, so the caller's handle has to outlive it. `what`
// completes the error text, as in "the vector store cannot export zones".
template <class Capability>
Capability& capability(core::VectorStore& store, const char* what) {
  auto* found = dynamic_cast<Capability*>(&store);
  if (found == nullptr) throw std::runtime_error(std::string("the vector store cannot ") + what);
  return *found;
}

// Reading is bounded twice, by a total of unpacked bytes derived from the payload's packed size
// and by a length for a single line, so a damaged or oversized payload cannot unpack without end.
// The code dereferences payload.file, and both callers turn an empty payload away first.
GzipLineReader payload_lines(const Payload& payload) {
  return GzipLineReader::from_file(payload.file->path(), max_unpacked_bytes(payload.bytes), MAX_LINE_BYTES);
}

}  // namespace

// The claim is passed along only when registering is allowed; a plain lookup hands over an empty
// IdClaim.
std::string project_id(const config::Settings& settings, bool auto_register) {
  auto registry = config::open_registry(settings.persist_dir);
  return factory::detail::_resolve_project_id(settings, registry, auto_register,
                                              auto_register ? project_id_claim() : config::IdClaim{});
}

// For an unregistered project this is the folder of its ephemeral id. The graph restore in
// apply_zone_payload therefore does not use it, but takes the id from registered_record.
stdfs::path graph_dir(const config::Settings& settings) {
  return factory::graph_dir_for(settings, project_id(settings));
}

// axis->collection is a pointer to a member of Settings, so settings.*axis->collection reads
// whichever setting the axis names. Both loaders also call this just for its exception, to reject
// an unknown zone before they look at the payload.
std::string collection_axis(const config::Settings& settings, std::string_view zone) {
  if (const config::Axis* axis = config::find_axis(zone)) return settings.*axis->collection;
  unknown_zone(zone);
}

std::shared_ptr<core::VectorStore> vector_store(const config::Settings& settings, std::string_view zone) {
  return factory::detail::_build_store(settings, 1, collection_for(settings, zone, project_id(settings)),
                               factory::StoreOptions{.create_table = false});
}

Payload dump_vector(const config::Settings& settings, std::string_view zone) {
  const std::string collection = collection_for(settings, zone, project_id(settings));
  PayloadWriter writer(settings.persist_dir, "zone");
  VectorPayloadEncoder encoder([&writer](std::string_view bytes) { writer.write(bytes); });
  // Without a database file the store is not opened at all, yet the encoder is still finished
  // below, which gives a valid payload of no rows instead of an empty one that load_vector would
  // refuse.
  if (stdfs::exists(layout::vectors_db(settings.persist_dir))) {
    auto store =
        factory::detail::_build_store(settings, 1, collection, factory::StoreOptions{.create_table = false});
    capability<core::SupportsZoneStreaming>(*store, "export zones")
        .export_rows([&encoder](core::ZoneRow& row) { encoder.add(row); });
  }
  // encoder.finish() is an argument, so it runs before writer.finish() and can still send its last
  // bytes through the callback into the writer.
  return writer.finish(encoder.finish());
}

// Asks for a single line and does not parse it, so true says that a line is there, not that it is
// a valid row.
bool vector_payload_has_rows(const Payload& payload) {
  if (payload.empty()) throw PayloadError("vector payload is empty");
  GzipLineReader lines = payload_lines(payload);
  std::string line;
  return lines.next(line);
}

void load_vector(const config::Settings& settings, std::string_view zone, const Payload& payload) {
  collection_axis(settings, zone);
  if (payload.empty()) throw PayloadError("vector payload is empty");
  GzipLineReader lines = payload_lines(payload);
  load_vector_lines(settings, zone, lines, [] {});
}

void load_vector_lines(const config::Settings& settings, std::string_view zone, LineSource& lines,
                       const std::function<void()>& before_change) {
  collection_axis(settings, zone);
  // Unpacking, parsing and writing the rows run side by side.
  LinesAhead ahead(lines);
  VectorPayloadReader reader(ahead, kRestoreParsers);
  core::ZoneRow first;
  // The first row is read ahead of everything else because its embedding gives the width that the
  // new table needs, and because a payload whose first row is bad then fails before the store is
  // opened.
  const bool has_rows = reader.next(first);
  const config::ProjectRecord decided = registered_record(settings);
  const std::string collection = collection_for(settings, zone, decided.id);
  auto store = factory::detail::_build_store(
      settings, 1, collection,
      factory::StoreOptions{.create_table = false, .write_gate = config::write_gate(settings.persist_dir, decided)});
  auto& streaming = capability<core::SupportsZoneStreaming>(*store, "import zones");
  // Stays empty when the store does not report a width. The mismatch check is then skipped, and a
  // payload without rows changes nothing.
  std::optional<int> width;
  if (auto* sized = dynamic_cast<core::SupportsVectorWidth*>(store.get())) width = sized->table_dimension();
  if (width && has_rows && static_cast<int>(first.embedding.size()) != *width) {
    throw PayloadError("zone " + std::string(zone) + ": the snapshot's vectors have width " +
                       std::to_string(first.embedding.size()) + " but the collection " + collection +
                       " has width " + std::to_string(*width) + "; nothing was changed");
  }
  // With no rows there is no embedding to take a width from, so the existing table's width is
  // used; the callback returns false at once and the collection ends up empty. before_change runs
  // here too, even when there is no table to empty.
  if (!has_rows) {
    before_change();
    if (width) streaming.replace_rows(*width, [](std::vector<core::ZoneRow>&) { return false; });
    return;
  }
  // Both flags live outside the callback because replace_rows calls it once per batch. `first` was
  // already taken from the reader and has to be put into the first batch by hand, or the restore
  // would lose one row.
  bool pending_first = true;
  bool more = true;
  streaming.replace_rows(static_cast<int>(first.embedding.size()), [&](std::vector<core::ZoneRow>& batch) {
    std::size_t bytes = 0;
    if (pending_first) {
      bytes += first.document.size();
      batch.push_back(std::move(first));
      pending_first = false;
    }
    core::ZoneRow row;
    // The limits are tested before reader.next, so a full batch leaves `more` true and takes no
    // row that it could not keep. With width 1536 and 4,000 bytes of text a row counts 10,144
    // bytes, and a batch stops after about 1,654 rows; with short texts the limit of 2,000 rows
    // comes first. A payload of exactly 2,000 short rows takes a second call, which adds nothing
    // and returns false.
    while (batch.size() < kRestoreBatchRows && bytes < kRestoreBatchBytes && (more = reader.next(row))) {
      bytes += row.document.size() + row.embedding.size() * sizeof(float);
      batch.push_back(std::move(row));
    }
    // This is the last point at which the restore can still be called off: all rows have been
    // read, and replace_rows has not yet been told that the input is finished.
    if (!more) before_change();
    return more;
  });
}

Payload dump_meta(const config::Settings& settings) {
  try {
    return payload_of(settings.persist_dir,
                      util::state_file::read_bytes(layout::registry_file(settings.persist_dir)));
  } catch (const util::fs::FsError& e) {
    // Only a missing file counts as no registry. Other read errors propagate, so a registry that
    // exists but cannot be read is not exported as an empty one.
    if (e.not_found()) return payload_of(settings.persist_dir, "");
    throw;
  }
}

// Works in three stages: the payload is parsed and the changes made elsewhere are worked out
// without the lock, the merged registry is installed under the lock, and the changes are carried
// out after it is released. A failure in the first stage leaves the local registry untouched.
void load_meta(const config::Settings& settings, const Payload& payload, const azure::ClientOptions& calls) {
  if (payload.empty()) return;
  const std::string raw = payload.read();
  std::vector<config::ProjectRecord> remote;
  try {
    remote = config::parse_registry_file(raw);
  } catch (const config::RegistryError& e) {
    throw PayloadError(std::string("the meta payload is not a project registry (") + e.what() +
                       "); the local registry was kept");
  }
  stdfs::create_directories(settings.persist_dir);
  // What other replicas dropped or renamed since this home last knew the
  // registry is taken here: a project dropped elsewhere is not kept for its
  // rows, which would keep its id from a project given it since.
  SnapshotConfig cfg = SnapshotConfig::from_env({settings.project, settings.environment});
  cfg.calls = calls;
  std::vector<detail::ChangedElsewhere> changes;
  if (cfg.enabled) {
    std::optional<std::vector<config::ProjectRecord>> base;
    std::vector<config::ProjectRecord> known;
    try {
      base = RegistryBase(settings.persist_dir).load();
      known = config::open_registry(settings.persist_dir).projects();
    } catch (const std::exception&) {
      // A local registry that cannot be read keeps nothing anyway.
      base.reset();
    }
    // Blob storage that cannot tell what was dropped elsewhere fails the restore: nothing is taken in,
    // and the registry this home last knew stays its base, so a later restore still finds the drop.
    if (base) {
      changes = detail::changes_elsewhere(*base, known, remote, cfg,
                                          detail::ListedProjects(settings.persist_dir).load());
    }
  }
  {
    const stdfs::path target = layout::registry_file(settings.persist_dir);
    util::fs::FileLock lock(target);
    std::vector<config::ProjectRecord> local;
    try {
      // Read again although `known` was loaded above, because another process may have written the
      // registry before this lock was taken.
      local = config::open_registry(settings.persist_dir).projects();
    } catch (const config::RegistryError&) {
      // Unreadable: nothing of it can be kept; it stays as the copy before the restore.
    }
    auto rows = factory::environments_holding_rows(settings);
    // Has to come before registry_keeping_rows, which decides from `local` and `rows` what
    // survives the restore.
    detail::without_changes(changes, local, rows);
    std::vector<config::ProjectRecord> installed;
    try {
      installed = config::registry_keeping_rows(remote, local, rows);
    } catch (const config::RegistryConflict& e) {
      throw PayloadError(std::string("the registry cannot be installed here: ") + e.what() +
                         "; the local registry was kept");
    }
    try {
      // The copy is made from the file's bytes, not from parsed records, so a registry that could
      // not be parsed is preserved as well. A missing file leaves nothing to copy.
      util::fs::atomic_write(layout::registry_before_restore(settings.persist_dir),
                             util::state_file::read_bytes(target));
    } catch (const util::fs::FsError& e) {
      if (!e.not_found()) throw;
    }
    // When nothing local had to be kept, the payload's own bytes are written, so the file equals
    // the published one exactly. Otherwise the merged records are written out anew.
    util::fs::atomic_write(target, installed == remote ? raw : config::registry_file_text(installed));
    // The base is the payload, not the merged registry. If the payload lists c and local project a
    // is kept for its rows, the file lists both but the base only c, so a still shows as a change
    // of this home. Saving after the install means that a failed install leaves the old base in
    // place.
    RegistryBase(settings.persist_dir).save(raw);
  }
  detail::take_changes(changes, settings, cfg);
}

bool registry_holds_what_is_owed(const config::Settings& settings, const Payload& payload) {
  try {
    if (payload.empty()) return false;
    const auto remote = config::parse_registry_file(payload.read());
    const SnapshotConfig cfg = SnapshotConfig::from_env({settings.project, settings.environment});
    const auto base = RegistryBase(settings.persist_dir).load();
    auto local = config::open_registry(settings.persist_dir).projects();
    const auto changes = detail::changes_elsewhere(base, local, remote, cfg,
                                                   detail::ListedProjects(settings.persist_dir).load());
    // Left empty on purpose of the comparison: without_changes needs a map to edit, but only the
    // records in `local` matter for the answer.
    std::map<std::string, std::set<std::string>> rows;
    detail::without_changes(changes, local, rows);
    // With base {a} and local {a, b}, a copy {a} gives false, since replaying adds b; a copy {a,
    // b} gives true.
    return config::merge_registry_changes(base, local, remote) == remote;
  } catch (const std::exception&) {
    return false;
  }
}

Payload emptied_graph_payload(const config::Settings& settings) {
  // An empty folder of its own beside the spool files, gone with the call.
  const SpoolFile name(settings.persist_dir, "emptied");
  const stdfs::path folder = name.path().string() + ".d";
  stdfs::create_directory(folder);
  // Removes the folder on every way out, including an exception while the archive is written. The
  // error_code overload keeps the destructor from throwing during such an exit.
  struct Removed {
    const stdfs::path& folder;
    ~Removed() {
      std::error_code ignored;
      stdfs::remove(folder, ignored);
    }
  } removed{folder};
  PayloadWriter writer(settings.persist_dir, "graph");
  const auto content =
      write_dir_archive(folder, [&writer](std::string_view bytes) { writer.write(bytes); }, settings.persist_dir);
  return writer.finish(content.value_or(""));
}

// An unreadable registry on either side raises the loader's own error here, not the PayloadError
// that load_meta makes of a bad payload.
LostRegistrations registrations_lost_by(const config::Settings& settings, const Payload& payload) {
  LostRegistrations lost;
  if (payload.empty()) return lost;
  std::map<std::string, config::ProjectRecord> kept_by_slug;
  // std::move is only a cast here, so record.slug is still intact when it is used as the key.
  for (auto& record : config::parse_registry_file(payload.read())) kept_by_slug[record.slug] = std::move(record);
  for (const auto& record : config::open_registry(settings.persist_dir).projects()) {
    const auto kept = kept_by_slug.find(record.slug);
    // The same slug under another id counts as a lost project, with no separate entries for its
    // environments. If the ids match and the payload lists only dev where the local record has dev
    // and prod, just (slug, prod) is reported.
    if (kept == kept_by_slug.end() || kept->second.id != record.id) {
      lost.projects.push_back(record);
      continue;
    }
    for (const auto& environment : record.environments) {
      if (!kept->second.lists_environment(environment)) lost.environments.emplace_back(record.slug, environment);
    }
  }
  return lost;
}

Payload build_zone_payload(const config::Settings& settings, std::string_view zone) {
  if (zone == META_ZONE) return dump_meta(settings);
  if (zone == GRAPH_ZONE) {
    PayloadWriter writer(settings.persist_dir, "graph");
    const auto content =
        write_dir_archive(graph_dir(settings), [&writer](std::string_view bytes) { writer.write(bytes); },
                          settings.persist_dir);
    return writer.finish(content.value_or(""));
  }
  if (!is_vector_zone(zone)) unknown_zone(zone);
  return dump_vector(settings, zone);
}

void apply_zone_payload(const config::Settings& settings, std::string_view zone, const Payload& payload,
                        const azure::ClientOptions& calls) {
  if (zone == META_ZONE) return load_meta(settings, payload, calls);
  if (zone == GRAPH_ZONE) {
    // An empty payload leaves the graph folder as it is, as load_meta does with the registry,
    // whereas load_vector throws. Clearing a graph takes the archive from emptied_graph_payload.
    if (payload.empty()) return;
    const config::ProjectRecord decided = registered_record(settings);
    // `held` looks unused but must keep its name and scope: it holds the project's write gate
    // until load_dir_from has returned.
    const auto held = config::write_gate(settings.persist_dir, decided)();
    return load_dir_from(factory::graph_dir_for(settings, decided.id), payload.file->path());
  }
  if (!is_vector_zone(zone)) unknown_zone(zone);
  load_vector(settings, zone, payload);
}

void apply_zone_payload(const config::Settings& settings, std::string_view zone, std::string_view raw) {
  apply_zone_payload(settings, zone, payload_of(settings.persist_dir, raw));
}

}  // namespace tovik::snapshot
