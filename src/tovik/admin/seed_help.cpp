// seed-help: the bundled user guide goes into the specs axis of the reserved
// project, once, so the documentation tool answers from it.

#include <memory>
#include <string>
#include <vector>

#include "tovik/admin/commands.h"
#include "tovik/cli/readers.h"
#include "tovik/config/resources.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/specs_loader.h"

namespace tovik::admin {
namespace {

constexpr const char* kProbe = "tovik user guide install options";

// Writes the guide; each document's old chunks go first, so a section that
// shrank leaves nothing of its longer version behind.
void ingest_guide(core::RagPipeline& specs, std::vector<core::Document> documents) {
  std::vector<std::string> ids;
  for (const auto& doc : documents) ids.push_back(doc.id);
  if (!ids.empty()) cli::detail::_delete_docs(specs, ids);
  specs.ingest(std::move(documents));
}

}  // namespace

int detail::_cmd_seed_help(const Args& args) {
  const auto settings =
      std::make_shared<const config::Settings>(config::load_settings({{"project", std::string(HELP_PROJECT)}}));
  factory::TovikSystem system = factory::build_system(settings, {.auto_register = true});
  if (!args.flag("force")) {
    try {
      if (!system.specs->query(kProbe, {.k = 1}).hits.empty()) {
        logger().info("tovik-help already seeded — use --force to re-ingest.");
        return 0;
      }
    } catch (const std::exception&) {
      // An unreadable probe is no reason not to seed.
    }
  }
  if (const auto docs = args.text("docs"); docs && !docs->empty()) {
    std::vector<core::Document> documents = ingestion::specs_loader::load_specs(*docs).rest();
    const std::size_t count = documents.size();
    ingest_guide(*system.specs, std::move(documents));
    logger().info("seeded tovik-help from %s (%d doc(s))", *docs, count);
    return 0;
  }
  std::vector<core::Document> documents =
      ingestion::specs_loader::load_specs(config::resources::package_dir("tovik.help")).rest();
  const std::size_t count = documents.size();
  ingest_guide(*system.specs, std::move(documents));
  logger().info("seeded tovik-help from the bundled guide (%d doc(s))", count);
  return 0;
}

}  // namespace tovik::admin
