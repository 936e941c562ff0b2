#pragma once
// What each zone of the local store covers, and its payload in both
// directions: the registry file's bytes for "meta", a vector payload for each
// vector zone, a directory archive of the project's graph folder for "graph".

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/azure/client_options.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/core/protocols.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/spool.h"

namespace tovik::snapshot {

// The registered id of settings.project, else its ephemeral id (with the
// factory's warning); registers it only when `auto_register`, its id claimed
// in blob storage as every registration's is (project_ids.h).
std::string project_id(const config::Settings& settings, bool auto_register = false);
// The active project's own graph folder; nothing is created.
std::filesystem::path graph_dir(const config::Settings& settings);
// The collection axis of a vector zone ("bugs" -> settings.bugs_collection).
// Throws std::invalid_argument naming the known zones for any other name.
std::string collection_axis(const config::Settings& settings, std::string_view zone);
// A fresh handle on the zone's collection that never creates a table.
std::shared_ptr<core::VectorStore> vector_store(const config::Settings& settings, std::string_view zone);

// Payloads are spooled in settings.persist_dir (see spool.h).

// The vector payload of a zone, exported row by row; a collection that does
// not exist gives the payload of no rows and creates nothing.
Payload dump_vector(const config::Settings& settings, std::string_view zone);
// Replaces the collection's rows with the payload's, read row by row. Checked
// before anything is written: that the payload is not empty and starts with a
// valid row, that the project is registered (nothing is written under a
// temporary id), and that the rows' width fits an existing table. The rows go
// into a new table that takes the collection's place only when all are in:
// a payload found bad half-way, or a process killed meanwhile, leaves the
// collection as it was, and readers see the old rows until the swap. A
// payload without rows empties an existing collection and creates none.
void load_vector(const config::Settings& settings, std::string_view zone, const Payload& payload);
// load_vector over the rows `lines` reads. `before_change` runs once every row
// was read and before the collection changes; what it throws leaves the
// collection as it was.
void load_vector_lines(const config::Settings& settings, std::string_view zone, LineSource& lines,
                       const std::function<void()>& before_change);
// Whether a vector payload holds at least one row (PayloadError when it cannot be read).
bool vector_payload_has_rows(const Payload& payload);

// projects.json's bytes, or the empty payload when it does not exist.
Payload dump_meta(const config::Settings& settings);
// Installs the payload as projects.json once the registry loader accepts it
// (PayloadError otherwise, nothing changed), keeping every local project and
// environment whose tables hold rows that the payload lacks (PayloadError,
// nothing changed, when the payload gives such a project's slug or id to
// another one), but for a drop or a rename another replica made, which the
// payload shows against the registry this home last restored or published:
// that is taken here (taken_elsewhere.h). The registry it replaces is kept as
// "projects.json.before-restore", and the payload becomes the registry this
// home last restored (registry_base.h). An empty payload changes nothing. Its
// blob reads end early as `calls` say.
void load_meta(const config::Settings& settings, const Payload& payload, const azure::ClientOptions& calls = {});
// Whether the registry copy `payload` holds already every change this home
// made to its registry: once what the copy shows was done elsewhere is taken
// (as load_meta takes it), this home's registry replayed onto the copy, as
// its next backup would publish it, leaves the copy as it is. So a restore of
// it loses nothing this home owes to blob storage. False when that cannot be
// told (the copy is no registry, blob storage cannot say what was done
// elsewhere, or this home's changes do not fit the copy).
bool registry_holds_what_is_owed(const config::Settings& settings, const Payload& payload);
// What of the local registry a meta payload would take away: whole projects
// (missing from it, or under another id there), and the environments, as
// (slug, environment), of projects it keeps under the same id; each in order
// of slug. None for an empty payload, which load_meta does not apply.
struct LostRegistrations {
  std::vector<config::ProjectRecord> projects;
  std::vector<std::pair<std::string, std::string>> environments;
};
LostRegistrations registrations_lost_by(const config::Settings& settings, const Payload& payload);

// The graph zone of a project whose graph folder was emptied or deleted on
// purpose: the archive of an empty folder, which a restore applies as one.
Payload emptied_graph_payload(const config::Settings& settings);

// By zone name; an unknown name throws std::invalid_argument.
Payload build_zone_payload(const config::Settings& settings, std::string_view zone);
void apply_zone_payload(const config::Settings& settings, std::string_view zone, const Payload& payload,
                        const azure::ClientOptions& calls = {});
// The same with the payload given whole (small payloads, tests).
void apply_zone_payload(const config::Settings& settings, std::string_view zone, std::string_view raw);

}  // namespace tovik::snapshot
