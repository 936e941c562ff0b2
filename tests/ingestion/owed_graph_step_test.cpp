/*
 * Checks the small JSON record that marks a graph step as owed for a manifest: it is saved beside
 * the manifest, loaded back equal, and removed again. The manifest's path is the key for all three
 * calls, and the manifest itself need not exist. Loading has a side effect, since a record it
 * cannot use is renamed while an owed step is still returned.
 */
#include "tovik/ingestion/owed_graph_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace ingestion = tovik::ingestion;
namespace stdfs = std::filesystem;

namespace {

// Directory order is unspecified, so index the result only after checking that it holds a single
// name.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(OwedGraphStep, IsRecordedBesideTheManifestUntilSettled) {
  tovik::testing::TempDir dir;
  const stdfs::path manifest = dir / "md_manifest_001_dev_specs.json";
  EXPECT_EQ(ingestion::load_owed_graph_step(manifest), std::nullopt);

  const ingestion::OwedGraphStep owed{.failure = "database or disk is full", .prune = {"US-1", "a/b.md"}};
  ingestion::save_owed_graph_step(manifest, owed);
  EXPECT_EQ(tovik::util::fs::read_file(dir / "md_manifest_001_dev_specs.graph-owed.json"),
            "{\n  \"failure\": \"database or disk is full\",\n  \"prune\": [\n    \"US-1\",\n    \"a/b.md\"\n  ],\n"
            "  \"version\": 1\n}");
  EXPECT_EQ(ingestion::load_owed_graph_step(manifest), owed);

  ingestion::forget_owed_graph_step(manifest);
  EXPECT_EQ(ingestion::load_owed_graph_step(manifest), std::nullopt);
  EXPECT_NO_THROW(ingestion::forget_owed_graph_step(manifest));
}

// A record that cannot be used still says a step was owed: the step is redone, and the record is
// kept aside rather than lost.
TEST(OwedGraphStep, AnUnusableRecordIsKeptAsideAndTheStepStaysOwed) {
  // The three texts fail in different ways: no JSON, JSON that is no object, and an object whose
  // version is 7 where saving writes 1.
  for (const std::string text : {"{not json", "[]", "{\"failure\": \"x\", \"prune\": [], \"version\": 7}"}) {
    tovik::testing::TempDir dir;
    const stdfs::path manifest = dir / "code_manifest_001_dev_code.json";
    dir.write("code_manifest_001_dev_code.graph-owed.json", text);
    const auto owed = ingestion::load_owed_graph_step(manifest);
    ASSERT_TRUE(owed.has_value()) << text;
    EXPECT_TRUE(owed->prune.empty()) << text;
    const auto names = names_in(dir.path());
    // The manifest was never written here, so a single name proves that the record was renamed and
    // not copied.
    ASSERT_EQ(names.size(), 1u) << text;
    EXPECT_THAT(names[0], ::testing::StartsWith("code_manifest_001_dev_code.graph-owed.json.unreadable-")) << text;
    EXPECT_EQ(tovik::util::fs::read_file(dir / names[0]), text);
  }
}

}  // namespace
