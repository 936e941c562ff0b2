// Snapshot configuration, zone payloads on a real store, and backup, restore
// and rollback against the storage emulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config_env.h"
#include "support/azurite.h"
#include "tovik/azure/blob_container.h"
#include "tovik/config/registry.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/snapshot/zones.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ConfigEnv;
using util::log::LogCapture;

TEST(SnapshotConfig, FromEnvFollowsItsFallbacks) {
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;  // nullptr value: unset
    bool enabled;
    const char* container;
    const char* prefix;
    const char* mode;
    const char* env;
  } cases[] = {
      {{}, false, "tovik-snapshots", "default/dev", "zone", "dev"},
      {{{"TOVIK_SNAPSHOT_ENABLED", " Yes "}, {"TOVIK_PROJECT", "acme"}, {"TOVIK_ENVIRONMENT", "prd"}},
       true, "tovik-snapshots", "acme/prd", "zone", "prd"},
      {{{"TOVIK_SNAPSHOT_ENABLED", "ON"}, {"TOVIK_SNAPSHOT_PREFIX", "/team/acme/"}}, true, "tovik-snapshots",
       "team/acme", "zone", "dev"},
      {{{"TOVIK_SNAPSHOT_ENABLED", "2"}, {"TOVIK_SNAPSHOT_PREFIX", "   "}}, false, "tovik-snapshots", "default/dev",
       "zone", "dev"},
      {{{"TOVIK_SNAPSHOT_ENABLED", "y"}, {"TOVIK_SNAPSHOT_PREFIX", "/"}}, false, "tovik-snapshots", "", "zone", "dev"},
      {{{"TOVIK_SNAPSHOT_MODE", "WHOLE"}, {"TOVIK_SNAPSHOT_CONTAINER", ""}}, false, "", "default/dev", "whole", "dev"},
      {{{"TOVIK_SNAPSHOT_MODE", "full"}, {"TOVIK_SNAPSHOT_CONTAINER", " box "}}, false, "box", "default/dev", "zone",
       "dev"},
  };
  for (const auto& c : cases) {
    ConfigEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const auto cfg = SnapshotConfig::from_env();
    const std::string label = c.vars.empty() ? "defaults" : c.vars.front().second;
    EXPECT_EQ(cfg.enabled, c.enabled) << label;
    EXPECT_EQ(cfg.container, c.container) << label;
    EXPECT_EQ(cfg.prefix, c.prefix) << label;
    EXPECT_EQ(cfg.mode, c.mode) << label;
    EXPECT_EQ(cfg.env, c.env) << label;
  }
}

TEST(SnapshotConfig, ScopeNamesGivenStandInForTheEnvironmentsPair) {
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    std::map<std::string, std::string, std::less<>> values;
    const char* prefix;
    const char* env;
  } cases[] = {
      {{{"TOVIK_PROJECT", "acme"}, {"TOVIK_ENVIRONMENT", "prd"}}, {{"project", "beta"}}, "beta/prd", "prd"},
      {{{"TOVIK_PROJECT", "acme"}}, {{"environment", "col"}, {"persist_dir", "/x"}}, "acme/col", "col"},
      {{}, {{"project", "beta"}, {"environment", "col"}}, "beta/col", "col"},
      {{{"TOVIK_SNAPSHOT_PREFIX", "fixed"}}, {{"project", "beta"}, {"environment", "col"}}, "fixed", "col"},
  };
  for (const auto& c : cases) {
    ConfigEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const auto cfg = SnapshotConfig::from_env(ScopeNames::of(c.values));
    EXPECT_EQ(cfg.prefix, c.prefix);
    EXPECT_EQ(cfg.env, c.env) << c.prefix;
  }
}

TEST(SnapshotConfig, BlobNamesPerZoneAndWhole) {
  SnapshotConfig cfg;
  cfg.prefix = "default/dev";
  EXPECT_EQ(zone_names(cfg, "specs").current, "default/dev/zones/specs/current.jsonl.gz");
  EXPECT_EQ(zone_names(cfg, "meta").previous, "default/dev/zones/meta/previous.tgz");
  EXPECT_EQ(zone_names(cfg, "graph").manifest, "default/dev/zones/graph/manifest.json");
  EXPECT_EQ(whole_names(cfg).current, "dev/whole/current.tgz");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A home with project "acme" (env "prd") registered, so its id is 001.
class StoreHome {
 public:
  StoreHome() {
    env.set("TOVIK_PROJECT", "acme");
    env.set("TOVIK_ENVIRONMENT", "prd");
    env.set("TOVIK_GRAPH_ENABLED", "true");
  }
  config::Settings settings() const { return config::load_settings(); }
  void register_project() const { EXPECT_EQ(project_id(settings(), /*auto_register=*/true), "001"); }
  stdfs::path persist() const { return settings().persist_dir; }

  void put_rows(const std::string& collection, const std::vector<std::string>& texts, int width = 3) const {
    stores::LanceStore store(persist(), collection, width);
    std::vector<core::Chunk> chunks;
    std::vector<core::Vector> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      chunks.push_back({"D" + std::to_string(i) + "::chunk-0000", "D" + std::to_string(i), texts[i],
                        core::Metadata{{"chunk_index", 0}}});
      core::Vector v(static_cast<std::size_t>(width), 0.0f);
      v[i % v.size()] = 1.0f;
      v[0] += 0.25f * static_cast<float>(i);
      vectors.push_back(v);
    }
    store.upsert(chunks, vectors);
  }
  std::vector<std::string> texts(const std::string& collection) const {
    stores::LanceStore store(persist(), collection, stores::open_only);
    std::vector<std::string> out;
    for (const auto& text : store.export_zone().documents) out.push_back(text);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Vector and hybrid answers to two questions.
  static std::vector<std::pair<std::string, double>> answers(const stdfs::path& persist, const std::string& collection) {
    stores::LanceStore store(persist, collection, stores::open_only);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& hit : store.search({1.0f, 0.5f, 0.0f}, {.k = 10})) out.emplace_back(hit.chunk_id, hit.score);
    for (const auto& hit : store.hybrid_search({0.0f, 1.0f, 0.0f}, "password", {.k = 10})) {
      out.emplace_back(hit.chunk_id, hit.score);
    }
    return out;
  }
  void put_graph(const std::string& content) const {
    ConfigEnv::write(persist() / "graph" / "001" / "graph.db", content);
  }

  ConfigEnv env;
};

TEST(ZonePayloads, ExportOfAMissingCollectionCreatesNothing) {
  StoreHome home;
  const std::string payload = build_zone_payload(home.settings(), "specs");
  EXPECT_TRUE(decode_vector_payload(payload).ids.empty());
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  EXPECT_EQ(build_zone_payload(home.settings(), "meta"), "");
  EXPECT_EQ(build_zone_payload(home.settings(), "graph"), "");
  home.register_project();
  home.put_rows("001_prd_specs", {"a"});
  build_zone_payload(home.settings(), "bugs");
  stores::LanceStore probe(home.persist(), "001_prd_bug_memory", stores::open_only);
  EXPECT_EQ(probe.table_dimension(), std::nullopt);
}

TEST(ZonePayloads, VectorZoneMovesBetweenStoresAndChecksWidthsFirst) {
  StoreHome home;
  home.register_project();
  home.put_rows("001_prd_bug_memory", {"null pointer in login", "rounding in invoice"});
  const std::string payload = build_zone_payload(home.settings(), "bugs");

  // A collection of another width keeps its rows.
  home.put_rows("001_prd_specs", {"keep me"}, 5);
  try {
    apply_zone_payload(home.settings(), "specs", payload);
    ADD_FAILURE() << "a payload of width 3 went into a table of width 5";
  } catch (const PayloadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("width 3 but the collection 001_prd_specs has width 5"));
  }
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("keep me"));

  // A missing collection is created with the payload's width.
  apply_zone_payload(home.settings(), "devops", payload);
  EXPECT_THAT(home.texts("001_prd_devops"), ElementsAre("null pointer in login", "rounding in invoice"));
  stores::LanceStore devops(home.persist(), "001_prd_devops", stores::open_only);
  EXPECT_EQ(devops.table_dimension(), 3);

  // No rows: an existing collection is emptied, a missing one is not created.
  const std::string empty = encode_vector_payload({});
  apply_zone_payload(home.settings(), "devops", empty);
  EXPECT_TRUE(home.texts("001_prd_devops").empty());
  apply_zone_payload(home.settings(), "code", empty);
  stores::LanceStore code(home.persist(), "001_prd_code", stores::open_only);
  EXPECT_EQ(code.table_dimension(), std::nullopt);
}

TEST(ZonePayloads, RefusalsLeaveTheStoreAlone) {
  StoreHome home;
  const std::string payload = encode_vector_payload(
      {{"a::chunk-0000"}, {{1.0f, 2.0f, 3.0f}}, {"text"}, {core::Metadata{{"doc_id", "a"}}}});
  EXPECT_THAT([&] { apply_zone_payload(home.settings(), "specs", payload); },
              ::testing::ThrowsMessage<PayloadError>(HasSubstr("'acme' is not registered in this store")));
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  EXPECT_THAT([&] { build_zone_payload(home.settings(), "bug_memory"); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("unknown snapshot zone 'bug_memory'")));
  home.register_project();
  const std::string registry = build_zone_payload(home.settings(), "meta");
  EXPECT_THAT(registry, HasSubstr("\"acme\""));
  apply_zone_payload(home.settings(), "meta", "{\"replaced\": true}");
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), "{\"replaced\": true}");
  apply_zone_payload(home.settings(), "meta", "");
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), "{\"replaced\": true}");
}

// A home wired to a fresh emulator.
class EmulatorHome : public StoreHome {
 public:
  EmulatorHome() {
    env.set("TOVIK_SNAPSHOT_ENABLED", "1");
    env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  }
  std::optional<std::string> blob(const std::string& name) const {
    return azure::BlobContainer(
               azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
               "tovik-snapshots")
        .get(name);
  }
  void put_blob(const std::string& name, const std::string& data) const {
    azure::BlobContainer(
        azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
        "tovik-snapshots")
        .put(name, data);
  }
  nlohmann::json manifest(const std::string& zone) const {
    return util::json::loads(*blob("acme/prd/zones/" + zone + "/manifest.json"));
  }

  testing::Azurite azurite;
};

#define SKIP_WITHOUT_AZURITE() \
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

TEST(SnapshotEmulator, TwoBackupsKeepTheFirstAsPreviousByteForByte) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  // A fresh installation: no registry, no graph; the vector zones are still written.
  LogCapture fresh(util::log::Level::Info);
  EXPECT_TRUE(backup());
  std::vector<std::string> snapshot_lines;
  for (const auto& record : fresh.records()) {
    if (record.logger == "tovik.snapshot") snapshot_lines.push_back(record.message);
  }
  EXPECT_THAT(snapshot_lines, ElementsAre(HasSubstr("backed up zone specs"), HasSubstr("backed up zone bugs"),
                                          HasSubstr("backed up zone devops"), HasSubstr("backed up zone code")));
  EXPECT_EQ(home.blob("acme/prd/zones/meta/current.tgz"), std::nullopt);
  EXPECT_EQ(home.manifest("specs")["previous"], nullptr);
  EXPECT_EQ(home.manifest("specs")["current"]["created"], "");

  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  home.put_graph("graph v1");
  home.env.set("TOVIK_SNAPSHOT_STAMP", "build-7");
  EXPECT_TRUE(backup());
  const auto first = home.blob("acme/prd/zones/specs/current.jsonl.gz");
  const auto first_manifest = home.manifest("specs");
  EXPECT_EQ(first_manifest["current"]["sha"], sha(*first));
  EXPECT_EQ(first_manifest["current"]["bytes"], first->size());
  EXPECT_EQ(first_manifest["current"]["created"], "build-7");

  home.put_rows("001_prd_specs", {"first", "second"});
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), first);
  EXPECT_EQ(home.manifest("specs")["previous"], first_manifest["current"]);
  EXPECT_NE(home.blob("acme/prd/zones/specs/current.jsonl.gz"), first);
  const auto raw_manifest = *home.blob("acme/prd/zones/specs/manifest.json");
  EXPECT_THAT(raw_manifest, ::testing::StartsWith("{\"current\": {\"sha\": \""));
}

TEST(SnapshotEmulator, RestoreIntoAnEmptyHomeAnswersTheSameQueries) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"sign in", "password reset", "audit log"});
  home.put_rows("001_prd_code", {"def login(): pass"});
  home.put_graph("graph bytes");
  EXPECT_TRUE(backup());
  const auto before = StoreHome::answers(home.persist(), "001_prd_specs");
  const std::string registry = util::fs::read_file(home.persist() / "projects.json");

  // Another replica: a new, empty home on the same container.
  ConfigEnv replica;
  replica.set("TOVIK_PROJECT", "acme");
  replica.set("TOVIK_ENVIRONMENT", "prd");
  replica.set("TOVIK_SNAPSHOT_ENABLED", "1");
  replica.set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.azurite.connection_string());
  const stdfs::path persist = config::load_settings().persist_dir;
  ASSERT_FALSE(stdfs::exists(persist));
  EXPECT_TRUE(restore());
  EXPECT_EQ(util::fs::read_file(persist / "projects.json"), registry);
  EXPECT_EQ(util::fs::read_file(persist / "graph" / "001" / "graph.db"), "graph bytes");
  EXPECT_EQ(StoreHome::answers(persist, "001_prd_specs"), before);
  EXPECT_EQ(before.size(), 6u);
}

TEST(SnapshotEmulator, TamperedZoneIsSkippedAndTheOthersRestored) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"spec"});
  home.put_rows("001_prd_bug_memory", {"bug"});
  EXPECT_TRUE(backup());
  home.put_blob("acme/prd/zones/specs/current.jsonl.gz", encode_vector_payload({}));
  home.put_rows("001_prd_specs", {"spec", "local only"});
  LogCapture log(util::log::Level::Info);
  EXPECT_TRUE(restore({.zones = {"specs", "bugs", "nonsense"}}));
  EXPECT_THAT(log.messages(), Contains("snapshot: integrity mismatch for zone specs \u2014 skipping."));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restored zone bugs")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("restore of zone nonsense failed: unknown snapshot zone")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("local only", "spec"));
}

TEST(SnapshotEmulator, RollbackTwiceReturnsToWhereItStarted) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"version one"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>("zone 'specs' has no previous version to roll back to"));
  home.put_rows("001_prd_specs", {"version one", "version two"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto current = home.blob("acme/prd/zones/specs/current.jsonl.gz");
  const auto previous = home.blob("acme/prd/zones/specs/previous.jsonl.gz");
  const auto manifest = home.manifest("specs");

  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one"));
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), previous);
  EXPECT_EQ(home.manifest("specs")["current"], manifest["previous"]);

  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one", "version two"));
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), previous);
  EXPECT_EQ(home.manifest("specs"), manifest);

  // A previous version that no longer matches its manifest is refused before anything changes.
  home.put_blob("acme/prd/zones/specs/previous.jsonl.gz", encode_vector_payload({}));
  EXPECT_THAT([] { rollback("specs"); }, ::testing::ThrowsMessage<SnapshotError>(HasSubstr("does not match")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one", "version two"));
  EXPECT_THAT([] { rollback("bug_memory"); },
              ::testing::ThrowsMessage<SnapshotError>(HasSubstr("unknown snapshot zone 'bug_memory'")));
}

TEST(SnapshotEmulator, AStoppedServiceFailsLoudlyAndLosesNothing) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"precious"});
  ASSERT_TRUE(backup());
  home.azurite.stop();
  LogCapture log(util::log::Level::Info);
  EXPECT_FALSE(backup());
  EXPECT_FALSE(restore());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: backup of zone specs failed:")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restore of zone specs failed:")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("precious"));
  EXPECT_THROW(rollback("specs"), azure::AzureError);
}

TEST(SnapshotEmulator, WholeModeArchivesThePersistFolder) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  home.register_project();
  home.put_rows("001_prd_specs", {"whole"});
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  ASSERT_TRUE(home.blob("prd/whole/current.tgz"));
  stdfs::remove_all(home.persist());
  EXPECT_TRUE(restore());
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("whole"));
}

TEST(Snapshots, DisabledDoesNothing) {
  ConfigEnv env;
  LogCapture log(util::log::Level::Debug);
  EXPECT_FALSE(backup());
  EXPECT_FALSE(restore());
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)"));
  EXPECT_TRUE(log.messages().empty());
  env.set("TOVIK_SNAPSHOT_ENABLED", "1");
  EXPECT_FALSE(backup());
  EXPECT_THAT(log.messages(),
              ElementsAre("snapshot: backup failed (Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING "
                          "nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local state unaffected."));
}

}  // namespace
}  // namespace tovik::snapshot
