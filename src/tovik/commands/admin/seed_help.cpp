// seed-help: the bundled user guide goes into the specs axis of the reserved
// project, once, so the documentation tool answers from it. The guide is read
// and the embedding model checked before the project is registered, so a
// failed seeding leaves no empty help project behind. The ingest replaces
// each section's earlier chunks in the write of its new ones.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/commands/admin/commands.h"
#include "tovik/config/registry.h"
#include "tovik/config/resources.h"
#include "tovik/config/settings.h"
#include "tovik/embedders/build_embedder.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/snapshot/project_ids.h"

namespace tovik::admin {
namespace {

constexpr const char* kProbe = "tovik user guide install options";

// Whether the registered guide answers the probe; a failing probe is no
// reason not to seed.
bool already_seeded(const factory::TovikSystem& system) {
  try {
    return !system.specs->query(kProbe, {.k = 1}).hits.empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int detail::_cmd_seed_help(const Args& args) {
  const auto settings =
      std::make_shared<const config::Settings>(config::load_settings({{"project", std::string(HELP_PROJECT)}}));
  // Registered here like any project, its id claimed where the snapshots keep ids.
  const factory::BuildOptions registering{.auto_register = true, .claim_id = snapshot::project_id_claim()};
  std::optional<factory::TovikSystem> system;
  if (config::open_registry(settings->persist_dir).get(std::string(HELP_PROJECT))) {
    system.emplace(factory::build_system(settings, registering));
    if (!args.flag("force") && already_seeded(*system)) {
      logger().info("tovik-help already seeded — use --force to re-ingest.");
      return 0;
    }
  }
  const auto docs = args.text("docs");
  const bool own_folder = docs && !docs->empty();
  std::vector<core::Document> documents =
      ingestion::specs_loader::load_specs(own_folder ? std::filesystem::path(*docs)
                                                     : config::resources::package_dir("tovik.help"))
          .rest();
  embedders::require_available(settings->embed_model);
  if (!system) system.emplace(factory::build_system(settings, registering));
  const std::size_t count = documents.size();
  system->specs->ingest(std::move(documents));
  if (own_folder) {
    logger().info("seeded tovik-help from %s (%d doc(s))", *docs, count);
  } else {
    logger().info("seeded tovik-help from the bundled guide (%d doc(s))", count);
  }
  return 0;
}

}  // namespace tovik::admin
