/*
 * Checks the system served for a project and environment the store holds nothing for: reads answer
 * empty, writes throw, and the project id comes from the registry if the project is registered
 * there.
 */
#include "tovik/server/empty_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/core/models.h"

namespace tovik::server {
namespace {

std::shared_ptr<config::Settings> pair_in(const std::filesystem::path& store, const std::string& project,
                                          const std::string& environment) {
  auto settings = std::make_shared<config::Settings>();
  settings->persist_dir = store;
  settings->project = project;
  settings->environment = environment;
  settings->graph_enabled = false;
  return settings;
}

TEST(EmptySystem, ReadsAnswerEmptyAndWritesAreRefused) {
  tovik::testing::TempDir dir;
  auto registry = config::open_registry(dir / "data");
  registry.ensure("alpha");
  // empty_system gets only settings with the path, so the registration has to be on disk before it
  // is called.
  registry.save();
  const auto system = empty_system(pair_in(dir / "data", "alpha", "sprint-9"));
  EXPECT_EQ(system->environment, "sprint-9");
  EXPECT_EQ(system->project_id, registry.get("alpha")->id);
  EXPECT_EQ(system->specs->query("anything", {.k = 5}).hits.size(), 0u);
  // Exact lookup is an optional interface found by a cast; the assertion below stops the test
  // before a null pointer is used.
  auto* exact = dynamic_cast<core::SupportsExactGet*>(system->code.get());
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->get("src/a.py"), std::nullopt);
  try {
    system->bugs->ingest(std::vector<core::Document>{core::Document{"b-1", "text", {}}});
    ADD_FAILURE() << "a write to a pair the store does not hold was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("holds nothing in environment 'sprint-9'"));
  }
  const auto ghost = empty_system(pair_in(dir / "data", "ghost", "dev"));
  EXPECT_NE(ghost->project_id, registry.get("alpha")->id) << "an unregistered reader never gets a registered id";
  EXPECT_EQ(ghost->graph, nullptr);
}

}  // namespace
}  // namespace tovik::server
