// Snapshot configuration, zone payloads on a real store, and backup, restore
// and rollback against the storage emulator.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "config/config_env.h"
#include "support/azurite.h"
#include "support/ports.h"
#include "support/storage_relay.h"
#include "tovik/azure/blob_container.h"
#include "tovik/config/registry.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/snapshot/zones.h"
#include "tovik/stores/lance_store.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/sqlite.h"
#include "tovik/vecdb/database.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ConfigEnv;
using util::log::LogCapture;

// The rows pin the parsing rules. Switch words are trimmed and matched in any case, yet "2" and
// "y" do not enable. A blank prefix falls back to project and environment, while "/" is stripped
// to an empty prefix that stays empty. An empty container name is kept as it is, and an unknown
// mode such as "full" becomes "zone".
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
    // A new environment for each row keeps one row's variables out of the next, which is what lets
    // a row rely on defaults for whatever it does not list.
    ConfigEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const auto cfg = SnapshotConfig::from_env();
    // Failures are labelled with the first variable's value, so that value may not be nullptr in
    // any row.
    const std::string label = c.vars.empty() ? "defaults" : c.vars.front().second;
    EXPECT_EQ(cfg.enabled, c.enabled) << label;
    EXPECT_EQ(cfg.container, c.container) << label;
    EXPECT_EQ(cfg.prefix, c.prefix) << label;
    EXPECT_EQ(cfg.mode, c.mode) << label;
    EXPECT_EQ(cfg.env, c.env) << label;
  }
}

// Each given name replaces only its own half of the pair: project "beta" over the variables acme
// and prd yields "beta/prd". An explicit prefix still wins over given names, but the env field
// follows them, as the row with "fixed" and "col" shows. Keys that are not scope names, such as
// persist_dir, have no effect on the prefix.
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

// The extension depends on the zone: specs travels as jsonl.gz, meta as tgz. Whole archives ignore
// the prefix and are filed under the environment alone, so prefix "default/dev" with env "dev"
// gives "dev/whole/current.tgz".
TEST(SnapshotConfig, BlobNamesPerZoneAndWhole) {
  SnapshotConfig cfg;
  cfg.prefix = "default/dev";
  EXPECT_EQ(zone_names(cfg, "specs").current, "default/dev/zones/specs/current.jsonl.gz");
  EXPECT_EQ(zone_names(cfg, "meta").previous, "default/dev/zones/meta/previous.tgz");
  EXPECT_EQ(zone_names(cfg, "graph").manifest, "default/dev/zones/graph/manifest.json");
  EXPECT_EQ(whole_names(cfg).current, "dev/whole/current.tgz");
  // The well-known SHA-256 result for "abc" in lowercase hex. Manifests store hashes in this form,
  // so another algorithm or letter case would make published snapshots look damaged.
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
  // The first project registered in an empty registry gets 001. The tests spell out collection
  // names such as 001_prd_specs, so a different id would leave them writing rows that no zone
  // reads.
  void register_project() const { EXPECT_EQ(project_id(settings(), /*auto_register=*/true), "001"); }
  // Settings are loaded again on every call, so the answer belongs to the environment in force
  // rather than to this object. Once a test creates a replica, this gives the replica's folder
  // until the replica is destroyed.
  stdfs::path persist() const { return settings().persist_dir; }

  void put_rows(const std::string& collection, const std::vector<std::string>& texts, int width = 3) const {
    put_rows_into(persist(), collection, texts, width);
  }
  static void put_rows_into(const stdfs::path& persist, const std::string& collection,
                            const std::vector<std::string>& texts, int width = 3) {
    // Being static, this can also fill a replica's folder. The width is fixed when the collection
    // is created, and tests pass 5 instead of 3 to get a table that a snapshot of width 3 does not
    // fit.
    stores::LanceStore store(persist, collection, width);
    std::vector<core::Chunk> chunks;
    std::vector<core::Vector> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The id is built from the position, not the text, so writing one text after another
      // replaces row D0 instead of adding a row. Going from two texts to one would leave D1
      // behind; tests that shrink a zone clear it first.
      chunks.push_back({"D" + std::to_string(i) + "::chunk-0000", "D" + std::to_string(i), texts[i],
                        core::Metadata{{"chunk_index", 0}}});
      core::Vector v(static_cast<std::size_t>(width), 0.0f);
      // One axis per row, wrapping at the width, plus a growing share of axis 0 so that wrapped
      // rows still differ. At width 3, row 1 is (0.25, 1, 0), and row 3, which wraps back to axis
      // 0, is (1.75, 0, 0). The width must be above zero for the modulo.
      v[i % v.size()] = 1.0f;
      v[0] += 0.25f * static_cast<float>(i);
      vectors.push_back(v);
    }
    store.upsert(chunks, vectors);
  }
  std::vector<std::string> texts(const std::string& collection) const { return texts_in(persist(), collection); }
  static std::vector<std::string> texts_in(const stdfs::path& persist, const std::string& collection) {
    stores::LanceStore store(persist, collection, stores::open_only);
    std::vector<std::string> out;
    for (const auto& text : store.export_zone().documents) out.push_back(text);
    // Sorting removes the store's row order from the comparison, so expected lists are written in
    // byte order: "local only" comes before "spec" even though it was added later.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Vector and hybrid answers to two questions.
  static std::vector<std::pair<std::string, double>> answers(const stdfs::path& persist, const std::string& collection) {
    // The query vectors have three numbers, so only collections of width 3 can be asked. Nothing
    // is sorted here: equal results mean the same hits, in the same order, with the same scores.
    stores::LanceStore store(persist, collection, stores::open_only);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& hit : store.search({1.0f, 0.5f, 0.0f}, {.k = 10})) out.emplace_back(hit.chunk_id, hit.score);
    for (const auto& hit : store.hybrid_search({0.0f, 1.0f, 0.0f}, "password", {.k = 10})) {
      out.emplace_back(hit.chunk_id, hit.score);
    }
    return out;
  }
  void put_graph(const std::string& content) const {
    // The content is any text, not a real database. Tests compare it byte for byte after a restore
    // or rollback; the test that needs a live SQLite file creates one at this same path.
    ConfigEnv::write(persist() / "graph" / "001" / "graph.db", content);
  }

  // Public so that tests can add or change snapshot variables after construction. Its values hold
  // until another ConfigEnv takes over.
  ConfigEnv env;
};

// Reading must leave no trace. With no store on disk a vector zone still yields a payload that
// decodes to zero rows, and no vectors.db appears, while meta and graph yield nothing at all
// because their files do not exist.
TEST(ZonePayloads, ExportOfAMissingCollectionCreatesNothing) {
  StoreHome home;
  const std::string payload = build_zone_payload(home.settings(), "specs").read();
  EXPECT_TRUE(decode_vector_payload(payload).ids.empty());
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  EXPECT_TRUE(build_zone_payload(home.settings(), "meta").empty());
  EXPECT_TRUE(build_zone_payload(home.settings(), "graph").empty());
  home.register_project();
  home.put_rows("001_prd_specs", {"a"});
  // The payload is dropped because only the side effect matters: the database now exists thanks to
  // specs, and exporting bugs must not add a table to it. An absent table shows as no dimension
  // below.
  build_zone_payload(home.settings(), "bugs");
  stores::LanceStore probe(home.persist(), "001_prd_bug_memory", stores::open_only);
  EXPECT_EQ(probe.table_dimension(), std::nullopt);
}

// A payload is not tied to the zone it came from, so one export from bugs is applied to three
// other zones. That covers a table of another width, a collection that does not exist yet and,
// with an empty payload, both an existing and a missing collection.
TEST(ZonePayloads, VectorZoneMovesBetweenStoresAndChecksWidthsFirst) {
  StoreHome home;
  home.register_project();
  home.put_rows("001_prd_bug_memory", {"null pointer in login", "rounding in invoice"});
  const std::string payload = build_zone_payload(home.settings(), "bugs").read();

  // A collection of another width keeps its rows.
  home.put_rows("001_prd_specs", {"keep me"}, 5);
  // The catch checks the message and ADD_FAILURE marks the path where nothing was thrown. The
  // width has to be compared before rows are replaced, otherwise "keep me" would be gone when the
  // error came.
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
  // The width comes from the payload, since no collection existed to dictate one.
  EXPECT_EQ(devops.table_dimension(), 3);

  // No rows: an existing collection is emptied, a missing one is not created.
  const std::string empty = encode_vector_payload({});
  // Zero rows is a real state to apply, so devops ends up empty. The code collection has no table
  // to empty, and creating one would fix a width that no row asked for.
  apply_zone_payload(home.settings(), "devops", empty);
  EXPECT_TRUE(home.texts("001_prd_devops").empty());
  apply_zone_payload(home.settings(), "code", empty);
  stores::LanceStore code(home.persist(), "001_prd_code", stores::open_only);
  EXPECT_EQ(code.table_dimension(), std::nullopt);
}

// Each refusal is followed by a look at the disk, because throwing is only half of the rule: the
// check has to come before the first write.
TEST(ZonePayloads, RefusalsLeaveTheStoreAlone) {
  StoreHome home;
  // The four lists run in parallel: id, vector, text and metadata of the same row share a
  // position. The payload itself is valid, so the refusal below can only come from the
  // unregistered project, whose id the collection name needs.
  const std::string payload = encode_vector_payload(
      {{"a::chunk-0000"}, {{1.0f, 2.0f, 3.0f}}, {"text"}, {core::Metadata{{"doc_id", "a"}}}});
  EXPECT_THAT([&] { apply_zone_payload(home.settings(), "specs", payload); },
              ::testing::ThrowsMessage<PayloadError>(HasSubstr("'acme' is not registered in this store")));
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  EXPECT_THAT([&] { build_zone_payload(home.settings(), "bug_memory"); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("unknown snapshot zone 'bug_memory'")));
  home.register_project();
  const std::string registry = build_zone_payload(home.settings(), "meta").read();
  EXPECT_THAT(registry, HasSubstr("\"acme\""));
  // Only a registry replaces the registry; the one it replaces is kept aside.
  for (const char* bad : {"{\"replaced\": true}", "[1, 2]", "{\"version\": 1, \"projects\": {\"Bad Slug\": {\"id\": \"001\"}}}",
                          "{\"version\": 1, \"projects\": {\"a\": {\"id\": \"001\"}, \"b\": {\"id\": \"001\"}}}"}) {
    // Four ways to fail: an object without the registry's fields, a JSON array, a project name
    // that is not a valid slug, and two projects sharing id 001. The last one is well formed, so
    // checking the shape alone would let it through.
    EXPECT_THAT([&] { apply_zone_payload(home.settings(), "meta", bad); },
                ::testing::ThrowsMessage<PayloadError>(HasSubstr("not a project registry")))
        << bad;
    EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), registry) << bad;
  }
  const std::string other = "{\"projects\": {\"other\": {\"id\": \"004\"}}, \"version\": 1}";
  apply_zone_payload(home.settings(), "meta", other);
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), other);
  // The replaced registry is kept next to the new one, byte for byte as it was exported.
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json.before-restore"), registry);
  // An empty payload is what exporting a home without a registry produces. Applying it must leave
  // the local registry alone instead of blanking it.
  apply_zone_payload(home.settings(), "meta", "");
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), other);
}

// A home wired to a fresh emulator.
class EmulatorHome : public StoreHome {
 public:
  // Runs after the base class has set the project variables and after the azurite member has been
  // constructed, so the connection string can be read here.
  EmulatorHome() {
    env.set("TOVIK_SNAPSHOT_ENABLED", "1");
    env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  }
  std::optional<std::string> blob(const std::string& name) const {
    // Connects with the emulator's own string, not the environment's. That keeps the answer the
    // same when the variables point at a relay, at a dead port or at a replica. A blob that does
    // not exist comes back as nullopt.
    return azure::BlobContainer(
               azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
               "tovik-snapshots")
        .get(name);
  }
  void put_blob(const std::string& name, const std::string& data) const {
    azure::BlobContainer container(
        azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
        "tovik-snapshots");
    // A test may put a blob before any backup has created the container. The call is repeated on
    // every put, so it has to accept a container that is already there.
    container.create();
    container.put(name, data);
  }
  void delete_blob(const std::string& name) const {
    const azure::StorageClient client(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob);
    // Azure answers an accepted blob deletion with 202. A failed ASSERT leaves only this helper,
    // so the calling test goes on with the failure recorded.
    ASSERT_EQ(client.send({.method = "DELETE", .path = "/tovik-snapshots/" + name}).status, 202) << name;
  }
  // The emulator's account at a loopback port where nothing listens.
  std::string unreachable() const {
    // The account and key are the real ones, so the string parses and the failure comes from the
    // connection attempt, as in an outage, and not from configuration.
    return "DefaultEndpointsProtocol=http;AccountName=" + azurite.account() + ";AccountKey=" + azurite.key() +
           ";BlobEndpoint=http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/" +
           azurite.account() + ";";
  }
  nlohmann::json manifest(const std::string& zone) const {
    // Only for a zone already published under the default acme/prd prefix: the optional is
    // dereferenced without a check. Tests with their own prefix read the blob themselves.
    return util::json::loads(*blob("acme/prd/zones/" + zone + "/manifest.json"));
  }
  // Publishes `payload` as the zone's current version with a manifest that describes it.
  void publish_raw(const std::string& zone, const std::string& payload) const {
    const std::string base = "acme/prd/zones/" + zone;
    // The extension is written out, so this suits the vector zones only. The manifest is built
    // from the same bytes, which gets even a malformed payload past the integrity check and into
    // the parser. With previous set to null there is nothing to roll back to.
    put_blob(base + "/current.jsonl.gz", payload);
    put_blob(base + "/manifest.json", util::json::dumps(nlohmann::ordered_json{
                                          {"current", {{"sha", sha(payload)}, {"bytes", payload.size()}, {"created", ""}}},
                                          {"previous", nullptr}}));
  }
  // Another replica: a new, empty home on the same container, until the object goes.
  std::unique_ptr<ConfigEnv> replica() const {
    // The mode has to be read before the new ConfigEnv takes over. The project and connection are
    // set again, but a custom prefix is not, so tests that use one must set it on the replica or
    // it will look under acme/prd.
    const auto mode = util::env::get("TOVIK_SNAPSHOT_MODE");
    auto other = std::make_unique<ConfigEnv>();
    other->set("TOVIK_PROJECT", "acme");
    other->set("TOVIK_ENVIRONMENT", "prd");
    other->set("TOVIK_GRAPH_ENABLED", "true");
    other->set("TOVIK_SNAPSHOT_ENABLED", "1");
    other->set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
    if (mode) other->set("TOVIK_SNAPSHOT_MODE", *mode);
    return other;
  }

  // Each home has its own emulator, so loops that build a home per round start with no blobs from
  // the round before.
  testing::Azurite azurite;
};

// `count` rows of random unit vectors, which compress as poorly as real embeddings.
void put_random_rows(const stdfs::path& persist, const std::string& collection, std::size_t count, int width) {
  stores::LanceStore store(persist, collection, width);
  // The fixed seed gives the same rows on every run, so the size of the compressed payload does
  // not drift from run to run.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  // Batches bound how much is held in memory: 2600 rows go in as five batches of 500 and a last
  // one of 100, cut short by the min below.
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

// GTEST_SKIP returns from the enclosing function, so the macro belongs at the top of the test
// body, ahead of the home whose constructor needs the emulator.
#define SKIP_WITHOUT_AZURITE() \
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

// Three backups run here: one of an unregistered home, one of a filled home and one of specs
// alone. After the third, the manifest pairs the new version with the second one, so the empty
// version of the first run is no longer named.
TEST(SnapshotEmulator, TwoBackupsKeepTheFirstAsPreviousByteForByte) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  // A fresh installation: no registry, no graph; the vector zones are still written.
  LogCapture fresh(util::log::Level::Info);
  EXPECT_TRUE(backup());
  std::vector<std::string> snapshot_lines;
  for (const auto& record : fresh.records()) {
    // The capture holds messages from all loggers. Filtering lets ElementsAre demand exactly these
    // four lines in this order, which also shows that meta and graph, having no files, were not
    // reported as backed up.
    if (record.logger == "tovik.snapshot") snapshot_lines.push_back(record.message);
  }
  EXPECT_THAT(snapshot_lines, ElementsAre(HasSubstr("backed up zone specs"), HasSubstr("backed up zone bugs"),
                                          HasSubstr("backed up zone devops"), HasSubstr("backed up zone code")));
  EXPECT_EQ(home.blob("acme/prd/zones/meta/current.tgz"), std::nullopt);
  EXPECT_EQ(home.manifest("specs")["previous"], nullptr);
  // Without TOVIK_SNAPSHOT_STAMP the created field is an empty string, not the time of the run.
  // Once the variable is set below, its text is stored unchanged.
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
  // Comparing the bytes shows that the old version was carried over as it was and not exported
  // again from the store, which by now holds two rows.
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), first);
  EXPECT_EQ(home.manifest("specs")["previous"], first_manifest["current"]);
  EXPECT_NE(home.blob("acme/prd/zones/specs/current.jsonl.gz"), first);
  const auto raw_manifest = *home.blob("acme/prd/zones/specs/manifest.json");
  // Checked on the raw text because parsed JSON would hide the order of the keys and the spacing.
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
  // Taken before the replica exists, since home.persist() would then point at the replica's
  // folder.
  const auto before = StoreHome::answers(home.persist(), "001_prd_specs");
  const std::string registry = util::fs::read_file(home.persist() / "projects.json");

  // Another replica: a new, empty home on the same container.
  ConfigEnv replica;
  // Written out by hand without TOVIK_GRAPH_ENABLED, and the graph file is expected back all the
  // same.
  replica.set("TOVIK_PROJECT", "acme");
  replica.set("TOVIK_ENVIRONMENT", "prd");
  replica.set("TOVIK_SNAPSHOT_ENABLED", "1");
  replica.set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.azurite.connection_string());
  const stdfs::path persist = config::load_settings().persist_dir;
  // Makes sure that the folder is the replica's and still untouched. Otherwise the checks below
  // could pass on files that were there already.
  ASSERT_FALSE(stdfs::exists(persist));
  EXPECT_TRUE(restore());
  EXPECT_EQ(util::fs::read_file(persist / "projects.json"), registry);
  EXPECT_EQ(util::fs::read_file(persist / "graph" / "001" / "graph.db"), "graph bytes");
  EXPECT_EQ(StoreHome::answers(persist, "001_prd_specs"), before);
  // Three rows match both questions, giving 3 + 3 = 6 answers. Without this count, two empty lists
  // would also compare equal.
  EXPECT_EQ(before.size(), 6u);
}

TEST(SnapshotEmulator, TamperedZoneIsSkippedAndTheOthersRestored) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"spec"});
  home.put_rows("001_prd_bug_memory", {"bug"});
  EXPECT_TRUE(backup());
  // The replacement is a valid, empty payload, so only its hash gives it away. If it were applied,
  // the zone would silently lose its rows.
  home.put_blob("acme/prd/zones/specs/current.jsonl.gz", encode_vector_payload({}));
  home.put_rows("001_prd_specs", {"spec", "local only"});
  LogCapture log(util::log::Level::Info);
  // One zone fails its check and one does not exist, yet the result is true because bugs was
  // restored. Callers therefore learn about single zones from the log, not from the return value.
  EXPECT_TRUE(restore({.zones = {"specs", "bugs", "nonsense"}}));
  EXPECT_THAT(log.messages(), Contains("snapshot: integrity mismatch for zone specs \u2014 skipping."));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restored zone bugs")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("restore of zone nonsense failed: unknown snapshot zone")));
  // The row added after the backup is still there, so the skipped zone was neither emptied nor set
  // back.
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("local only", "spec"));
}

TEST(SnapshotEmulator, RollbackTwiceReturnsToWhereItStarted) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"version one"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  // One backup makes only a current version. Rollback throws here instead of returning false, and
  // the message is matched in full.
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>("zone 'specs' has no previous version to roll back to"));
  home.put_rows("001_prd_specs", {"version one", "version two"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto current = home.blob("acme/prd/zones/specs/current.jsonl.gz");
  const auto previous = home.blob("acme/prd/zones/specs/previous.jsonl.gz");
  const auto manifest = home.manifest("specs");

  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one"));
  // The manifest swaps the two versions where they lie: neither blob is overwritten.
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), previous);
  // After the swap, the blob called current holds what the manifest lists as previous. The
  // manifest entry decides which version is live, not the blob's name.
  EXPECT_EQ(home.manifest("specs")["current"], manifest["previous"]);
  EXPECT_EQ(home.manifest("specs")["previous"], manifest["current"]);

  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one", "version two"));
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), previous);
  // Two swaps cancel out, so the manifest returns to its exact earlier content, hashes, sizes and
  // created fields included.
  EXPECT_EQ(home.manifest("specs"), manifest);

  // A previous version that no longer matches its manifest is refused before anything changes.
  home.put_blob("acme/prd/zones/specs/previous.jsonl.gz", encode_vector_payload({}));
  // The planted blob is a readable payload with no rows. Its hash has to be compared before the
  // store is touched, or the zone would be emptied and only then found wrong.
  EXPECT_THAT([] { rollback("specs"); }, ::testing::ThrowsMessage<SnapshotError>(HasSubstr("does not match")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("version one", "version two"));
  EXPECT_THAT([] { rollback("bug_memory"); },
              ::testing::ThrowsMessage<SnapshotError>(HasSubstr("unknown snapshot zone 'bug_memory'")));
}

// Backup and restore report an outage by returning false and logging each failed zone, whereas
// rollback lets the storage error through to its caller. In both cases the local rows stay.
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

// Asking for specs does not narrow anything in whole mode: the entire persist folder is archived.
// Removing that folder takes the registry and the vectors with it, so reading the row afterwards
// shows that both came back.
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

TEST(SnapshotEmulator, ADatabaseBeingWrittenRestoresAsOneCommittedState) {
  SKIP_WITHOUT_AZURITE();
  for (const char* mode : {"zone", "whole"}) {
    EmulatorHome home;
    home.env.set("TOVIK_SNAPSHOT_MODE", mode);
    // Each mode gets a prefix of its own. The replica does not inherit it, so the same value is
    // set there further down.
    home.env.set("TOVIK_SNAPSHOT_PREFIX", std::string("live-") + mode);
    home.register_project();
    // Computed once, before any replica exists. The writer thread keeps using this path while the
    // environment points elsewhere.
    const stdfs::path db = home.persist() / "graph" / "001" / "graph.db";
    stdfs::create_directories(db.parent_path());
    {
      // The inner scope closes this connection before the writer opens its own. The total table
      // starts with a single row holding 0, which every later commit updates.
      util::sqlite::Connection setup(db.string(), {.wal = true});
      setup.exec("CREATE TABLE t (k INTEGER, pad TEXT); CREATE TABLE total (n INTEGER); INSERT INTO total VALUES (0)");
    }
    // A writer that commits without pause; each commit adds 40 rows and counts them in `total`,
    // and frequent checkpoints move pages between the log and the database meanwhile.
    std::atomic<bool> stop{false};
    std::atomic<long> commits{0};
    // Stopped and joined however the round ends.
    struct Joined {
      std::atomic<bool>& stop;
      std::thread thread;
      // A failed ASSERT returns from the test in the middle of a round, and destroying a
      // std::thread that is still joinable ends the process. The flag must be set before the join,
      // or the join would wait on a loop that never stops.
      ~Joined() {
        stop = true;
        thread.join();
      }
    };
    Joined writer{stop, std::thread([&] {
      // The long timeout makes the writer wait for a lock held by the backup. Without it, exec
      // could fail with a busy error, and an exception leaving a thread function terminates the
      // whole test program.
      util::sqlite::Connection connection(db.string(), {.busy_timeout_ms = 60000, .wal = true});
      connection.exec("PRAGMA wal_autocheckpoint=4");
      while (!stop) {
        // The rows and the counter change in one transaction, so in any committed state the count
        // of t equals n: after three commits both are 120. A copy that mixed pages from two
        // moments would break the equality. The random padding, about 16 KB per commit, makes each
        // commit span several pages.
        connection.exec(
            "BEGIN IMMEDIATE;"
            "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 40)"
            "  INSERT INTO t SELECT x, hex(randomblob(200)) FROM s;"
            "UPDATE total SET n = n + 40; COMMIT");
        ++commits;
      }
    })};
    long last_count = 0;
    // The rounds wait for 10, 20, 30 and 40 commits, so each backup is taken while the writer is
    // under way and has moved on since the last one.
    for (int round = 1; round <= 4; ++round) {
      while (commits < round * 10) std::this_thread::yield();
      // In zone mode meta goes along with graph, because the replica starts with no registry of
      // its own.
      ASSERT_TRUE(std::string(mode) == "whole" ? backup() : backup({.zones = {"meta", "graph"}})) << mode;
      auto replica = home.replica();
      replica->set("TOVIK_SNAPSHOT_PREFIX", std::string("live-") + mode);
      ASSERT_TRUE(restore()) << mode;
      const stdfs::path copy = config::load_settings().persist_dir / "graph" / "001" / "graph.db";
      util::sqlite::Connection restored(copy.string(), {.access = util::sqlite::Access::ReadOnly});
      auto check = restored.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check.step());
      // SQLite returns the single row "ok" when the file's structure is sound. The counts below
      // then check that the content comes from one commit.
      EXPECT_EQ(check.text(0), "ok") << mode << " round " << round;
      auto counts = restored.prepare("SELECT (SELECT count(*) FROM t), (SELECT n FROM total)");
      ASSERT_TRUE(counts.step());
      EXPECT_EQ(counts.int64(0), counts.int64(1)) << mode << " round " << round;
      // A later backup may not yield an older state. A copy of the database file that left out the
      // log could pass the equality check and still fail this one.
      EXPECT_GE(counts.int64(1), last_count) << mode << " round " << round;
      last_count = counts.int64(1);
    }
    // Guards against four rounds that all restored the initial 0 and 0, which would satisfy every
    // comparison above.
    EXPECT_GT(last_count, 0) << mode;
  }
}

// Three versions go through a publish that is cut off after each named write. Whatever was left
// behind, a restore must give v2 or v3 in full, and the next backup must work without any cleaning
// up.
TEST(SnapshotEmulator, APublishStoppedAtAnyStepRestoresTheLastOrTheNewSnapshot) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  for (const char* step : {"previous", "current", "manifest"}) {
    // A prefix per step gives each round its own history, so leftovers of one stop cannot
    // influence the next.
    home.env.set("TOVIK_SNAPSHOT_PREFIX", std::string("stopped-") + step);
    // Each call writes a single row with the same id, so the zone holds exactly one text and a
    // version can be recognised by it.
    const auto version = [&](const std::string& text) { home.put_rows("001_prd_specs", {text}); };
    version("v1");
    ASSERT_TRUE(backup({.zones = {"specs"}}));
    version("v2");
    ASSERT_TRUE(backup({.zones = {"specs"}}));
    version("v3");
    // The publisher dies right after writing `step`.
    EXPECT_FALSE(backup({.zones = {"specs"}, .after_write = [&](std::string_view written) {
                           // The exception stands in for the death of the publisher. Backup
                           // catches it and returns false, so what remains in blob storage is
                           // whatever had been written up to that step.
                           if (written == step) throw std::runtime_error("killed");
                         }}));
    // Overwrites the local row, so that finding v2 or v3 afterwards can only be the work of the
    // restore.
    version("local only");
    EXPECT_TRUE(restore({.zones = {"specs"}})) << step;
    const auto restored = home.texts("001_prd_specs");
    EXPECT_THAT(restored, ::testing::AnyOf(ElementsAre("v2"), ElementsAre("v3"))) << step;
    // A rollback either finds the version before, or refuses and changes nothing.
    try {
      // Both outcomes are allowed, since a stop can leave the previous blob at odds with the
      // manifest. From v2 a rollback leads to v1, from v3 to v2; a refusal has to leave the
      // restored row where it is.
      rollback("specs");
      EXPECT_THAT(home.texts("001_prd_specs"), ::testing::AnyOf(ElementsAre("v1"), ElementsAre("v2"))) << step;
    } catch (const SnapshotError& e) {
      EXPECT_THAT(e.what(), HasSubstr("does not match its manifest")) << step;
      EXPECT_EQ(home.texts("001_prd_specs"), restored) << step;
    }
    // The next backup publishes over whatever the stop left.
    version("v4");
    ASSERT_TRUE(backup({.zones = {"specs"}})) << step;
    version("local only");
    ASSERT_TRUE(restore({.zones = {"specs"}})) << step;
    EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("v4")) << step;
    EXPECT_TRUE(rollback("specs")) << step;
    // The version kept behind v4 must be one of the two the stopped publish lay between. Falling
    // back as far as v1 would mean that a version had been lost.
    EXPECT_THAT(home.texts("001_prd_specs"), ::testing::AnyOf(ElementsAre("v2"), ElementsAre("v3"))) << step;
  }
}

// A rollback stopped at any of its blob calls leaves every version its
// manifest names in some blob: this home restarting keeps the rows the
// rollback put back, a new replica restores the version before or the one
// rolled back to, the rollback run again ends with the older version live
// everywhere (never undoing one whose manifest landed), and a second rollback
// undoes it.
TEST(SnapshotEmulator, ARollbackStoppedAtAnyBlobCallLosesNoVersion) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  // The home's blob calls pass through the relay, which counts them and can make them fail.
  // Replicas and the blob helpers use the emulator's own address, so they neither add to the count
  // nor run into the rule.
  testing::StorageRelay relay(home.azurite);
  home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  home.register_project();
  const std::vector<std::string> older{"kept one", "kept two"};
  const std::vector<std::string> newer{"newer"};
  // The zone is cleared first because the older version has two rows and the newer one. Writing
  // alone would replace D0 and leave "kept two" standing in the newer version.
  const auto version = [&](const std::vector<std::string>& texts) {
    stores::LanceStore(home.persist(), "001_prd_specs", 3).clear_zone();
    home.put_rows("001_prd_specs", texts);
  };
  // The first backup covers all zones, so that replicas also find a registry under this prefix.
  // The second needs only specs to turn the older rows into the previous version.
  const auto two_versions = [&](const std::string& prefix) {
    home.env.set("TOVIK_SNAPSHOT_PREFIX", prefix);
    version(older);
    ASSERT_TRUE(backup());
    version(newer);
    ASSERT_TRUE(backup({.zones = {"specs"}}));
  };
  // The replica lives only as long as this call, so the home's environment is back in force when
  // it returns. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  const auto replica_texts = [&](const std::string& prefix) {
    auto replica = home.replica();
    replica->set("TOVIK_SNAPSHOT_PREFIX", prefix);
    EXPECT_TRUE(restore());
    return StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs");
  };
  using Action = testing::StorageRelay::Action;
  using Request = testing::StorageRelay::Request;

  // A trial rollback with no rule in place measures how many blob calls one takes, and that number
  // sets the range of stops below. The count covers the rollback alone only if set_rule starts the
  // numbering afresh.
  two_versions("counted");
  relay.set_rule({});
  ASSERT_TRUE(rollback("specs"));
  const int calls = relay.requests();
  ASSERT_GE(calls, 4);

  struct Case {
    int stop;          // the first request that fails
    Action action;     // how it fails: refused (as every later one), or carried out with its answer lost
    bool restart;      // this home restarts (restores) before anything else
  };
  std::vector<Case> cases;
  // With four calls this makes six cases: refusals from call 1, 2, 3 and 4 on, then the last call
  // carried out with its answer lost, once with a restart and once without. In the lost cases the
  // home sees an error although its request took effect.
  for (int stop = 1; stop <= calls; ++stop) cases.push_back({stop, Action::Refuse, true});
  cases.push_back({calls, Action::LoseAnswer, true});
  cases.push_back({calls, Action::LoseAnswer, false});
  // Declared outside the loop because the checks after it go on with the last case's prefix.
  std::string prefix;
  for (const Case& c : cases) {
    prefix = "stop-" + std::to_string(c.stop) + (c.action == Action::Refuse ? "" : "-lost") +
             (c.restart ? "" : "-running");
    two_versions(prefix);
    // The case is captured by value, so the rule does not depend on the loop variable. A refusal
    // covers every request from the stop onwards, like a service that has gone away, while a lost
    // answer affects that one request only.
    relay.set_rule([c](const Request& request) {
      if (c.action == Action::Refuse) return request.number >= c.stop ? Action::Refuse : Action::Relay;
      return request.number == c.stop ? c.action : Action::Relay;
    });
    EXPECT_ANY_THROW(rollback("specs")) << prefix;
    // Clears the rule before anything else runs, so the restart and the repeated rollback below
    // meet a working service.
    relay.set_rule({});
    const auto here = home.texts("001_prd_specs");
    EXPECT_THAT(here, ::testing::AnyOf(::testing::Eq(older), ::testing::Eq(newer))) << prefix;
    const auto there = replica_texts(prefix);
    EXPECT_THAT(there, ::testing::AnyOf(::testing::Eq(older), ::testing::Eq(newer))) << prefix;
    // A restart must not exchange the rows the stopped rollback left here for the other version.
    // Its return value is ignored, since only the rows count.
    if (c.restart) {
      restore({.zones = {"specs"}});
      EXPECT_EQ(home.texts("001_prd_specs"), here) << prefix;
    }
    // If the home restarted and the replica already shows the older rows, the switch has landed
    // and another rollback would undo it, so none is run. Without a restart it is repeated even
    // then, and has to finish on the older rows instead of flipping back to the newer ones.
    if (!c.restart || there == newer) {
      EXPECT_TRUE(rollback("specs")) << prefix;
    }
    EXPECT_EQ(home.texts("001_prd_specs"), older) << prefix;
    EXPECT_EQ(replica_texts(prefix), older) << prefix;
    // The interrupted rollback must count as one finished rollback, so the next one leads back to
    // the newer rows both here and on a replica.
    EXPECT_TRUE(rollback("specs")) << prefix;
    EXPECT_EQ(home.texts("001_prd_specs"), newer) << prefix;
    EXPECT_EQ(replica_texts(prefix), newer) << prefix;
  }

  // After rollbacks, a backup of the unchanged zone keeps both versions where they are.
  const auto manifest = home.blob(prefix + "/zones/specs/manifest.json");
  LogCapture log(util::log::Level::Info);
  ASSERT_TRUE(backup());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs unchanged since its snapshot")));
  // Comparing the raw blob shows that the backup did not rewrite the manifest. A new publish here
  // would have pushed the older rows out of reach of the rollback that follows.
  EXPECT_EQ(home.blob(prefix + "/zones/specs/manifest.json"), manifest);
  EXPECT_TRUE(rollback("specs"));
  EXPECT_EQ(home.texts("001_prd_specs"), older);
}

TEST(SnapshotEmulator, UnchangedZonesKeepTheirHistoryAndAnEmptyPreviousIsNoRollback) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"kept one", "kept two"});
  home.put_rows("001_prd_bug_memory", {"bug one"});
  ASSERT_TRUE(backup());
  // The specs zone is emptied and backed up, as flush_axis does.
  stores::LanceStore(home.persist(), "001_prd_specs", stores::open_only).clear_zone();
  // An emptied vector zone is published as a version with no rows, which moves the two kept rows
  // to previous.
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto flushed_manifest = home.manifest("specs");
  // Later runs change other zones only: specs keeps its versions.
  for (const char* bug : {"bug two", "bug three"}) {
    // The second row's text changes in every round, so bugs always has something to publish while
    // specs has not.
    home.put_rows("001_prd_bug_memory", {"bug one", bug});
    LogCapture log(util::log::Level::Info);
    ASSERT_TRUE(backup());
    EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs unchanged since its snapshot")));
    EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: backed up zone bugs")));
  }
  // Two full backups have run since. Had either published the empty zone again, previous would be
  // empty too and the kept rows would be gone from the history.
  EXPECT_EQ(home.manifest("specs"), flushed_manifest);
  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("kept one", "kept two"));
  // Now the previous version is the empty one: rolling back to it would only empty the zone.
  EXPECT_THAT([] { rollback("specs"); }, ::testing::ThrowsMessage<SnapshotError>(HasSubstr("holds no rows")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("kept one", "kept two"));
}

TEST(SnapshotEmulator, AZoneLargerThanOneRequestTravelsInBlocks) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  put_random_rows(home.persist(), "001_prd_code", 2600, 384);
  ASSERT_TRUE(backup({.zones = {"meta", "code"}}));
  // The limit is 4,194,304 bytes. The assertion keeps the test meaningful: were the payload to
  // shrink below that, the transfer in blocks would no longer be certain to happen.
  EXPECT_GT(home.blob("acme/prd/zones/code/current.jsonl.gz")->size(), 4u << 20);
  // Exported before the replica is created, while home.persist() still means the home. The
  // comparison covers ids, vectors, texts and metadata in full, not just a number of rows.
  const auto before = stores::LanceStore(home.persist(), "001_prd_code", stores::open_only).export_zone();
  auto replica = home.replica();
  ASSERT_TRUE(restore({.zones = {"meta", "code"}}));
  EXPECT_EQ(stores::LanceStore(config::load_settings().persist_dir, "001_prd_code", stores::open_only).export_zone(),
            before);
}

TEST(SnapshotEmulator, ARestoreThatFailsHalfWayLeavesTheZoneAsItWas) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"old one", "old two"});
  // Opened before the restores and kept open throughout. It has to go on seeing the two old rows
  // after the failed attempt and the one new row after the good one, without being opened again.
  stores::LanceStore reader(home.persist(), "001_prd_specs", stores::open_only);
  // 3000 good rows, then one that is not: found only after the first rows were written.
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += "{\"id\": \"N" + std::to_string(i) + "::chunk-0000\", \"e\": [1, 0, 0], \"d\": \"new\", \"m\": {\"doc_id\": \"N" +
             std::to_string(i) + "\"}}\n";
  }
  GzipWriter gzip;
  gzip.write(lines + "{\"id\": \"broken\"\n");
  home.publish_raw("specs", gzip.finish());
  LogCapture log(util::log::Level::Info);
  EXPECT_FALSE(restore({.zones = {"specs"}}));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restore of zone specs failed: vector payload line 3001")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("old one", "old two"));
  // The open reader and the list of tables together show that the live rows did not change and
  // that no half-filled table was left beside them.
  EXPECT_EQ(reader.count_rows(), 2);
  EXPECT_EQ(vecdb::Database::connect(home.persist()).table_names(),
            (std::vector<std::string>{"001_prd_specs_chunks"}));

  // What a killed restore leaves goes with the next one, which replaces the rows in one step.
  vecdb::Database::connect(home.persist()).create_table("001_prd_specs_chunks-restore", 3);
  // This payload is valid but meets a leftover restore table. If the name clash were not handled,
  // one killed restore would block all later ones.
  home.publish_raw("specs", encode_vector_payload({{"N::chunk-0000"}, {{0.0f, 1.0f, 0.0f}}, {"new"},
                                                   {core::Metadata{{"doc_id", "N"}}}}));
  EXPECT_TRUE(restore({.zones = {"specs"}}));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("new"));
  EXPECT_EQ(reader.count_rows(), 1);
  EXPECT_EQ(vecdb::Database::connect(home.persist()).table_names(),
            (std::vector<std::string>{"001_prd_specs_chunks"}));
}

// A replica that could not take over the remote rows must not publish its own over them. The first
// backup, with the zone unchanged since, skips it and succeeds; once rows are written, backups
// fail until the overwrite is asked for.
TEST(SnapshotEmulator, AZoneThatFailedToRestoreIsNotBackedUpUntilItIsOverwrittenOnPurpose) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"the real specs"});
  ASSERT_TRUE(backup());
  const auto manifest = home.manifest("specs");
  const auto current = home.blob("acme/prd/zones/specs/current.jsonl.gz");
  // A replica whose specs table has another width: the snapshot cannot be applied there.
  auto replica = home.replica();
  const stdfs::path persist = config::load_settings().persist_dir;
  // Width 5 against the snapshot's 3 makes the restore fail on the width check, while the other
  // zones go through and keep the overall result true.
  StoreHome::put_rows_into(persist, "001_prd_specs", {"local"}, 5);
  LogCapture log(util::log::Level::Info);
  EXPECT_TRUE(restore());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restore of zone specs failed: zone specs: the snapshot's "
                                                 "vectors have width 3")));
  // Its next backups leave the remote specs alone, and say so.
  ASSERT_TRUE(backup());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs not backed up: its restore failed")));
  EXPECT_EQ(home.manifest("specs"), manifest);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current);
  // Writing to the zone does not release it: such backups fail, and the remote specs stay.
  for (const char* written : {"written since", "and again"}) {
    StoreHome::put_rows_into(persist, "001_prd_specs", {"local", written}, 5);
    // False, not a skip as before: there are now local rows that exist nowhere else, and the
    // caller has to hear that they were not published.
    EXPECT_FALSE(backup()) << written;
    EXPECT_EQ(home.manifest("specs"), manifest) << written;
    EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current) << written;
  }
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs not backed up: its snapshots in "
                                                 "tovik-snapshots/acme/prd/zones/ were not restored here")));
  // Overwritten on purpose: published, the remote version kept as previous.
  ASSERT_TRUE(backup({.overwrite_held = true}));
  // Even a deliberate overwrite keeps the remote version, as previous, so a rollback can still
  // bring it back.
  EXPECT_EQ(home.manifest("specs")["previous"], manifest["current"]);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), current);
  // The entry for specs is gone from the holds file, so later backups of the zone are ordinary
  // ones again.
  EXPECT_THAT(util::fs::read_file(persist / ".snapshot-holds.json"), ::testing::Not(HasSubstr("specs")));
}

// A home in `mode` ("zone" or "whole") whose specs are published, with the
// blobs that hold them: the specs zone's, or the whole archive's.
struct PublishedSpecs {
  explicit PublishedSpecs(const std::string& mode) {
    // The mode must be set before the first backup, as it decides which blobs are written. ASSERT
    // cannot be used in a constructor, hence the EXPECT below.
    home.env.set("TOVIK_SNAPSHOT_MODE", mode);
    home.register_project();
    home.put_rows("001_prd_specs", {"the real specs"});
    EXPECT_TRUE(backup()) << mode;
    // Built by hand to mirror the acme and prd that the home sets, so the names match what backup
    // used. The remaining fields play no part in the names.
    SnapshotConfig cfg;
    cfg.prefix = "acme/prd";
    cfg.env = "prd";
    names = mode == "whole" ? whole_names(cfg) : zone_names(cfg, "specs");
    // Copies taken right after publishing. Tests later compare them with the live blobs to show
    // that a refused backup wrote nothing.
    manifest = home.blob(names.manifest);
    current = home.blob(names.current);
  }
  // Declared first so that the emulator exists while the other members are filled.
  EmulatorHome home;
  BlobNames names;
  std::optional<std::string> manifest;
  std::optional<std::string> current;
};

// Runs the same story in both modes, because a whole archive has to be held just like a single
// zone. The hold survives a service that comes back and repeated runs that write.
TEST(SnapshotEmulator, AHeldZoneStaysHeldUntilRestoredOrOverwrittenOnPurpose) {
  SKIP_WITHOUT_AZURITE();
  for (const std::string mode : {"zone", "whole"}) {
    PublishedSpecs published(mode);
    const auto& [home, names, manifest, current] = published;

    // A replica whose restore finds blob storage unreachable; it is reachable again afterwards.
    auto replica = home.replica();
    // Only the restore meets the dead port. The proper address is set again straight afterwards,
    // so the backups that follow fail because of the hold and not because of the network.
    replica->set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.unreachable());
    EXPECT_FALSE(restore()) << mode;
    replica->set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.azurite.connection_string());
    const stdfs::path persist = config::load_settings().persist_dir;
    EXPECT_TRUE(backup()) << mode << ": nothing was written, nothing is lost";
    // Two runs write to it: each backup fails, and the remote version stays current.
    for (const char* run : {"first run", "second run"}) {
      // The failed restore brought no registry, so the replica registers the project itself. Its
      // registry is empty, which gives 001 again and with it the same collection names.
      EXPECT_EQ(project_id(config::load_settings(), /*auto_register=*/true), "001");
      StoreHome::put_rows_into(persist, "001_prd_specs", {run});
      EXPECT_FALSE(backup()) << mode << " " << run;
      EXPECT_EQ(home.blob(names.manifest), manifest) << mode << " " << run;
      EXPECT_EQ(home.blob(names.current), current) << mode << " " << run;
    }
    {
      // A third, fresh home shows what other replicas would get meanwhile. It sits in its own
      // block so that the second replica's environment is in force again afterwards.
      auto third = home.replica();
      ASSERT_TRUE(restore()) << mode;
      EXPECT_THAT(StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs"),
                  ElementsAre("the real specs"))
          << mode;
    }
    // Overwritten on purpose: published, and the remote version becomes previous.
    ASSERT_TRUE(backup({.overwrite_held = true})) << mode;
    EXPECT_EQ(home.blob(names.previous), current) << mode;
    // A further change is needed here: an unchanged zone would have nothing to publish and would
    // not prove that the hold is gone.
    StoreHome::put_rows_into(persist, "001_prd_specs", {"second run", "third run"});
    EXPECT_TRUE(backup()) << mode << ": no longer held";
  }
}

TEST(SnapshotEmulator, AManifestNamingAMissingVersionIsAFailedRestoreAndHeld) {
  SKIP_WITHOUT_AZURITE();
  for (const std::string mode : {"zone", "whole"}) {
    PublishedSpecs published(mode);
    const auto& [home, names, manifest, current] = published;
    // Only the version goes, the manifest stays. That must not be taken for a home with no
    // snapshot yet, or the next backup would publish over the history.
    home.delete_blob(names.current);

    auto replica = home.replica();
    LogCapture log(util::log::Level::Info);
    // The result is left unchecked because in zone mode the other zones can still be restored,
    // while whole mode has nothing but the one archive. The log line is the same in both.
    restore();
    EXPECT_THAT(log.messages(), Contains(HasSubstr("its manifest names a version that is not in blob storage (" +
                                                   names.current + " is missing)")))
        << mode;
    StoreHome::put_rows_into(config::load_settings().persist_dir, "001_prd_specs", {"local"});
    EXPECT_FALSE(backup()) << mode;
    EXPECT_EQ(home.blob(names.manifest), manifest) << mode;
  }
}

TEST(SnapshotEmulator, AnUnreadableHoldsFileRefusesEveryBackupAndStays) {
  SKIP_WITHOUT_AZURITE();
  for (const std::string mode : {"zone", "whole"}) {
    PublishedSpecs published(mode);
    const auto& [home, names, manifest, current] = published;
    const stdfs::path holds = home.persist() / ".snapshot-holds.json";
    // A text cut off in the middle, an array in place of the object, and a held entry of the wrong
    // type. The last two are valid JSON, so parsing without an error is not enough to accept the
    // file.
    for (const char* unreadable : {"{\"held\": {\"acme\"", "[]", "{\"held\": []}"}) {
      util::fs::write_file(holds, unreadable);
      // Using the broken text as a row gives each round a change worth publishing, so the refusal
      // cannot be mistaken for a backup with nothing to do.
      home.put_rows("001_prd_specs", {"the real specs", unreadable});
      LogCapture log(util::log::Level::Info);
      // Overwriting on purpose does not help either: when the file cannot be read, there is no
      // telling what is held.
      for (const bool overwrite : {false, true}) {
        EXPECT_FALSE(backup({.overwrite_held = overwrite})) << mode << " " << unreadable;
      }
      std::vector<std::string> lines;
      for (const auto& record : log.records()) {
        // Two backups give exactly two lines, one per run. The refusal covers the whole backup and
        // is not repeated for every zone.
        if (record.level >= util::log::Level::Warning) lines.push_back(record.message);
      }
      EXPECT_THAT(lines, ElementsAre(HasSubstr("backup refused: " + holds.string()),
                                     HasSubstr("backup refused: " + holds.string())))
          << mode << " " << unreadable;
      EXPECT_EQ(home.blob(names.manifest), manifest) << mode << " " << unreadable;
      // The file keeps its exact bytes, since rewriting it would throw away whatever holds it was
      // meant to record.
      EXPECT_EQ(util::fs::read_file(holds), unreadable) << mode;
    }
  }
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
  EXPECT_EQ(home.blob("acme/prd/zones/graph/current.tgz"), graph);
  // ...one that was emptied on purpose is.
  ASSERT_TRUE(backup({.zones = {"graph"}, .emptied = {"graph"}}));
  EXPECT_EQ(home.blob("acme/prd/zones/graph/previous.tgz"), graph);
  {
    auto replica = home.replica();
    ASSERT_TRUE(restore());
    const stdfs::path restored = config::load_settings().persist_dir / "graph" / "001";
    // The replica gets the folder itself with nothing in it, which is different from having no
    // graph folder.
    EXPECT_TRUE(stdfs::is_directory(restored));
    EXPECT_TRUE(stdfs::is_empty(restored));
  }
  // The publish of the empty folder moved the old graph to previous, so a rollback brings the file
  // back into a home where it had been deleted.
  EXPECT_TRUE(rollback("graph"));
  EXPECT_EQ(util::fs::read_file(home.persist() / "graph" / "001" / "graph.db"), "graph v1");
}

// Runs `body` in a child process; its failures come back as the child's exit status.
int in_child(const std::function<void()>& body) {
  // Dropped privileges, mounts and changed variables all end with the child, so the parent carries
  // on unchanged. The child leaves through _exit, which runs no destructors of the parent's
  // objects and so does not take down the emulator they share.
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(3);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 128 stands for a child ended by a signal. It differs from the codes the children pick
  // themselves: 0 for success, 3 for an exception, 77 and 78 for reasons to skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(SnapshotEmulator, WholeModeRestoresIntoAMountPointAndBelowAParentItCannotWrite) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  home.register_project();
  home.put_rows("001_prd_specs", {"whole store"});
  ASSERT_TRUE(backup());
  // Read before the fork, so that the child only has to place a finished string in its
  // environment.
  const std::string connection = home.azurite.connection_string();
  // Each case restores into `store`, a folder that cannot be renamed or replaced from beside it.
  const struct {
    const char* label;
    std::function<std::string(const stdfs::path& root, const stdfs::path& store)> prepare;  // "": go on; else skip
  } cases[] = {
      {"a parent the user cannot write",
       [](const stdfs::path& root, const stdfs::path& store) -> std::string {
         // Root ignores permission bits, so a read-only parent stops only an ordinary user. As
         // root, the test instead hands the store and the home to nobody, leaves the parent with
         // root at 0755 and switches user in the child.
         if (::geteuid() != 0) {
           // Already unprivileged: the parent is made read-only (and writable again below).
           stdfs::permissions(root, stdfs::perms(0555));
           return "";
         }
         const passwd* nobody = ::getpwnam("nobody");
         if (nobody == nullptr) return "no user 'nobody' to drop privileges to";
         stdfs::permissions(root, stdfs::perms(0755));
         for (const auto& own : {store, root / "home"}) {
           if (::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot hand folders to 'nobody'";
         }
         return "";
       }},
      {"a bind mount",
       [](const stdfs::path&, const stdfs::path&) -> std::string {
         return ::geteuid() == 0 ? "" : "bind mounts need root";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const stdfs::path store = root / "store";
    stdfs::create_directories(store);
    stdfs::create_directories(root / "home");
    // A case that cannot be set up here is reported and passed over. GTEST_SKIP would leave the
    // test and drop the other case with it.
    if (const std::string skip = c.prepare(root.path(), store); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << skip << "\n";
      continue;
    }
    const bool mount_case = std::string(c.label) == "a bind mount";
    const stdfs::path source = root / "volume";
    if (mount_case) stdfs::create_directories(source);
    const int status = in_child([&] {
      if (mount_case) {
        // A private mount namespace: the mount ends with this process, whatever happens.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          ::_exit(77);
        }
      } else if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        // The order matters: groups and group id go first, because after setuid the process no
        // longer has the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
          ::_exit(77);
        }
      }
      // The unprivileged user may not reach a temporary folder below a private one.
      if (::chdir(root.path().c_str()) != 0) ::_exit(errno == EACCES ? 78 : 3);
      // These calls change the child's copy only. The snapshot mode and the project are inherited
      // from the home in the parent, so just the folders and the connection need new values.
      util::env::set("HOME", (root / "home").string());
      util::env::set("TOVIK_HOME", (root / "home").string());
      util::env::set("TOVIK_PERSIST_DIR", store.string());
      util::env::set("TOVIK_SNAPSHOT_CONNECTION_STRING", connection);
      // Errors are thrown because an EXPECT that fails in the child would never reach the parent's
      // result. The exception becomes exit status 3 and its text goes to stderr.
      if (!restore()) throw std::runtime_error("restore reported nothing restored");
      // Looking in the source folder shows that the files went through the mount. A restore that
      // put another folder in place of the mount point would leave the volume empty.
      if (mount_case && !stdfs::exists(source / "vectors.db")) throw std::runtime_error("nothing reached the volume");
    });
    // Gives write permission back to the owner, so that the temporary folder can be removed at the
    // end of the round.
    stdfs::permissions(root.path(), stdfs::perms(0755));
    if (status == 77) {
      std::cout << "[  SKIPPED ] " << c.label << ": this machine does not allow it here\n";
      continue;
    }
    if (status == 78) {
      std::cout << "[  SKIPPED ] " << c.label << ": 'nobody' cannot enter " << root.path()
                << " (a temporary folder below one it may not enter; set TMPDIR to reach one it may)\n";
      continue;
    }
    ASSERT_EQ(status, 0) << c.label;
    // The mount existed only in the child's namespace. From the parent the restored files are
    // visible in the volume behind it, while store is still the bare folder.
    EXPECT_THAT(StoreHome::texts_in(mount_case ? source : store, "001_prd_specs"), ElementsAre("whole store"))
        << c.label;
  }
}

TEST(Snapshots, DisabledDoesNothing) {
  ConfigEnv env;
  // Capturing from Debug up makes the empty log a strict claim: a disabled snapshot says nothing
  // at all, not even at the lowest of the levels used here.
  LogCapture log(util::log::Level::Debug);
  EXPECT_FALSE(backup());
  EXPECT_FALSE(restore());
  // Rollback is asked for explicitly, so it throws when snapshots are off, where backup and
  // restore just return false.
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)"));
  EXPECT_TRUE(log.messages().empty());
  env.set("TOVIK_SNAPSHOT_ENABLED", "1");
  // Switched on but with no address to go to, backup still does not throw. It returns false and
  // leaves one message naming the two variables, either of which would do.
  EXPECT_FALSE(backup());
  EXPECT_THAT(log.messages(),
              ElementsAre("snapshot: backup failed (Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING "
                          "nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local state unaffected."));
}

}  // namespace
}  // namespace tovik::snapshot
