#include "tovik/factory/held_pairs.h"

#include <set>
#include <string>

#include "tovik/config/axes.h"
#include "tovik/config/settings.h"
#include "tovik/factory/collections.h"

namespace tovik::factory {
namespace {

bool holds_tables(const config::Settings& settings, const config::ProjectRecord& record) {
  std::set<std::string> collections;
  for (const config::Axis& axis : config::AXES) {
    collections.insert(config::axis_collection(settings, axis, record.id, settings.environment));
  }
  return any_collection_has_table(settings, collections);
}

bool holds(const config::Settings& settings, const config::ProjectRecord& record) {
  return record.lists_environment(settings.environment) || holds_tables(settings, record);
}

}  // namespace

bool store_holds_pair(const config::Settings& settings) {
  const auto record = config::open_registry(settings.persist_dir).get(settings.project);
  return record && holds(settings, *record);
}

config::ProjectRecord require_held_pair(const config::Settings& settings, const config::ProjectRegistry& registry) {
  config::ProjectRecord record = config::require_registered(registry, settings.project);
  if (holds(settings, record)) return record;
  // The environment is not listed, so this refuses it.
  return config::require_registered(registry, settings.project, settings.environment);
}

}  // namespace tovik::factory
