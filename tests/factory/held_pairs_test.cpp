#include "tovik/factory/held_pairs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/stores/lance_store.h"

namespace tovik::factory {
namespace {

config::Settings pair_in(const std::filesystem::path& store, const std::string& project,
                         const std::string& environment) {
  config::Settings settings;
  settings.persist_dir = store;
  settings.project = project;
  settings.environment = environment;
  settings.graph_enabled = false;
  return settings;
}

// A registered project "alpha" listing "dev", with tables in "prd" that a writer left unlisted.
std::string alpha_with_unlisted_prd(const std::filesystem::path& store) {
  auto registry = config::open_registry(store);
  const std::string id = registry.ensure("alpha").id;
  registry.add_environment("alpha", "dev");
  registry.save();
  stores::LanceStore table(store, id + "_prd_specs", 2);
  table.upsert({core::Chunk{"d::chunk-0000", "d", "text", {{"chunk_index", 0}}}}, {{1.0F, 0.0F}});
  return id;
}

// What the store holds decides, on the real registry and vector database: a registered project
// with its listed environment, or one the project has tables in; nothing else.
TEST(HeldPairs, AStoreHoldsAPairItListsOrHasTablesFor) {
  testing::TempDir dir;
  const auto store = dir / "data";
  EXPECT_FALSE(store_holds_pair(pair_in(store, "alpha", "dev"))) << "no registry yet";
  alpha_with_unlisted_prd(store);
  const struct {
    const char* project;
    const char* environment;
    bool held;
  } cases[] = {{"alpha", "dev", true}, {"alpha", "prd", true}, {"alpha", "qa", false}, {"ghost", "dev", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_holds_pair(pair_in(store, c.project, c.environment)), c.held) << c.project << "/" << c.environment;
  }
  EXPECT_FALSE(std::filesystem::exists(store / "graph")) << "nothing was created while asking";
}

// Readers of one pair get the project's record for a pair the store holds, and one line naming
// what is registered for any other.
TEST(HeldPairs, ReadersOfAPairTheStoreDoesNotHoldAreRefusedWithWhatItHolds) {
  testing::TempDir dir;
  const auto store = dir / "data";
  const std::string id = alpha_with_unlisted_prd(store);
  const auto registry = config::open_registry(store);
  for (const char* environment : {"dev", "prd"}) {
    EXPECT_EQ(require_held_pair(pair_in(store, "alpha", environment), registry).id, id) << environment;
  }
  try {
    require_held_pair(pair_in(store, "alpha", "prod"), registry);
    ADD_FAILURE() << "an environment nobody wrote was accepted";
  } catch (const config::UnregisteredEnvironmentError& e) {
    EXPECT_EQ(std::string(e.what()), "Environment 'prod' of project 'alpha' is not registered in " + store.string() +
                                         "; registered: 'dev'.");
  }
  EXPECT_THROW(require_held_pair(pair_in(store, "ghost", "dev"), registry), config::UnregisteredProjectError);
}

}  // namespace
}  // namespace tovik::factory
