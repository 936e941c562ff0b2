/*
 * Looks up projects, environments and collections for the commands that remove data. A refused
 * project or pair is logged here and comes back as nullopt, so the caller only has to choose its
 * exit status. The registry is opened again for each lookup, so no record is cached between two
 * calls.
 */
#include "tovik/commands/admin/collections.h"

#include <filesystem>

#include "tovik/commands/admin/frame.h"
#include "tovik/config/axes.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/held_pairs.h"
#include "tovik/util/text.h"

namespace tovik::admin {

namespace stdfs = std::filesystem;

std::optional<config::ProjectRecord> registered_project(const config::Settings& settings, const std::string& slug,
                                                        const std::string& hint) {
  auto record = config::open_registry(settings.persist_dir).get(slug);
  if (!record) {
    if (hint.empty()) {
      logger().error("Project %r not registered.", slug);
    } else {
      logger().error("Project %r not registered. %s", slug, hint);
    }
  }
  return record;
}

std::optional<config::ProjectRecord> registered_pair(const config::Settings& settings, const std::string& slug,
                                                     const std::string& environment) {
  // Already logs the refusal, so returning without another message keeps it to one line.
  auto record = registered_project(settings, slug);
  if (!record) return std::nullopt;
  // The check takes the pair as settings, so a copy is pointed at it and the caller's settings
  // stay unchanged.
  config::Settings pair = settings;
  pair.project = slug;
  pair.environment = environment;
  // Only an unregistered environment becomes a refusal; other errors propagate.
  try {
    factory::require_held_pair(pair, config::open_registry(settings.persist_dir));
  } catch (const config::UnregisteredEnvironmentError& e) {
    logger().error("%s", std::string(e.what()));
    return std::nullopt;
  }
  return record;
}

std::string registered_projects_hint(const config::Settings& settings) {
  std::vector<std::string> slugs;
  for (const auto& record : config::open_registry(settings.persist_dir).projects()) slugs.push_back(record.slug);
  return "Registered projects: " + (slugs.empty() ? std::string("none") : util::text::py_list_repr(slugs)) + ".";
}

void detail::_drop_collection(const config::Settings& settings, const std::string& collection) {
  factory::drop_collection(settings, collection);
}

bool holds_documents(const config::Settings& settings, const std::string& collection) {
  const auto store = factory::open_collection(settings, collection);
  auto* listed = dynamic_cast<core::SupportsDocumentIds*>(store.get());
  // The null test must come first: a store that cannot list its ids counts as holding documents.
  return listed == nullptr || !listed->doc_ids().empty();
}

}  // namespace tovik::admin
