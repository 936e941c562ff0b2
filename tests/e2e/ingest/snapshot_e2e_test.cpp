// tovik-ingest with snapshots on: every successful run uploads the zones to
// the storage emulator; with the emulator gone the run still succeeds, says
// why no snapshot was taken, and keeps what it ingested. A new replica
// sharing the container brings back every project and environment, and its
// next ingests add to them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tovik/azure/blob_container.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tovik::util::env::ScopedVar;

namespace {

const stdfs::path kIngest = tovik::testing::apps_dir() / "tovik-ingest";
const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";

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

  // A run whose backup failed fails, and what it wrote stays.
  azurite.stop();
  const auto offline = ingest();
  EXPECT_EQ(offline.status, 1) << offline.err;
  EXPECT_THAT(offline.err, HasSubstr("snapshot: backup of zone specs failed:"));
  EXPECT_THAT(offline.err, HasSubstr("tovik-ingest specs: the local store holds this run's data, but its snapshot "
                                     "backup failed"));
  tovik::stores::LanceStore store(root / "home" / "data", "001_dev_specs", tovik::stores::open_only);
  EXPECT_EQ(static_cast<std::size_t>(store.count_rows()), rows.ids.size());
}

// Every row of a collection, in the order the store keeps them.
tovik::core::ZoneBundle rows_of(const stdfs::path& persist, const std::string& collection) {
  return tovik::stores::LanceStore(persist, collection, tovik::stores::open_only).export_zone();
}

// Homes under one folder that share one emulator container, as replicas of one deployment do.
class SharedContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
    azurite_.emplace();
    stdfs::create_directories(root_ / "work");
  }

  // Runs tovik-ingest with `argv` in the home folder `home`, with snapshots on; {"boot"} runs
  // tovik-boot there instead, as a new replica configured for larkspur.
  tovik::util::process::RunResult run(const std::string& home, std::vector<std::string> argv) const {
    tovik::util::process::RunOptions options;
    options.cwd = root_ / "work";
    options.timeout = std::chrono::minutes(5);
    options.env = {{"TOVIK_HOME", (root_ / home).string()},
                   {"TOVIK_PERSIST_DIR", std::nullopt},
                   {"TOVIK_PROJECT", std::nullopt},
                   {"TOVIK_ENVIRONMENT", std::nullopt},
                   {"TOVIK_SNAPSHOT_PREFIX", std::nullopt},
                   {"TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384"},
                   {"TOVIK_GRAPH_AGENTIC_MODEL", ""},
                   {"TOVIK_RERANK_ENABLED", "false"},
                   {"TOVIK_SNAPSHOT_ENABLED", "1"},
                   {"TOVIK_SNAPSHOT_CONNECTION_STRING", azurite_->connection_string()}};
    if (argv.front() == "boot") {
      options.env.emplace_back("TOVIK_PROJECT", "larkspur");
      argv = {(kIngest.parent_path() / "tovik-boot").string(), "true"};
    } else {
      argv.insert(argv.begin(), kIngest.string());
    }
    return tovik::util::process::run(argv, options);
  }

  tovik::azure::BlobContainer container() const {
    return tovik::azure::BlobContainer(
        tovik::azure::StorageClient(tovik::azure::parse_connection_string(azurite_->connection_string()),
                                    tovik::azure::Service::Blob),
        "tovik-snapshots");
  }

  std::optional<tovik::testing::Azurite> azurite_;
  tovik::testing::TempDir root_;
  const stdfs::path& root = root_.path();
};

TEST_F(SharedContainer, EveryProjectOfAHomeComesBackAndKeepsItsSnapshots) {
  // One home, two projects, each backed up after its ingest.
  auto r = run("first", {"specs", "--path", (kSample / "specs").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("first", {"bugs", "--path", (kSample / "bugs").string(), "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto larkspur_specs = rows_of(root / "first" / "data", "001_dev_specs");
  const auto wren_bugs = rows_of(root / "first" / "data", "002_dev_bug_memory");
  ASSERT_FALSE(larkspur_specs.ids.empty());
  ASSERT_FALSE(wren_bugs.ids.empty());

  // A new replica of the container configured for larkspur, then one more file for wren.
  r = run("second", {"boot"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots of project wren (env dev) under "
                               "tovik-snapshots/wren/dev/zones/: restored specs, bugs"));
  stdfs::create_directories(root / "more");
  tovik::util::fs::write_file(root / "more" / "ADR-900.md", "# ADR-900 Keep both projects\n\nEvery project returns.\n");
  r = run("second", {"specs", "--path", (root / "more").string(), "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Both projects hold what they held (so they answer as they did), and so does blob storage.
  EXPECT_EQ(rows_of(root / "second" / "data", "001_dev_specs"), larkspur_specs);
  EXPECT_EQ(rows_of(root / "second" / "data", "002_dev_bug_memory"), wren_bugs);
  EXPECT_FALSE(rows_of(root / "second" / "data", "002_dev_specs").ids.empty());
  const auto container = this->container();
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*container.get("wren/dev/zones/bugs/current.jsonl.gz")).ids,
            wren_bugs.ids);
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*container.get("larkspur/dev/zones/specs/current.jsonl.gz")).ids,
            larkspur_specs.ids);
}

// Every environment a project writes is registered, so a new replica restores each one and its
// next ingest there adds to what the first home wrote instead of pushing it out of the snapshots.
TEST_F(SharedContainer, EveryEnvironmentOfAProjectComesBackAndKeepsItsSnapshots) {
  // One home writes larkspur's dev first, then a second environment.
  const struct {
    std::string axis, env;
  } writes[] = {{"specs", "dev"}, {"specs", "prd"}, {"bugs", "prd"}};
  for (const auto& w : writes) {
    const auto r = run("first", {w.axis, "--path", (kSample / w.axis).string(), "--project", "larkspur", "--env", w.env});
    ASSERT_EQ(r.status, 0) << w.axis << "/" << w.env << "\n" << r.err;
  }
  const stdfs::path first = root / "first" / "data";
  const auto dev_specs = rows_of(first, "001_dev_specs");
  const auto prd_specs = rows_of(first, "001_prd_specs");
  const auto prd_bugs = rows_of(first, "001_prd_bug_memory");
  ASSERT_FALSE(prd_specs.ids.empty());
  ASSERT_FALSE(prd_bugs.ids.empty());

  // A new replica configured for larkspur/dev brings back prd too.
  auto r = run("second", {"boot"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots of project larkspur (env prd) under "
                               "tovik-snapshots/larkspur/prd/zones/: restored specs, bugs"));
  const stdfs::path second = root / "second" / "data";
  EXPECT_EQ(rows_of(second, "001_dev_specs"), dev_specs);
  EXPECT_EQ(rows_of(second, "001_prd_specs"), prd_specs);
  EXPECT_EQ(rows_of(second, "001_prd_bug_memory"), prd_bugs);

  // Its next prd ingest adds one document to what prd holds, here and in the snapshots.
  stdfs::create_directories(root / "more");
  tovik::util::fs::write_file(root / "more" / "ADR-901.md", "# ADR-901 Keep every environment\n\nprd returns.\n");
  r = run("second", {"specs", "--path", (root / "more").string(), "--project", "larkspur", "--env", "prd"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto now = rows_of(second, "001_prd_specs");
  EXPECT_EQ(now.ids.size(), prd_specs.ids.size() + 1);
  const auto container = this->container();
  auto current = tovik::snapshot::decode_vector_payload(*container.get("larkspur/prd/zones/specs/current.jsonl.gz")).ids;
  auto held = now.ids;
  std::sort(current.begin(), current.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(current, held);
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*container.get("larkspur/prd/zones/bugs/current.jsonl.gz")).ids,
            prd_bugs.ids);
}

}  // namespace
