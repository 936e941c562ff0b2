/*
 * Decides whether a pair counts as held, first from the registry record and then from the table
 * names in the vector database. One entry point answers yes or no from a freshly opened registry;
 * the other uses the caller's registry and throws on refusal.
 */
#include "tovik/factory/held_pairs.h"

#include <filesystem>
#include <set>
#include <string>

#include "tovik/config/axes.h"
#include "tovik/config/settings.h"
#include "tovik/layout/store_files.h"
#include "tovik/stores/lance_store.h"
#include "tovik/vecdb/database.h"

namespace tovik::factory {
namespace {

bool holds_tables(const config::Settings& settings, const config::ProjectRecord& record) {
  const std::filesystem::path file = layout::vectors_db(settings.persist_dir);
  std::error_code ignored;
  // Without the database file there can be no tables, so no connection is made.
  if (!std::filesystem::exists(file, ignored)) return false;
  std::set<std::string> wanted;
  for (const config::Axis& axis : config::AXES) {
    const std::string collection = config::axis_collection(settings, axis, record.id, settings.environment);
    // Both namings are looked for because the llamaindex pipeline keeps its rows under the
    // plain_table name. One match on any axis is enough.
    wanted.insert(stores::chunks_table(collection).name);
    wanted.insert(stores::plain_table(collection).name);
  }
  for (const std::string& table : vecdb::Database::connect(settings.persist_dir).table_names()) {
    if (wanted.count(table) > 0) return true;
  }
  return false;
}

bool holds(const config::Settings& settings, const config::ProjectRecord& record) {
  // The database is consulted only when the record does not list the environment.
  return record.lists_environment(settings.environment) || holds_tables(settings, record);
}

}  // namespace

bool store_holds_pair(const config::Settings& settings) {
  const auto record = config::open_registry(settings.persist_dir).get(settings.project);
  return record && holds(settings, *record);
}

config::ProjectRecord require_held_pair(const config::Settings& settings, const config::ProjectRegistry& registry) {
  // Throws for an unknown project, so `holds` always gets a real record.
  config::ProjectRecord record = config::require_registered(registry, settings.project);
  if (holds(settings, record)) return record;
  // The environment is not listed, so this refuses it.
  return config::require_registered(registry, settings.project, settings.environment);
}

}  // namespace tovik::factory
