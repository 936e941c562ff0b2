#pragma once
// Whole collections for the maintenance commands (flush, drop, reindex), the
// code rebuild and the held-pair check: the store kind and how it names a
// collection's table are known only here.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/protocols.h"

namespace tovik::config {
struct Settings;
struct ProjectRecord;
}

namespace tovik::factory {

// The store of `collection` as it is: its table is opened when it exists and
// never created (so no table gets a guessed width).
std::shared_ptr<core::VectorStore> open_collection(const config::Settings& settings, const std::string& collection);

// Drops the collection's table; false when there was none (or the store kind
// keeps no tables here). Errors propagate.
bool drop_collection(const config::Settings& settings, const std::string& collection);

// The project ids ("001".."999") under which some table of the store holds
// rows, registered or not. Nothing is created to find out.
std::set<std::string> ids_holding_rows(const config::Settings& settings);
// The same by environment: each id with the environments whose tables hold rows.
std::map<std::string, std::set<std::string>> environments_holding_rows(const config::Settings& settings);

// Whether the store has a table of any of `collections` (in either layout a
// collection's table may have). Opens nothing that stays open and creates nothing.
bool any_collection_has_table(const config::Settings& settings, const std::set<std::string>& collections);

// The document ids `collection` holds as it is (its table is never created).
std::vector<std::string> stored_doc_ids(const config::Settings& settings, const std::string& collection);

// Hands the metadata of every chunk `collection` holds, with its "doc_id", to `visit`, all read in
// one consistent view (its table is never created).
void visit_stored_metadata(const config::Settings& settings, const std::string& collection,
                           const std::function<void(const core::Metadata&)>& visit);

// A collection rebuilt beside its live one: written whole under the name
// `fresh`, then swapped into the live name in one step, so readers see the old
// collection or the new one and an interrupted rebuild leaves the old one
// answering. The embedding-model record follows the swap.

// What a rebuild's collection is named, its live one's name followed by one of these: a reindex's
// (the prose axes) and a full code run's. Named by the project's id as the live one is, it goes when
// the project does, or the next project given the id would find it (rebuild_collections_of).
inline constexpr std::string_view REINDEX_SUFFIX = "_reindex";
inline constexpr std::string_view CODE_REBUILD_SUFFIX = "_rebuild";

// The collections a rebuild of `live` may have left, of either kind.
std::vector<std::string> rebuild_collections_of(const std::string& live);

// Removes the table and the model record of `fresh` (what an interrupted
// rebuild left behind); nothing when there is none.
void discard_rebuild(const config::Settings& settings, const std::string& fresh);

// Moves the table of `fresh` to the name of `live`, replacing it, and records
// `model` as the model of `live` (the record of `fresh` goes), as a write of
// `decided`, the project both are of: under its hold, and only while it is
// registered as it was (config/project_holds.h), so a project that took its id
// since gets nothing. Throws when `fresh` has no table, and what the hold
// throws. Returns the hold, for what the caller changes with the swap.
[[nodiscard]] std::shared_ptr<void> swap_in_rebuild(const config::Settings& settings,
                                                    const config::ProjectRecord& decided, const std::string& fresh,
                                                    const std::string& live, const std::string& model);

// Whether `fresh` has a table: a run that wrote no vectors made none, and has
// nothing to swap in.
bool rebuild_written(const config::Settings& settings, const std::string& fresh);

}  // namespace tovik::factory
