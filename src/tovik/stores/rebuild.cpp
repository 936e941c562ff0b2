/*
 * Keeps a rebuilt collection's table and its embedding-model record in step: both the discard and
 * the swap change the table first and the record after it. The two queries go through an open-only
 * LanceStore, which needs no dimension and creates no table.
 */
#include "tovik/stores/rebuild.h"

#include <algorithm>

#include "tovik/config/embed_meta.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/test_pause.h"
#include "tovik/vecdb/database.h"

namespace tovik::stores {
namespace {

std::string table_of(const std::string& collection) { return chunks_table(collection).name; }

}  // namespace

void discard_rebuild(const std::filesystem::path& persist_dir, const std::string& fresh) {
  std::error_code ec;
  // The error_code overload makes a failed check read as "no folder" instead of throwing; the
  // record is forgotten either way.
  if (std::filesystem::is_directory(persist_dir, ec)) {
    const auto db = vecdb::Database::connect(persist_dir);
    const auto names = db.table_names();
    if (std::find(names.begin(), names.end(), table_of(fresh)) != names.end()) db.drop_table(table_of(fresh));
  }
  config::embed_meta::forget(persist_dir, {fresh});
}

void swap_in_rebuild(const std::filesystem::path& persist_dir, const std::string& fresh, const std::string& live,
                     const std::string& model) {
  // If this throws, the lines below do not run and both model records stay as they were.
  vecdb::Database::connect(persist_dir).replace_table(table_of(fresh), table_of(live));
  // The test seam of a swap whose table is in and whose model is not yet recorded (util/test_pause.h).
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "table swapped into " + live);
  config::embed_meta::forget(persist_dir, {live, fresh});
  config::embed_meta::verify(persist_dir, {{live, model}}, {.record = true});
}

bool rebuild_written(const std::filesystem::path& persist_dir, const std::string& fresh) {
  return LanceStore(persist_dir, fresh, open_only).table_dimension().has_value();
}

std::vector<std::string> stored_doc_ids(const std::filesystem::path& persist_dir, const std::string& collection) {
  return LanceStore(persist_dir, collection, open_only).doc_ids();
}

}  // namespace tovik::stores
