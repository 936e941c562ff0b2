/*
 * Translates collections into tables of the embedded database and carries out maintenance on them:
 * finding which ids hold rows, dropping a table, replacing one by its rebuild. The functions take
 * the settings on each call and keep no state in between. For a rebuild, rebuild_written tells
 * whether there is a table to swap, swap_in_rebuild puts it in the live one's place under the
 * project's hold, and discard_rebuild clears away an abandoned one.
 */
#include "tovik/factory/collections.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tovik/config/project_holds.h"
#include "tovik/config/settings.h"
#include "tovik/factory/components.h"
#include "tovik/layout/store_files.h"
#include "tovik/stores/lance_store.h"
#include "tovik/stores/rebuild.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"
#include "tovik/vecdb/database.h"

namespace tovik::factory {
namespace {

// The embedded database of the settings' store, which must be that kind.
vecdb::Database database_of(const config::Settings& settings) {
  // The callers here return early for other store kinds; this stops a new caller that forgets to.
  if (settings.store != "lance") throw std::invalid_argument("Unknown store: " + util::text::py_repr(settings.store));
  return vecdb::Database::connect(settings.persist_dir);
}

std::string table_of(const std::string& collection) { return stores::chunks_table(collection).name; }

}  // namespace

std::shared_ptr<core::VectorStore> open_collection(const config::Settings& settings, const std::string& collection) {
  return detail::_build_store(settings, 1, collection, StoreOptions{.create_table = false});
}

bool drop_collection(const config::Settings& settings, const std::string& collection) {
  if (settings.store != "lance") return false;  // a kind without tables of its own here
  const auto db = database_of(settings);
  const std::string table = table_of(collection);
  const auto names = db.table_names();
  // Looking the name up first turns a missing table into false, and drop_table is called only for
  // a name just listed.
  if (std::find(names.begin(), names.end(), table) == names.end()) return false;
  db.drop_table(table);
  return true;
}

std::set<std::string> ids_holding_rows(const config::Settings& settings) {
  std::set<std::string> ids;
  // An id enters the map only together with an environment that has rows, so the keys alone are
  // the answer.
  for (const auto& [id, environments] : environments_holding_rows(settings)) ids.insert(id);
  return ids;
}

std::map<std::string, std::set<std::string>> environments_holding_rows(const config::Settings& settings) {
  std::map<std::string, std::set<std::string>> found;
  std::error_code ignored;
  // Without the database file there is nothing to report and no connection is made. A failed look
  // at the path counts as no file.
  if (settings.store != "lance" || !std::filesystem::exists(layout::vectors_db(settings.persist_dir), ignored)) {
    return found;
  }
  const auto db = database_of(settings);
  for (const std::string& table : db.table_names()) {
    // Collections are named "<id>_<env>_<axis>", with three digits of id and no "_" in the environment.
    const bool under_an_id = table.size() > 4 && table[3] == '_' &&
                             std::all_of(table.begin(), table.begin() + 3, [](unsigned char c) { return std::isdigit(c); });
    if (!under_an_id) continue;
    // "001_prod_docs" gives id "001" and, from position 4 up to the next "_" at 8, environment
    // "prod". Without a second "_" the rest of the name is the environment.
    const std::string id = table.substr(0, 3);
    const std::string environment = table.substr(4, table.find('_', 4) - 4);
    const auto known = found.find(id);
    // Tables of several axes share an environment, so once one has rows the others need not be
    // opened and counted.
    if (known != found.end() && known->second.contains(environment)) continue;
    if (db.open_table(table).count_rows() > 0) found[id].insert(environment);
  }
  return found;
}

bool any_collection_has_table(const config::Settings& settings, const std::set<std::string>& collections) {
  const std::filesystem::path file = layout::vectors_db(settings.persist_dir);
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return false;
  // Gathering the names first lets one pass over the table list answer for all the collections.
  std::set<std::string> wanted;
  for (const std::string& collection : collections) {
    wanted.insert(stores::chunks_table(collection).name);
    wanted.insert(stores::plain_table(collection).name);
  }
  for (const std::string& table : vecdb::Database::connect(settings.persist_dir).table_names()) {
    if (wanted.count(table) > 0) return true;
  }
  return false;
}

std::vector<std::string> stored_doc_ids(const config::Settings& settings, const std::string& collection) {
  return stores::stored_doc_ids(settings.persist_dir, collection);
}

void visit_stored_metadata(const config::Settings& settings, const std::string& collection,
                           const std::function<void(const core::Metadata&)>& visit) {
  // The store is a temporary that lasts until visit_metadata returns, so it is not kept open
  // afterwards.
  stores::LanceStore(settings.persist_dir, collection, stores::open_only).visit_metadata(visit);
}

std::vector<std::string> rebuild_collections_of(const std::string& live) {
  // Names only, whether or not such tables exist. They still begin with the id and environment, so
  // environments_holding_rows counts a leftover rebuild under its project.
  return {live + std::string(REINDEX_SUFFIX), live + std::string(CODE_REBUILD_SUFFIX)};
}

void discard_rebuild(const config::Settings& settings, const std::string& fresh) {
  stores::discard_rebuild(settings.persist_dir, fresh);
}

std::shared_ptr<void> swap_in_rebuild(const config::Settings& settings, const config::ProjectRecord& decided,
                                      const std::string& fresh, const std::string& live, const std::string& model) {
  // The test seam of a rebuild written whole and not yet swapped in (util/test_pause.h).
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "swap into " + live);
  // Taken before the swap: if the hold is refused by a throw, the swap is never reached and both
  // tables stay as they were. If the swap itself throws, this pointer goes with the stack.
  auto held = config::hold_for_write(settings.persist_dir, decided);
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "swap held for " + live);
  stores::swap_in_rebuild(settings.persist_dir, fresh, live, model);
  return held;
}

bool rebuild_written(const config::Settings& settings, const std::string& fresh) {
  return stores::rebuild_written(settings.persist_dir, fresh);
}

}  // namespace tovik::factory
