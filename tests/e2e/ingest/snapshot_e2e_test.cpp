// tovik-ingest with snapshots on: every successful run uploads the zones to
// the storage emulator; with the emulator gone the run still succeeds, says
// why no snapshot was taken, and keeps what it ingested.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/azurite.h"
#include "support/temp_dir.h"
#include "tovik/azure/blob_container.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tovik::util::env::ScopedVar;

namespace {

const stdfs::path kIngest = stdfs::path(TOVIK_APPS_DIR) / "tovik-ingest";
const stdfs::path kSample = stdfs::path(TOVIK_EXAMPLES_DIR) / "sample-project";

TEST(IngestSnapshot, EverySuccessfulRunUploadsTheZones) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  tovik::testing::TempDir root;
  stdfs::create_directories(root / "work");
  ScopedVar home("TOVIK_HOME", (root / "home").string());
  ScopedVar persist("TOVIK_PERSIST_DIR", std::nullopt);
  ScopedVar project("TOVIK_PROJECT", std::nullopt);
  ScopedVar embed("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384");
  ScopedVar code_embed("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384");
  ScopedVar graph_model("TOVIK_GRAPH_AGENTIC_MODEL", "");
  ScopedVar rerank("TOVIK_RERANK_ENABLED", "false");
  ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", "1");
  ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  ScopedVar prefix("TOVIK_SNAPSHOT_PREFIX", std::nullopt);

  const auto ingest = [&] {
    tovik::util::process::RunOptions options;
    options.cwd = root / "work";
    options.timeout = std::chrono::minutes(5);
    return tovik::util::process::run(
        {kIngest.string(), "specs", "--path", (kSample / "specs").string(), "--project", "larkspur"}, options);
  };
  const auto run = ingest();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("snapshot: backed up zone meta"));
  EXPECT_THAT(run.err, HasSubstr("snapshot: backed up zone specs"));

  tovik::azure::BlobContainer container(
      tovik::azure::StorageClient(tovik::azure::parse_connection_string(azurite.connection_string()),
                                  tovik::azure::Service::Blob),
      "tovik-snapshots");
  const auto specs = container.get("larkspur/dev/zones/specs/current.jsonl.gz");
  ASSERT_TRUE(specs);
  const auto rows = tovik::snapshot::decode_vector_payload(*specs);
  EXPECT_GT(rows.ids.size(), 3u);
  EXPECT_EQ(rows.embeddings.front().size(), 384u);
  EXPECT_TRUE(container.get("larkspur/dev/zones/meta/current.tgz"));
  EXPECT_EQ(container.get("larkspur/dev/zones/specs/previous.jsonl.gz"), std::nullopt);

  azurite.stop();
  const auto offline = ingest();
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_THAT(offline.err, HasSubstr("snapshot: backup of zone specs failed:"));
  tovik::stores::LanceStore store(root / "home" / "data", "001_dev_specs", tovik::stores::open_only);
  EXPECT_EQ(static_cast<std::size_t>(store.count_rows()), rows.ids.size());
}

}  // namespace
