// Backups against the storage emulator: what a publish writes, and what it
// leaves alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::LogCapture;

// Three backups run in turn: an empty home, a registered project with rows and a graph, then specs
// alone with one row more. The second and third are compared to show that the blob, and its
// manifest entry, move to previous unchanged.
TEST(SnapshotEmulator, TwoBackupsKeepTheFirstAsPreviousByteForByte) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  // A fresh installation: no registry, no graph; the vector zones are still written.
  LogCapture fresh(util::log::Level::Info);
  EXPECT_TRUE(backup());
  std::vector<std::string> snapshot_lines;
  for (const auto& record : fresh.records()) {
    // ElementsAre demands these lines and no others, in this order, so records of other loggers
    // are left out before the match.
    if (record.logger == "tovik.snapshot") snapshot_lines.push_back(record.message);
  }
  EXPECT_THAT(snapshot_lines, ElementsAre(HasSubstr("backed up zone specs"), HasSubstr("backed up zone bugs"),
                                          HasSubstr("backed up zone devops"), HasSubstr("backed up zone code")));
  EXPECT_EQ(home.blob("acme/prd/zones/meta/current.tgz"), std::nullopt);
  // A first publish has no version to keep, so previous is null in the manifest. The created field
  // is empty because TOVIK_SNAPSHOT_STAMP is set only further down.
  EXPECT_EQ(home.manifest("specs")["previous"], nullptr);
  EXPECT_EQ(home.manifest("specs")["current"]["created"], "");

  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  home.put_graph("graph v1");
  home.env.set("TOVIK_SNAPSHOT_STAMP", "build-7");
  EXPECT_TRUE(backup());
  // The bytes are copied out now, since the next backup writes a new version under the same
  // current name.
  const auto first = home.blob("acme/prd/zones/specs/current.jsonl.gz");
  const auto first_manifest = home.manifest("specs");
  // Both the hash and the size describe the compressed blob as stored, not the rows inside it.
  EXPECT_EQ(first_manifest["current"]["sha"], sha(*first));
  EXPECT_EQ(first_manifest["current"]["bytes"], first->size());
  EXPECT_EQ(first_manifest["current"]["created"], "build-7");

  home.put_rows("001_prd_specs", {"first", "second"});
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), first);
  EXPECT_EQ(home.manifest("specs")["previous"], first_manifest["current"]);
  EXPECT_NE(home.blob("acme/prd/zones/specs/current.jsonl.gz"), first);
  // The raw text is read because parsed JSON would hide what is pinned here: the key order and the
  // space after each colon.
  const auto raw_manifest = *home.blob("acme/prd/zones/specs/manifest.json");
  EXPECT_THAT(raw_manifest, ::testing::StartsWith("{\"current\": {\"sha\": \""));
}

// Whole mode keeps the store folder as one archive, which a start restores:
// a zone rolled back here from its zone snapshots (left from a time in zone
// mode) would be undone by it, so no rollback runs there.
TEST(SnapshotEmulator, WholeModeArchivesThePersistFolderAndRollsNoZoneBack) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  // Two zone backups leave a real previous version of specs, so the refusal below comes from whole
  // mode and not from a lack of anything to roll back to.
  for (const auto& texts : {std::vector<std::string>{"zone one"}, std::vector<std::string>{"zone one", "zone two"}}) {
    home.put_rows("001_prd_specs", texts);
    ASSERT_TRUE(backup({.zones = {"specs"}}));
  }
  home.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  home.put_rows("001_prd_specs", {"whole", "whole two"});
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  ASSERT_TRUE(home.blob("prd/whole/current.tgz"));
  // Taken after the whole-mode backup, so the comparison below shows the effect of the rollback
  // attempt alone.
  const auto zone_manifest = home.manifest("specs");
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>(
                  "zone 'specs' has no previous version to roll back to in whole mode (TOVIK_SNAPSHOT_MODE=whole): "
                  "blob storage keeps the store as one archive, which the next start restores over the local zone; "
                  "nothing was changed"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("whole", "whole two"));
  EXPECT_EQ(home.manifest("specs"), zone_manifest);
  // The next backup publishes what the archive held, not the zone's older snapshot.
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  // With the local folder gone, the rows can come only from blob storage. The archive holds
  // "whole" and "whole two", while the zone snapshot still holds "zone one" and "zone two", so the
  // result tells which one was restored.
  stdfs::remove_all(home.persist());
  EXPECT_TRUE(restore());
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("whole", "whole two"));
}

// `count` rows of random unit vectors, which compress as poorly as real embeddings.
void put_random_rows(const stdfs::path& persist, const std::string& collection, std::size_t count, int width) {
  stores::LanceStore store(persist, collection, width);
  // The fixed seed repeats the same vectors on each run, which keeps the size of the compressed
  // zone steady.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  // Rows go in by batches of at most 500: a count of 2600 makes five full batches and a last one
  // of 100, cut short by std::min.
  for (std::size_t start = 0; start < count; start += 500) {
    std::vector<core::Chunk> chunks;
    std::vector<core::Vector> vectors;
    for (std::size_t i = start; i < std::min(count, start + 500); ++i) {
      chunks.push_back({"R" + std::to_string(i) + "::chunk-0000", "R" + std::to_string(i),
                        "row " + std::to_string(i), core::Metadata{{"chunk_index", 0}}});
      core::Vector v(static_cast<std::size_t>(width));
      for (auto& x : v) x = normal(random);
      vectors.push_back(std::move(v));
    }
    store.upsert(chunks, vectors);
  }
}

TEST(SnapshotEmulator, AZoneLargerThanOneRequestTravelsInBlocks) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  put_random_rows(home.persist(), "001_prd_code", 2600, 384);
  ASSERT_TRUE(backup({.zones = {"meta", "code"}}));
  // Guards the premise of the test: 4u << 20 is 4,194,304 bytes, and a zone that compressed to
  // less would no longer show a large transfer.
  EXPECT_GT(home.blob("acme/prd/zones/code/current.jsonl.gz")->size(), 4u << 20);
  const auto before = stores::LanceStore(home.persist(), "001_prd_code", stores::open_only).export_zone();
  auto replica = home.replica();
  ASSERT_TRUE(restore({.zones = {"meta", "code"}}));
  // The replica has its own persist folder, found through the settings, while home.persist() still
  // names the first home's. The replica object must therefore outlive this comparison.
  EXPECT_EQ(stores::LanceStore(config::load_settings().persist_dir, "001_prd_code", stores::open_only).export_zone(),
            before);
}

TEST(SnapshotEmulator, AnEmptiedGraphIsPublishedAsAnEmptyFolder) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_graph("graph v1");
  ASSERT_TRUE(backup({.zones = {"meta", "graph"}}));
  const auto graph = home.blob("acme/prd/zones/graph/current.tgz");
  stdfs::remove_all(home.persist() / "graph" / "001");
  // A graph folder that is merely missing is not published over the remote one...
  ASSERT_TRUE(backup({.zones = {"graph"}}));
  // The backup reports success although the graph blob stays as it was.
  EXPECT_EQ(home.blob("acme/prd/zones/graph/current.tgz"), graph);
  // ...one that was emptied on purpose is.
  ASSERT_TRUE(backup({.zones = {"graph"}, .emptied = {"graph"}}));
  // This also proves that the backup of the missing folder shifted no versions: had it published,
  // previous would now hold an empty archive instead of "graph v1".
  EXPECT_EQ(home.blob("acme/prd/zones/graph/previous.tgz"), graph);
  {
    auto replica = home.replica();
    ASSERT_TRUE(restore());
    const stdfs::path restored = config::load_settings().persist_dir / "graph" / "001";
    // The folder must exist as well as be empty, and is_empty throws on a path that does not
    // exist.
    EXPECT_TRUE(stdfs::is_directory(restored));
    EXPECT_TRUE(stdfs::is_empty(restored));
  }
  // The replica's scope has closed by now, so the rollback acts on the first home, whose graph
  // folder was deleted above, and brings its file back from previous.
  EXPECT_TRUE(rollback("graph"));
  EXPECT_EQ(util::fs::read_file(home.persist() / "graph" / "001" / "graph.db"), "graph v1");
}

}  // namespace
}  // namespace tovik::snapshot
