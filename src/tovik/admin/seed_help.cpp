// seed-help: the bundled user guide goes into the specs axis of the reserved
// project, once, so the documentation tool answers from it. The ingest
// replaces each section's earlier chunks in the write of its new ones.

#include <memory>
#include <string>
#include <vector>

#include "tovik/admin/commands.h"
#include "tovik/config/resources.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/specs_loader.h"

namespace tovik::admin {
namespace {

constexpr const char* kProbe = "tovik user guide install options";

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
    system.specs->ingest(std::move(documents));
    logger().info("seeded tovik-help from %s (%d doc(s))", *docs, count);
    return 0;
  }
  std::vector<core::Document> documents =
      ingestion::specs_loader::load_specs(config::resources::package_dir("tovik.help")).rest();
  const std::size_t count = documents.size();
  system.specs->ingest(std::move(documents));
  logger().info("seeded tovik-help from the bundled guide (%d doc(s))", count);
  return 0;
}

}  // namespace tovik::admin
