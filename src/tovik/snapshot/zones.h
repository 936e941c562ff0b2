#pragma once
// What each zone of the local store covers, and its payload in both
// directions: the registry file's bytes for "meta", a vector payload for each
// vector zone, a directory archive of the project's graph folder for "graph".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovik/config/settings.h"
#include "tovik/core/protocols.h"

namespace tovik::snapshot {

// The registered id of settings.project, else its ephemeral id (with the
// factory's warning); registers it only when `auto_register`.
std::string project_id(const config::Settings& settings, bool auto_register = false);
// The active project's own graph folder; nothing is created.
std::filesystem::path graph_dir(const config::Settings& settings);
// The collection axis of a vector zone ("bugs" -> settings.bugs_collection).
// Throws std::invalid_argument naming the known zones for any other name.
std::string collection_axis(const config::Settings& settings, std::string_view zone);
// A fresh handle on the zone's collection that never creates a table.
std::shared_ptr<core::VectorStore> vector_store(const config::Settings& settings, std::string_view zone);

// The vector payload of a zone; a collection that does not exist gives the
// payload of no rows and creates nothing.
std::string dump_vector(const config::Settings& settings, std::string_view zone);
// Replaces the collection's rows with the payload's. Everything is checked
// before a row is deleted: the payload (PayloadError), that the project is
// registered (nothing is written under a temporary id), and that the rows'
// width fits an existing table. A payload without rows empties an existing
// collection and creates none.
void load_vector(const config::Settings& settings, std::string_view zone, std::string_view raw);

// projects.json's bytes, or the empty payload when it does not exist.
std::string dump_meta(const config::Settings& settings);
// Writes `raw` as projects.json (atomically); an empty payload changes nothing.
void load_meta(const config::Settings& settings, std::string_view raw);

// By zone name; an unknown name throws std::invalid_argument.
std::string build_zone_payload(const config::Settings& settings, std::string_view zone);
void apply_zone_payload(const config::Settings& settings, std::string_view zone, std::string_view raw);

}  // namespace tovik::snapshot
