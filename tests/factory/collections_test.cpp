/*
 * Takes a collection rebuild through its whole life on a real store in a temporary folder.
 * write_doc plants a table with one chunk whose document id tells which version it belongs to, so
 * stored_doc_ids later shows which table is live. The test is one sequence: nothing to swap, a
 * swap, a discard, then a refused swap, each step relying on the state left by the one before.
 */
#include "tovik/factory/collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/stores/lance_store.h"

namespace tovik::factory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void write_doc(const std::filesystem::path& store, const std::string& collection, const std::string& doc_id) {
  // The size 2 given here must match the length of the vector upserted below.
  stores::LanceStore table(store, collection, 2);
  table.upsert({core::Chunk{doc_id + "::chunk-0000", doc_id, "text", {{"chunk_index", 0}}}}, {{1.0F, 0.0F}});
}

// A rebuild on the real vector database: written beside the live collection, swapped in whole
// with its model, and nothing left of it after a discard; none to swap is refused.
TEST(Collections, ARebuildIsSwappedInWholeOrDiscarded) {
  testing::TempDir dir;
  config::Settings settings;
  settings.persist_dir = dir / "data";
  write_doc(settings.persist_dir, "001_dev_code", "old");
  auto registry = config::open_registry(settings.persist_dir);
  // The swap takes a project record, so the project has to be registered first.
  registry.ensure("p1");
  registry.save();
  const config::ProjectRecord p1 = registry.get("p1").value();
  EXPECT_FALSE(rebuild_written(settings, "001_dev_code_rebuild"));
  discard_rebuild(settings, "001_dev_code_rebuild");  // nothing there: nothing happens

  write_doc(settings.persist_dir, "001_dev_code_rebuild", "new");
  EXPECT_TRUE(rebuild_written(settings, "001_dev_code_rebuild"));
  // One existing table among the names is enough; the specs one was never written.
  EXPECT_TRUE(any_collection_has_table(settings, {"001_dev_code_rebuild", "001_dev_specs"}));
  EXPECT_NE(swap_in_rebuild(settings, p1, "001_dev_code_rebuild", "001_dev_code", "model-b"), nullptr);
  // Only "new" remains: the swap replaces the table and does not merge it with "old".
  EXPECT_THAT(stored_doc_ids(settings, "001_dev_code"), ElementsAre("new"));
  EXPECT_FALSE(rebuild_written(settings, "001_dev_code_rebuild"));
  EXPECT_FALSE(any_collection_has_table(settings, {"001_dev_code_rebuild"}));
  const auto models = config::embed_meta::load(settings.persist_dir);
  // The model is recorded under the live name, with no entry left under the rebuild's name.
  EXPECT_EQ(models.at("001_dev_code"), "model-b");
  EXPECT_EQ(models.count("001_dev_code_rebuild"), 0u);

  write_doc(settings.persist_dir, "001_dev_code_rebuild", "stray");
  discard_rebuild(settings, "001_dev_code_rebuild");
  EXPECT_FALSE(rebuild_written(settings, "001_dev_code_rebuild"));
  EXPECT_THAT(stored_doc_ids(settings, "001_dev_code"), ElementsAre("new"));
  // The rebuild was just discarded, so there is nothing to swap in; the cast drops the result
  // because only the throw matters.
  EXPECT_ANY_THROW(static_cast<void>(swap_in_rebuild(settings, p1, "001_dev_code_rebuild", "001_dev_code", "model-c")));
  EXPECT_THAT(stored_doc_ids(settings, "001_dev_code"), ElementsAre("new")) << "a refused swap keeps the live one";
  // A collection that was never written reads as empty, not as an error.
  EXPECT_THAT(stored_doc_ids(settings, "001_dev_absent"), IsEmpty());
}

}  // namespace
}  // namespace tovik::factory
