// tovik-ingest with snapshots on: every successful run uploads the zones to
// the storage emulator; with the emulator gone the run fails, says why no
// snapshot was taken, and keeps what it ingested. Replicas started by
// tovik-boot restore every project, and publish nothing over snapshots they
// did not restore, and one started while others keep publishing restores one
// published version whole. A holds file that is a FIFO refuses the backup
// without being read; what killed writers left in the store goes and is never
// archived. A registration refused for want of blob storage leaves nothing
// staged. Slow storage is waited for, a version damaged on the way is read
// again, and storage that floods is cut off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/azurite.h"
#include "support/build_paths.h"
#include "support/fifo_feeder.h"
#include "support/ports.h"
#include "support/replica_run.h"
#include "support/process_state.h"
#include "support/stdio_session.h"
#include "support/storage_relay.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"
#include "support/operator_run.h"
#include "tovik/azure/blob_container.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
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
    return tovik::testing::operator_run(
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

  // Without blob storage no other replica can be kept from writing the project meanwhile: the run
  // writes nothing, and says so.
  azurite.stop();
  const auto offline = ingest();
  EXPECT_EQ(offline.status, 1) << offline.err;
  EXPECT_THAT(offline.err, HasSubstr("tovik-ingest specs: error: cannot take the write lease of project 'larkspur' in "
                                     "blob storage ("));
  EXPECT_THAT(offline.err, HasSubstr("); nothing was written here, as no other replica could be kept from writing it "
                                     "meanwhile\n"));
  EXPECT_THAT(offline.err, Not(HasSubstr("Ingesting")));
  tovik::stores::LanceStore store(root / "home" / "data", "001_dev_specs", tovik::stores::open_only);
  EXPECT_EQ(static_cast<std::size_t>(store.count_rows()), rows.ids.size());
}

// Every row of a collection, in the order the store keeps them.
tovik::core::ZoneBundle rows_of(const stdfs::path& persist, const std::string& collection) {
  return tovik::stores::LanceStore(persist, collection, tovik::stores::open_only).export_zone();
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Homes below one folder whose real tovik-ingest and tovik-boot keep their
// snapshots in one storage emulator.
class SharedSnapshots {
 public:
  SharedSnapshots() { stdfs::create_directories(root_ / "work"); }

  // `tovik-ingest <args>` in `home`.
  tovik::util::process::RunResult ingest(const std::string& home, std::vector<std::string> args,
                                         const Env& extra = {}) const {
    args.insert(args.begin(), kIngest.string());
    return run(home, args, extra);
  }
  // `tovik-boot true` in `home`, for `project`.
  tovik::util::process::RunResult boot(const std::string& home, const std::string& project,
                                       const Env& extra = {}) const {
    Env env = {{"TOVIK_PROJECT", project}};
    env.insert(env.end(), extra.begin(), extra.end());
    return run(home, {(kIngest.parent_path() / "tovik-boot").string(), "true"}, env);
  }
  // The structured result of each tool call of one stdio session of the real
  // tovik-server in `home`, whose session project is `project`.
  std::vector<nlohmann::json> serve(const std::string& home, const std::string& project,
                                    const std::vector<tovik::testing::ToolCall>& calls, const Env& extra = {}) const {
    const auto served = run(home, {(kIngest.parent_path() / "tovik-server").string(), "--project", project}, extra,
                            tovik::testing::stdio_session_input(calls));
    EXPECT_EQ(served.status, 0) << served.err;
    return tovik::testing::stdio_session_results(served.out, calls.size());
  }
  // The names of the blobs that start with `prefix`.
  std::vector<std::string> names(const std::string& prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& item : container().list(prefix)) out.push_back(item.name);
    return out;
  }
  // The projects of the registry copy at the place `prefix` ("larkspur/dev"):
  // the version its manifest names, found under either name.
  nlohmann::json registry_copy(const std::string& prefix) const {
    const std::string base = prefix + "/zones/meta/";
    const auto manifest = blob(base + "manifest.json");
    if (!manifest) return nullptr;
    const std::string sha = nlohmann::json::parse(*manifest)["current"]["sha"];
    for (const char* slot : {"current.tgz", "previous.tgz"}) {
      const auto copy = blob(base + slot);
      if (copy && tovik::snapshot::sha(*copy) == sha) return nlohmann::json::parse(*copy)["projects"];
    }
    ADD_FAILURE() << "no version of " << base << " matches its manifest";
    return nullptr;
  }
  stdfs::path store(const std::string& home) const { return root_ / home / "data"; }
  stdfs::path staging(const std::string& home) const { return root_ / home / "staging"; }
  // A folder of Markdown files, named by their file names.
  std::string folder(const std::string& name, const std::map<std::string, std::string>& files) const {
    stdfs::create_directories(root_ / name);
    for (const auto& [file, text] : files) tovik::util::fs::write_file(root_ / name / file, text);
    return (root_ / name).string();
  }
  std::optional<std::string> blob(const std::string& name) const { return container().get(name); }
  void put_blob(const std::string& name, const std::string& data) const { container().put(name, data); }
  void delete_blob(const std::string& name) const {
    ASSERT_EQ(client().send({.method = "DELETE", .path = "/tovik-snapshots/" + name}).status, 202) << name;
  }
  // The emulator's account at a loopback port where nothing listens.
  std::string unreachable() const {
    return "DefaultEndpointsProtocol=http;AccountName=" + azurite.account() + ";AccountKey=" + azurite.key() +
           ";BlobEndpoint=http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port()) + "/" +
           azurite.account() + ";";
  }

  // Snapshots reach blob storage alone.
  tovik::testing::Azurite azurite{tovik::testing::Azurite::Storage::Memory, tovik::testing::Azurite::Services::Blob};

 private:
  tovik::util::process::RunResult run(const std::string& home, const std::vector<std::string>& argv,
                                      const Env& extra, std::optional<std::string> input = std::nullopt) const {
    return tovik::testing::operator_run(
        argv, tovik::testing::replica_run(root_ / home, root_ / "work", azurite.connection_string(), extra,
                                          std::move(input)));
  }
  tovik::azure::StorageClient client() const {
    return {tovik::azure::parse_connection_string(azurite.connection_string()), tovik::azure::Service::Blob};
  }
  tovik::azure::BlobContainer container() const { return {client(), "tovik-snapshots"}; }

  tovik::testing::TempDir root_;
};

TEST(IngestSnapshot, EveryProjectOfAHomeComesBackAndKeepsItsSnapshots) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  // One home, two projects, each backed up after its ingest.
  auto r = s.ingest("first", {"specs", "--path", (kSample / "specs").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = s.ingest("first", {"bugs", "--path", (kSample / "bugs").string(), "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto larkspur_specs = rows_of(s.store("first"), "001_dev_specs");
  const auto wren_bugs = rows_of(s.store("first"), "002_dev_bug_memory");
  ASSERT_FALSE(larkspur_specs.ids.empty());
  ASSERT_FALSE(wren_bugs.ids.empty());

  // A new replica of the container configured for larkspur, then one more file for wren.
  r = s.boot("second", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots of project wren (env dev) under "
                               "tovik-snapshots/wren/dev/zones/: restored specs, bugs"));
  const std::string more =
      s.folder("more", {{"ADR-900.md", "# ADR-900 Keep both projects\n\nEvery project returns.\n"}});
  r = s.ingest("second", {"specs", "--path", more, "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Both projects hold what they held (so they answer as they did), and so does blob storage.
  EXPECT_EQ(rows_of(s.store("second"), "001_dev_specs"), larkspur_specs);
  EXPECT_EQ(rows_of(s.store("second"), "002_dev_bug_memory"), wren_bugs);
  EXPECT_FALSE(rows_of(s.store("second"), "002_dev_specs").ids.empty());
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*s.blob("wren/dev/zones/bugs/current.jsonl.gz")).ids,
            wren_bugs.ids);
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*s.blob("larkspur/dev/zones/specs/current.jsonl.gz")).ids,
            larkspur_specs.ids);
}

// A replica that restores a project holds its code folder as the project's, as the home that
// ingested it did: the pin travels in the project's registry record. Another project's run of a
// folder inside it is refused there, and the project's own run goes on.
TEST(IngestSnapshot, ARestoredProjectsCodeKeepsItsFolderOnTheNewReplica) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  const stdfs::path pp = s.folder("pp", {{"main.py", "def serve():\n    return 'pp'\n"}});
  stdfs::create_directories(pp / "app");
  tovik::util::fs::write_file(pp / "app" / "secret.py", "API_KEY = 'pp-only'\n");
  auto r = s.ingest("first", {"code", "--project", "pp", "--path", pp.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto pp_code = rows_of(s.store("first"), "001_dev_code");
  ASSERT_EQ(pp_code.ids.size(), 2u);

  r = s.boot("second", "pp");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rows_of(s.store("second"), "001_dev_code"), pp_code);
  const std::string dup_folder = (pp / "app").string();
  r = s.ingest("second", {"code", "--project", "dup", "--path", dup_folder});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + dup_folder + " as the code of project 'dup': it lies in the "
                               "pinned code folder of project 'pp' (" + pp.string() + ")"));
  EXPECT_TRUE(rows_of(s.store("second"), "002_dev_code").ids.empty());
  tovik::util::fs::write_file(pp / "app" / "later.py", "def later():\n    return 'pp'\n");
  r = s.ingest("second", {"code", "--project", "pp", "--path", pp.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_of(s.store("second"), "001_dev_code").ids.size(), 3u);
}

// Home "first" ingested one spec into larkspur with snapshots in `mode`
// ("zone" or "whole"); names the blobs that hold it.
struct PublishedSpecs {
  PublishedSpecs(const SharedSnapshots& s, const std::string& mode)
      : env{{"TOVIK_SNAPSHOT_MODE", mode}},
        base(mode == "whole" ? "dev/whole/" : "larkspur/dev/zones/specs/"),
        ext(mode == "whole" ? "tgz" : "jsonl.gz") {
    const std::string specs = s.folder("specs", {{"ADR-1.md", "# ADR-1 Keep the snapshots\n\nThey come back.\n"}});
    const auto r = s.ingest("first", {"specs", "--path", specs, "--project", "larkspur"}, env);
    EXPECT_EQ(r.status, 0) << mode << r.err;
  }
  std::string manifest() const { return base + "manifest.json"; }
  std::string version(const char* slot) const { return base + slot + "." + ext; }

  Env env;
  std::string base;
  std::string ext;
};

// A replica whose restore failed ingests: in zone mode its run brings the
// zones in first once blob storage is back; a zone that cannot be brought in
// either (in whole mode, the archive, which no run brings in) stays held: its
// backups fail and leave the snapshots as they were, until they are restored.
// Overwriting held snapshots on purpose goes only over a version that cannot
// be read: one that can is brought in (zone mode), or, in whole mode, refused
// until a start restores it.
TEST(IngestSnapshot, AFailedRestoreKeepsTheSnapshotsUntilTheyAreOverwrittenOnPurpose) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  for (const std::string mode : {"zone", "whole"}) {
    SharedSnapshots s;
    const PublishedSpecs published(s, mode);
    const Env& env = published.env;
    const auto manifest = s.blob(published.manifest());
    const auto current = s.blob(published.version("current"));
    const auto rows = rows_of(s.store("first"), "001_dev_specs");

    // A replica starts while blob storage is unreachable, and ingests once it is back.
    Env unreachable = env;
    unreachable.emplace_back("TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable());
    auto r = s.boot("second", "larkspur", unreachable);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore ")) << mode;
    const std::string more = s.folder("more", {{"ADR-2.md", "# ADR-2 Written while held\n\nOnly here.\n"}});
    // A zone version that does not match its manifest cannot be brought in either.
    if (mode == "zone") s.put_blob(published.version("current"), "damaged");
    const auto damaged = s.blob(published.version("current"));
    for (const char* run : {"first run", "second run"}) {
      r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur"}, env);
      EXPECT_EQ(r.status, 1) << mode << " " << run << r.err;
      EXPECT_THAT(r.err, HasSubstr(mode == "whole" ? "/data not backed up: its snapshot at dev/whole/current.tgz"
                                                   : "zone specs not backed up: its snapshots in "))
          << mode << " " << run;
      EXPECT_EQ(s.blob(published.manifest()), manifest) << mode << " " << run;
      EXPECT_EQ(s.blob(published.version("current")), damaged) << mode << " " << run;
    }
    s.put_blob(published.version("current"), *current);
    // A holds file that cannot be read refuses the write, and stays as it is.
    const stdfs::path holds = s.store("second") / ".snapshot-holds.json";
    const std::string recorded = tovik::util::fs::read_file(holds);
    tovik::util::fs::write_file(holds, "{\"held\": ");
    r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur", "--overwrite-held-snapshots"}, env);
    EXPECT_EQ(r.status, 1) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("backup refused: " + holds.string())) << mode;
    EXPECT_EQ(tovik::util::fs::read_file(holds), "{\"held\": ") << mode;
    EXPECT_EQ(s.blob(published.manifest()), manifest) << mode;
    tovik::util::fs::write_file(holds, recorded);

    // A new replica restores what the first home published.
    r = s.boot("third", "larkspur", env);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(rows_of(s.store("third"), "001_dev_specs"), rows) << mode;

    // The version blob storage holds can be read: never overwritten. Whole mode refuses until a start
    // restores it; zone mode brings it in. Then what the run wrote is published on it, the version
    // before kept as previous. (Its graph steps added nothing, so the graph is as its snapshot holds
    // it: held no longer.)
    if (mode == "whole") {
      r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur", "--overwrite-held-snapshots"}, env);
      EXPECT_EQ(r.status, 1) << mode << r.err;
      EXPECT_THAT(r.err, HasSubstr("so nothing was written here \u2014 a new start (tovik-boot) restores it; run this "
                                   "again after that start\n"));
      EXPECT_EQ(s.blob(published.manifest()), manifest) << mode;
      ASSERT_EQ(s.boot("second", "larkspur", env).status, 0) << mode;
    }
    // The archive holds the first home's manifests too: its source is read here as well.
    const std::string path = mode == "whole" ? s.folder("specs", {}) : more;
    r = s.ingest("second", {"specs", "--path", path, "--project", "larkspur", "--overwrite-held-snapshots"}, env);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(s.blob(published.version("previous")), current) << mode;
    EXPECT_NE(s.blob(published.version("current")), current) << mode;
    if (mode == "whole") continue;

    // Zone mode: a replica that could not restore brings the zones in at its first write.
    r = s.boot("fourth", "larkspur", unreachable);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    const std::string other = s.folder("other", {{"ADR-3.md", "# ADR-3 Written after a failed start\n\nKept.\n"}});
    r = s.ingest("fourth", {"specs", "--path", other, "--project", "larkspur"}, env);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("snapshot: zone specs of larkspur/dev was published by another replica since this "
                                 "home last restored or published it \u2014 bringing it in before this run writes it."));
    EXPECT_EQ(rows_of(s.store("fourth"), "001_dev_specs").ids.size(), rows_of(s.store("second"), "001_dev_specs").ids.size() + 1);
  }
}

// A manifest whose version is gone from blob storage is a restore that failed,
// not "no snapshot": the replica publishes nothing over it.
TEST(IngestSnapshot, AManifestNamingAMissingVersionHoldsItsSnapshots) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  for (const std::string mode : {"zone", "whole"}) {
    SharedSnapshots s;
    const PublishedSpecs published(s, mode);
    const Env& env = published.env;
    const std::string current = published.version("current");
    const auto manifest = s.blob(published.manifest());
    ASSERT_TRUE(manifest) << mode;
    s.delete_blob(current);

    auto r = s.boot("second", "larkspur", env);
    ASSERT_EQ(r.status, 0) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("its manifest names a version that is not in blob storage (" + current +
                                 " is missing)"))
        << mode;
    const std::string more = s.folder("more", {{"ADR-2.md", "# ADR-2 Written while held\n\nOnly here.\n"}});
    r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur"}, env);
    EXPECT_EQ(r.status, 1) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("not backed up")) << mode;
    EXPECT_EQ(s.blob(published.manifest()), manifest) << mode;
    EXPECT_FALSE(s.blob(current)) << mode;
  }
}

// A replica that could not restore the registry it booted with reads another
// copy of it, and never publishes over a prefix whose snapshots it did not
// restore: a write brings them in first.
TEST(IngestSnapshot, NothingIsPublishedOverAPrefixThisHomeDidNotRestore) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  const std::string specs = s.folder("specs", {{"ADR-1.md", "# ADR-1 Keep every project\n\nAll come back.\n"}});
  auto r = s.ingest("first", {"specs", "--path", specs, "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = s.ingest("first", {"bugs", "--path", (kSample / "bugs").string(), "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto larkspur_specs = rows_of(s.store("first"), "001_dev_specs");
  const auto wren_bugs = rows_of(s.store("first"), "002_dev_bug_memory");
  const auto snapshots = [&] {
    std::vector<std::optional<std::string>> blobs;
    for (const char* name : {"larkspur/dev/zones/meta/manifest.json", "larkspur/dev/zones/specs/manifest.json",
                             "wren/dev/zones/meta/manifest.json", "wren/dev/zones/bugs/manifest.json",
                             "wren/dev/zones/bugs/current.jsonl.gz"}) {
      blobs.push_back(s.blob(name));
    }
    return blobs;
  };
  const auto published = snapshots();

  const struct {
    const char* label;
    const char* boot_project;
    std::vector<std::string> damaged_registries;
    bool reachable;
    bool restores;
    const char* says;
  } cases[] = {
      {"the boot project has no snapshot", "heron", {}, true, true, "; restored the copy under tovik-snapshots/"},
      {"the boot project's registry is damaged", "larkspur", {"larkspur"}, true, true,
       "; restored the copy under tovik-snapshots/wren/dev/zones/ instead."},
      {"no copy of the registry can be restored", "larkspur", {"larkspur", "wren"}, true, false,
       "tovik-boot: snapshots of project wren (env dev) under tovik-snapshots/wren/dev/zones/ (meta, "},
      {"blob storage is unreachable", "larkspur", {}, false, false,
       "tovik-boot: could not list the snapshots in the container"},
  };
  int replicas = 0;
  for (const auto& c : cases) {
    const std::string home = "replica-" + std::to_string(++replicas);
    std::map<std::string, std::string> originals;
    for (const auto& project : c.damaged_registries) {
      const std::string name = project + "/dev/zones/meta/current.tgz";
      originals[name] = *s.blob(name);
      s.put_blob(name, "damaged");
    }
    r = s.boot(home, c.boot_project, c.reachable ? Env{} : Env{{"TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable()}});
    for (const auto& [name, bytes] : originals) s.put_blob(name, bytes);
    ASSERT_EQ(r.status, 0) << c.label << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.label << r.err;
    if (c.restores) {
      EXPECT_EQ(rows_of(s.store(home), "001_dev_specs"), larkspur_specs) << c.label;
      EXPECT_EQ(rows_of(s.store(home), "002_dev_bug_memory"), wren_bugs) << c.label;
      continue;
    }
    // What it did not restore it does not replace: its ingest into another project brings that
    // project's zones in first, and adds its specs to what they hold.
    r = s.ingest(home, {"specs", "--path", specs, "--project", "wren"});
    EXPECT_EQ(r.status, 0) << c.label << r.err;
    EXPECT_THAT(r.err, HasSubstr("snapshot: zone bugs of wren/dev was published by another replica since this home "
                                 "last restored or published it \u2014 bringing it in"))
        << c.label;
    EXPECT_EQ(rows_of(s.store(home), "002_dev_bug_memory"), wren_bugs) << c.label;
    EXPECT_EQ(snapshots(), published) << c.label;
  }
  // A replica started now serves every zone of every project as first published.
  r = s.boot("last", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_of(s.store("last"), "001_dev_specs"), larkspur_specs);
  EXPECT_EQ(rows_of(s.store("last"), "002_dev_bug_memory"), wren_bugs);
}

// Every environment a project writes is registered, so a new replica restores each one and its
// next ingest there adds to what the first home wrote instead of pushing it out of the snapshots.
TEST(IngestSnapshot, EveryEnvironmentOfAProjectComesBackAndKeepsItsSnapshots) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  // One home writes larkspur's dev first, then a second environment.
  const struct {
    std::string axis, env;
  } writes[] = {{"specs", "dev"}, {"specs", "prd"}, {"bugs", "prd"}};
  for (const auto& w : writes) {
    const auto r =
        s.ingest("first", {w.axis, "--path", (kSample / w.axis).string(), "--project", "larkspur", "--env", w.env});
    ASSERT_EQ(r.status, 0) << w.axis << "/" << w.env << "\n" << r.err;
  }
  const auto dev_specs = rows_of(s.store("first"), "001_dev_specs");
  const auto prd_specs = rows_of(s.store("first"), "001_prd_specs");
  const auto prd_bugs = rows_of(s.store("first"), "001_prd_bug_memory");
  ASSERT_FALSE(prd_specs.ids.empty());
  ASSERT_FALSE(prd_bugs.ids.empty());

  // A new replica configured for larkspur/dev brings back prd too.
  auto r = s.boot("second", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.boot:tovik-boot: snapshots of project larkspur (env prd) under "
                               "tovik-snapshots/larkspur/prd/zones/: restored specs, bugs"));
  EXPECT_EQ(rows_of(s.store("second"), "001_dev_specs"), dev_specs);
  EXPECT_EQ(rows_of(s.store("second"), "001_prd_specs"), prd_specs);
  EXPECT_EQ(rows_of(s.store("second"), "001_prd_bug_memory"), prd_bugs);

  // Its next prd ingest adds one document to what prd holds, here and in the snapshots.
  const auto more = s.folder("more", {{"ADR-901.md", "# ADR-901 Keep every environment\n\nprd returns.\n"}});
  r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur", "--env", "prd"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto now = rows_of(s.store("second"), "001_prd_specs");
  EXPECT_EQ(now.ids.size(), prd_specs.ids.size() + 1);
  auto current = tovik::snapshot::decode_vector_payload(*s.blob("larkspur/prd/zones/specs/current.jsonl.gz")).ids;
  auto held = now.ids;
  std::sort(current.begin(), current.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(current, held);
  EXPECT_EQ(tovik::snapshot::decode_vector_payload(*s.blob("larkspur/prd/zones/bugs/current.jsonl.gz")).ids,
            prd_bugs.ids);
}

// A holds file that is a FIFO is refused as an unreadable one is, in both
// modes: the run says so and fails, nothing is published, and nothing waits
// on it (fed a record of no holds, a run that opened it would back up).
TEST(IngestSnapshot, AHoldsFileThatIsAFifoRefusesTheBackupWithoutWaitingOnIt) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  for (const std::string mode : {"zone", "whole"}) {
    SharedSnapshots s;
    const PublishedSpecs published(s, mode);
    const auto manifest = s.blob(published.manifest());
    const stdfs::path holds = s.store("first") / ".snapshot-holds.json";
    stdfs::remove(holds);
    const tovik::testing::FifoFeeder fifo(holds, R"({"held": {}, "version": 1})");
    const std::string more = s.folder("more", {{"ADR-2.md", "# ADR-2 Written beside a FIFO\n\nKept here.\n"}});
    const auto r = s.ingest("first", {"specs", "--path", more, "--project", "larkspur"}, published.env);
    EXPECT_FALSE(r.timed_out) << mode;
    EXPECT_EQ(r.status, 1) << mode << r.err;
    EXPECT_THAT(r.err, HasSubstr("backup refused: ")) << mode;
    EXPECT_THAT(r.err, HasSubstr(".snapshot-holds.json': it is a FIFO, not a regular file")) << mode;
    EXPECT_EQ(fifo.reads(), 0) << mode;
    EXPECT_EQ(s.blob(published.manifest()), manifest) << mode;
  }
}

// What writers killed in the middle of a write left in the store folder goes
// at the next run, as a killed conversion's leftovers go from the staging
// tree, and the temp file of a writer that may still run stays; no temp file
// is ever archived.
TEST(IngestSnapshot, DeadWritersTempFilesGoAndNoTempFileIsArchived) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  const PublishedSpecs published(s, "whole");
  const stdfs::path store = s.store("first");
  const std::string dead = tovik::testing::ended_pid();
  const std::vector<std::string> left_by_dead = {"md_manifest_001_dev_specs.json.tmp." + dead + "-abcdefgh",
                                                 "embeddings.json.tmp." + dead + "-abcdefgh",
                                                 "projects.json.tmp." + dead + "-abcdefgh"};
  const std::string live = "projects.json.tmp." + std::to_string(::getpid()) + "-abcdefgh";  // this test writes it
  for (const std::string& name : left_by_dead) tovik::util::fs::write_file(store / name, "{");
  tovik::util::fs::write_file(store / live, "{");

  const std::string more = s.folder("more", {{"ADR-2.md", "# ADR-2 One more\n\nArchived.\n"}});
  const auto r = s.ingest("first", {"specs", "--path", more, "--project", "larkspur"}, published.env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& name : left_by_dead) {
    EXPECT_FALSE(stdfs::exists(store / name)) << name;
    EXPECT_THAT(r.err, HasSubstr(name + ", left by a write that did not finish")) << name;
  }
  EXPECT_TRUE(stdfs::exists(store / live));

  const auto archive = s.blob(published.version("current"));
  ASSERT_TRUE(archive);
  const tovik::testing::TempDir restored;
  tovik::snapshot::load_dir(restored.path(), *archive);
  EXPECT_TRUE(stdfs::exists(restored / "projects.json"));
  for (const auto& entry : stdfs::recursive_directory_iterator(restored.path())) {
    EXPECT_EQ(tovik::util::fs::temp_file_writer(entry.path().filename().string()), std::nullopt) << entry.path();
  }
}

// A replica whose restore failed, and whose run cannot bring the zones in
// either, overwrites on purpose only the held zones its run writes whole: every
// other held zone keeps its snapshots, and the run says which. The graph is one
// of them: a run only adds its own documents to the graph, so what it leaves
// would replace the held graph with a part of it.
TEST(IngestSnapshot, OverwritingHeldSnapshotsReplacesOnlyTheZonesTheRunWrote) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  for (const std::string axis : {"specs", "bugs", "devops"}) {
    const auto r = s.ingest("first", {axis, "--path", (kSample / axis).string(), "--project", "larkspur"});
    ASSERT_EQ(r.status, 0) << axis << r.err;
  }
  const auto specs = rows_of(s.store("first"), "001_dev_specs");
  const auto bugs = rows_of(s.store("first"), "001_dev_bug_memory");
  const std::string graph = "larkspur/dev/zones/graph/";
  const auto graph_snapshots = [&] {
    return std::vector{s.blob(graph + "manifest.json"), s.blob(graph + "current.tgz"), s.blob(graph + "previous.tgz")};
  };
  const auto graph_before = graph_snapshots();
  ASSERT_TRUE(graph_before[1]);

  auto r = s.boot("second", "larkspur", {{"TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Versions that do not match their manifests: the run cannot bring them in (the devops version is
  // the one it publishes over).
  std::map<std::string, std::string> versions;
  for (const std::string& name : std::vector<std::string>{"larkspur/dev/zones/specs/current.jsonl.gz",
                                                          "larkspur/dev/zones/bugs/current.jsonl.gz", graph + "current.tgz"}) {
    versions[name] = *s.blob(name);
    s.put_blob(name, "damaged");
  }
  s.put_blob("larkspur/dev/zones/devops/current.jsonl.gz", "damaged");
  r = s.ingest("second", {"devops", "--path", (kSample / "devops").string(), "--project", "larkspur",
                          "--overwrite-held-snapshots"});
  for (const auto& [name, bytes] : versions) s.put_blob(name, bytes);
  // What its graph step added is in no snapshot, and the run says so. (The code zone holds
  // what its snapshot holds, none: no longer held.)
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tovik-ingest devops: held snapshots overwritten with what this run wrote: devops; "
                               "still held: specs, bugs, graph."));
  EXPECT_THAT(r.err, HasSubstr("snapshot: zone graph not backed up: its snapshots in tovik-snapshots/larkspur/dev/zones/ "
                               "were not restored here"));
  EXPECT_EQ(graph_snapshots(), graph_before);
  const auto devops = rows_of(s.store("second"), "001_dev_devops");
  ASSERT_FALSE(devops.ids.empty());

  r = s.boot("third", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_of(s.store("third"), "001_dev_specs"), specs);
  EXPECT_EQ(rows_of(s.store("third"), "001_dev_bug_memory"), bugs);
  EXPECT_EQ(rows_of(s.store("third"), "001_dev_devops").ids, devops.ids);
}

// The ids of a vector payload, sorted.
std::vector<std::string> sorted_ids(const std::string& payload) {
  auto ids = tovik::snapshot::decode_vector_payload(payload).ids;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Two homes back up one zone at the same moment, round after round (real
// tovik-ingest processes started together). One writer at a time runs a
// zone's copy, upload and switch, so after every round each version the
// manifest names lies in its blob, the version the first publish displaced is
// previous, byte for byte, and a new replica serves the one named current.
TEST(IngestSnapshot, TwoHomesBackingUpOneZoneAtOnceLoseNoVersion) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  const std::vector<std::string> homes = {"first", "second"};
  std::map<std::string, std::string> folders;
  for (const auto& home : homes) {
    folders[home] = s.folder("specs-" + home, {{"ADR-1.md", "# ADR-1 One zone\n\nTwo writers.\n"}});
  }
  auto r = s.ingest("first", {"specs", "--path", folders["first"], "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = s.boot("second", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string zones = "larkspur/dev/zones/";
  for (int round = 1; round <= 6; ++round) {
    const std::string label = "round " + std::to_string(round);
    std::map<std::string, tovik::util::process::RunResult> runs;
    {
      std::vector<std::jthread> writers;
      for (const auto& home : homes) {
        const std::string adr = "ADR-" + std::to_string(round + 1) + "-" + home;
        tovik::util::fs::write_file(stdfs::path(folders[home]) / (adr + ".md"),
                                    "# " + adr + " Written by " + home + "\n\nIn " + label + ".\n");
        runs[home];
      }
      for (const auto& home : homes) {
        writers.emplace_back([&s, &run = runs.at(home), home, folder = folders.at(home)] {
          run = s.ingest(home, {"specs", "--path", folder, "--project", "larkspur"});
        });
      }
    }
    std::map<std::string, std::vector<std::string>> published;  // each home's specs, as ids
    for (const auto& home : homes) {
      ASSERT_EQ(runs[home].status, 0) << label << " " << home << runs[home].err;
      auto ids = rows_of(s.store(home), "001_dev_specs").ids;
      std::sort(ids.begin(), ids.end());
      published[home] = ids;
    }
    // Each version the manifest names lies in its blob, byte for byte.
    const auto manifest = tovik::util::json::loads(*s.blob(zones + "specs/manifest.json"));
    const auto current = s.blob(zones + "specs/current.jsonl.gz");
    const auto previous = s.blob(zones + "specs/previous.jsonl.gz");
    ASSERT_TRUE(current && previous) << label;
    EXPECT_EQ(manifest["current"]["sha"], tovik::snapshot::sha(*current)) << label;
    ASSERT_FALSE(manifest["previous"].is_null()) << label;
    EXPECT_EQ(manifest["previous"]["sha"], tovik::snapshot::sha(*previous)) << label;
    // The two versions are the two homes' specs: the one published first became previous.
    std::vector<std::vector<std::string>> versions = {sorted_ids(*current), sorted_ids(*previous)};
    std::sort(versions.begin(), versions.end());
    std::vector<std::vector<std::string>> written = {published["first"], published["second"]};
    std::sort(written.begin(), written.end());
    EXPECT_EQ(versions, written) << label;
    // A new replica serves the version named current.
    const std::string replica = "replica-" + std::to_string(round);
    r = s.boot(replica, "larkspur");
    ASSERT_EQ(r.status, 0) << label << r.err;
    auto served = rows_of(s.store(replica), "001_dev_specs").ids;
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, sorted_ids(*current)) << label;
  }
}

// A replica that started before another home registered a project publishes
// its own changes only: the other project stays registered everywhere, and a
// start keeps every project whose rows lie in its store. A registration the
// copy in blob storage cannot take (an id it gives to another project) fails
// loudly and publishes nothing.
TEST(IngestSnapshot, NoReplicaErasesWhatAnotherRegistered) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  auto r = s.ingest("first", {"specs", "--path", (kSample / "specs").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = s.boot("second", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  r = s.ingest("first", {"bugs", "--path", (kSample / "bugs").string(), "--project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto wren_bugs = rows_of(s.store("first"), "002_dev_bug_memory");

  // The replica that does not know wren ingests larkspur.
  r = s.ingest("second", {"devops", "--path", (kSample / "devops").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* home : {"first", "third"}) {
    r = s.boot(home, "larkspur");
    ASSERT_EQ(r.status, 0) << home << r.err;
    EXPECT_EQ(rows_of(s.store(home), "002_dev_bug_memory"), wren_bugs) << home;
    EXPECT_THAT(tovik::util::fs::read_file(s.store(home) / "projects.json"), HasSubstr("\"wren\"")) << home;
  }

  // A copy that lost wren some other way (written by a replica that merges nothing): the
  // home holding wren's rows keeps it at its start and publishes it again.
  const std::string copy = "larkspur/dev/zones/meta/current.tgz";
  const std::string without = "{\"projects\": {\"larkspur\": {\"id\": \"001\", \"created\": \"\", "
                              "\"environments\": [\"dev\"]}}, \"version\": 1}";
  s.put_blob(copy, without);
  s.delete_blob("larkspur/dev/zones/meta/manifest.json");
  r = s.boot("first", "larkspur");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(tovik::util::fs::read_file(s.store("first") / "projects.json"), HasSubstr("\"wren\""));
  r = s.ingest("first", {"specs", "--path", (kSample / "specs").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(*s.blob(copy), HasSubstr("\"wren\""));

  // The replica that does not know wren registers a project of its own: wren's
  // id is reserved in blob storage, so it takes the next.
  const std::string more = s.folder("more", {{"ADR-5.md", "# ADR-5 Heron\n\nA third project.\n"}});
  r = s.ingest("second", {"specs", "--path", more, "--project", "heron"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Registered project 'heron' as id=003"));
  EXPECT_THAT(*s.blob(copy), HasSubstr("\"wren\""));
  EXPECT_THAT(*s.blob(copy), HasSubstr("\"heron\""));
}

// A registration the registry copies cannot take (an id or a slug a copy
// gives to another project, where no reservation kept them apart: a container
// written before ids were reserved) publishes nothing of its project: no copy
// of the registry, no first copy at the project's own place, no zone over the
// other project's snapshots; the run fails naming both projects, and its last
// line says what went out.
TEST(IngestSnapshot, ARunWhoseRegistryIsRefusedPublishesNothingOfItsProject) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  auto r = s.ingest("first", {"specs", "--path", (kSample / "specs").string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto larkspur = [&] {
    std::vector<std::optional<std::string>> blobs;
    for (const auto& name : s.names("larkspur/")) blobs.push_back(s.blob(name));
    return blobs;
  };
  const auto published = larkspur();

  const struct {
    const char* home;
    const char* project;
    const char* refusal;
    const char* brought;  // what the run brought in before it wrote
  } cases[] = {
      {"second", "heron",
       "the registry in tovik-snapshots/larkspur/dev/zones/ cannot take what was changed here: project 'heron' (id "
       "001) was registered here, but the other registry gives id 001 to project 'larkspur'",
       ""},
  };
  const std::string more = s.folder("more", {{"ADR-7.md", "# ADR-7 Written on another home\n\nOnly here.\n"}});
  for (const auto& c : cases) {
    for (const auto& name : s.names("_project-ids/")) s.delete_blob(name);
    r = s.ingest(c.home, {"specs", "--path", more, "--project", c.project});
    EXPECT_EQ(r.status, 1) << c.project << r.err;
    EXPECT_THAT(r.err, HasSubstr("snapshot: backup of zone meta failed: " + std::string(c.refusal))) << c.project;
    EXPECT_THAT(r.err, HasSubstr("tovik-ingest specs: the local store holds this run's data, but its snapshot "
                                 "backup failed (see above)" + std::string(c.brought) +
                                 "; published to blob storage: none; not published: meta, specs, bugs, devops, "
                                 "code, graph.\n"))
        << c.project;
    EXPECT_EQ(s.names("heron/"), std::vector<std::string>{}) << c.project;
    EXPECT_EQ(larkspur(), published) << c.project;
  }
  // The same slug with no reservation left is the project the registry copies hold: taken over.
  for (const auto& name : s.names("_project-ids/")) s.delete_blob(name);
  r = s.ingest("third", {"specs", "--path", more, "--project", "larkspur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("snapshot: project 'larkspur' was registered by another replica — taken over here (id 001)"));
}

// Two homes on one container each register a new project at the same moment,
// round after round: every copy of the registry lists every project once,
// each under an id of its own, and a new replica serves each project its own
// rows (a session of beta never gets alpha's spec).
TEST(IngestSnapshot, TwoHomesRegisteringProjectsAtOnceKeepThemApart) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  constexpr int kRounds = 5;
  // Each project's one spec, which names a word only it knows.
  std::map<std::string, std::string> words;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string east = round == 1 ? "alpha" : "east-" + std::to_string(round);
    const std::string west = round == 1 ? "beta" : "west-" + std::to_string(round);
    std::map<std::string, tovik::util::process::RunResult> runs;
    std::vector<std::thread> homes;
    for (const auto& [home, project] : {std::pair{"east", east}, std::pair{"west", west}}) {
      const std::string spec = tovik::util::text::ascii_upper(project) + "-1";
      words[project] = project + "-only-word";
      const std::string folder = s.folder(
          project, {{spec + ".md", "# " + spec + " The private spec of " + project + "\n\nIt says " + words[project] +
                                       ".\n"}});
      runs[project];
      homes.emplace_back([&s, &runs, home, project, folder] {
        runs[project] = s.ingest(home, {"specs", "--path", folder, "--project", project});
      });
    }
    for (auto& home : homes) home.join();
    for (const auto& [project, run] : runs) ASSERT_EQ(run.status, 0) << "round " << round << " " << project << run.err;
  }

  std::set<std::string> places;
  for (const auto& name : s.names()) {
    if (name.ends_with("/dev/zones/meta/manifest.json")) places.insert(name.substr(0, name.find("/zones/")));
  }
  ASSERT_EQ(places.size(), words.size());
  for (const auto& place : places) {
    const nlohmann::json projects = s.registry_copy(place);
    std::set<std::string> listed, ids;
    for (const auto& [slug, record] : projects.items()) {
      listed.insert(slug);
      ids.insert(record["id"].get<std::string>());
    }
    EXPECT_EQ(listed.size(), words.size()) << place << projects.dump();
    EXPECT_EQ(ids.size(), listed.size()) << place << projects.dump();
  }

  auto r = s.boot("reader", "alpha");
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json registry =
      nlohmann::json::parse(tovik::util::fs::read_file(s.store("reader") / "projects.json"))["projects"];
  for (const auto& [project, word] : words) {
    ASSERT_TRUE(registry.contains(project)) << project;
    const std::string collection = registry[project]["id"].get<std::string>() + "_dev_specs";
    const auto texts = rows_of(s.store("reader"), collection).documents;
    ASSERT_EQ(texts.size(), 1u) << project;
    EXPECT_THAT(texts.front(), HasSubstr(word)) << project;
  }
  // The issue's case through the server: beta's session asks for alpha's spec.
  const auto answers = s.serve("reader", "beta", {{"get_spec", {{"spec_id", "ALPHA-1"}}},
                                                  {"get_spec", {{"spec_id", "BETA-1"}}}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers[0].dump(), Not(HasSubstr(words["alpha"])));
  EXPECT_THAT(answers[1].dump(), HasSubstr(words["beta"]));
  EXPECT_THAT(s.serve("reader", "alpha", {{"get_spec", {{"spec_id", "ALPHA-1"}}}}).front().dump(),
              HasSubstr(words["alpha"]));
}

// A new replica starts while two others keep publishing its project's specs
// (real tovik-ingest runs, each home about once a second), and each version
// it reads reaches it late, as over a slow link, so that without a hold on the
// zone the version its manifest named would be replaced before it arrived.
// Every start restores one version that a publisher published, whole, and
// never reports an integrity mismatch; the publishers wait for its read and
// fail no run.
TEST(IngestSnapshot, ANewReplicaRestoresOneVersionWhileOthersKeepPublishing) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  SharedSnapshots s;
  StorageRelay relay(s.azurite);
  relay.set_slowness(std::chrono::milliseconds(1500));
  relay.set_rule([](const StorageRelay::Request& r) {
    const bool version = r.method == "GET" && r.target.find("/zones/specs/") != std::string::npos &&
                         (r.target.find("/current.") != std::string::npos ||
                          r.target.find("/previous.") != std::string::npos);
    return version ? StorageRelay::Action::Slow : StorageRelay::Action::Relay;
  });

  // Each publish of a home is three specs that name the home and its round.
  constexpr int kSpecs = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::mutex failed_mutex;
  std::vector<std::string> failed;
  const auto publish = [&](const std::string& home, int round) {
    const std::string folder = s.folder("specs-" + home, {});
    for (int i = 1; i <= kSpecs; ++i) {
      tovik::util::fs::write_file(stdfs::path(folder) / ("ADR-" + std::to_string(i) + ".md"),
                                  "# ADR-" + std::to_string(i) + " Decision " + std::to_string(i) +
                                      "\n\nWritten by " + home + "-" + std::to_string(round) + " only.\n");
    }
    const auto r = s.ingest(home, {"specs", "--path", folder, "--project", "larkspur"});
    if (r.status == 0) {
      ++published;
    } else {
      std::lock_guard lock(failed_mutex);
      failed.push_back(home + " round " + std::to_string(round) + ": " + r.err);
    }
  };
  publish("east", 0);
  publish("west", 0);
  ASSERT_EQ(published, 2) << failed.front();
  std::vector<std::jthread> publishers;
  for (const std::string home : {"east", "west"}) {
    publishers.emplace_back([&, home] {
      for (int round = 1; !stop; ++round) publish(home, round);
    });
  }

  for (int start = 1; start <= 3; ++start) {
    const std::string replica = "replica-" + std::to_string(start);
    const int before = published;
    const auto r = s.boot(replica, "larkspur", {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("integrity mismatch"))) << replica;
    EXPECT_THAT(r.err, HasSubstr("INFO:tovik.snapshot:snapshot: restored zone specs")) << replica << r.err;
    // One version, whole: each write starts from the last one, so a version
    // holds both homes' folders, each from one round of its home.
    std::map<std::string, std::set<std::string>> rounds;
    const auto texts = rows_of(s.store(replica), "001_dev_specs").documents;
    for (const auto& text : texts) {
      const auto at = text.find("Written by ");
      const auto writer = at == std::string::npos ? text : text.substr(at, text.find(" only", at) - at);
      rounds[writer.substr(0, writer.rfind('-'))].insert(writer);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(2 * kSpecs)) << replica;
    EXPECT_EQ(rounds.size(), 2u) << replica;
    for (const auto& [home, seen] : rounds) EXPECT_EQ(seen.size(), 1u) << replica << ::testing::PrintToString(seen);
    // The others kept publishing while it started.
    tovik::testing::wait_until([&] { return published != before; }, std::chrono::minutes(1), std::chrono::milliseconds(100));
  }
  stop = true;
  publishers.clear();
  EXPECT_EQ(failed, std::vector<std::string>{});
}

// Blob storage as it misbehaves, through the real commands. A start whose downloads of a zone's
// version answer only after a silence longer than the 10 s a whole answer once had restores it. A
// held zone whose version arrives damaged in transit twice, while blob storage holds it intact, is
// brought in by a run that overwrites held snapshots on purpose: read again, never overwritten. A
// service whose every answer announces a terabyte and never ends is cut off: a run and a start end
// at once and say so, and so is a version that runs on past its size.
TEST(IngestSnapshot, SlowDamagedAndFloodingStorageIsWaitedForReadAgainAndCutOff) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  using tovik::testing::StorageRelay;
  SharedSnapshots s;
  const PublishedSpecs published(s, "zone");
  const auto rows = rows_of(s.store("first"), "001_dev_specs");
  const auto current = s.blob(published.version("current"));
  StorageRelay relay(s.azurite);
  const Env through_relay = {{"TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string()}};
  const auto is_version = [](const StorageRelay::Request& r) {
    return r.method == "GET" && r.target.find("/zones/specs/current.") != std::string::npos;
  };

  relay.set_slowness(std::chrono::seconds(12));
  relay.set_rule([&](const StorageRelay::Request& r) {
    return is_version(r) ? StorageRelay::Action::Slow : StorageRelay::Action::Relay;
  });
  auto r = s.boot("second", "larkspur", through_relay);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO:tovik.snapshot:snapshot: restored zone specs")) << r.err;
  EXPECT_EQ(rows_of(s.store("second"), "001_dev_specs"), rows);

  r = s.boot("third", "larkspur", {{"TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::atomic<int> downloads{0};
  relay.set_rule([&](const StorageRelay::Request& r) {
    return is_version(r) && ++downloads <= 2 ? StorageRelay::Action::Damage : StorageRelay::Action::Relay;
  });
  const std::string more = s.folder("more", {{"ADR-2.md", "# ADR-2 Written while held\n\nOnly here.\n"}});
  r = s.ingest("third", {"specs", "--path", more, "--project", "larkspur", "--overwrite-held-snapshots"},
               through_relay);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(downloads, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("did not arrive as its manifest names it \u2014 downloading it again")) << r.err;
  EXPECT_EQ(rows_of(s.store("third"), "001_dev_specs").ids.size(), rows.ids.size() + 1) << r.err;
  EXPECT_EQ(s.blob(published.version("previous")), current);

  const tovik::testing::FloodingPort flood;
  const Env flooded = {{"TOVIK_SNAPSHOT_CONNECTION_STRING",
                        "DefaultEndpointsProtocol=http;AccountName=" + s.azurite.account() +
                            ";AccountKey=" + s.azurite.key() + ";BlobEndpoint=" + flood.url("/" + s.azurite.account()) +
                            ";"}};
  r = s.ingest("second", {"specs", "--path", more, "--project", "larkspur"}, flooded);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the answer is larger than ")) << r.err;
  r = s.boot("fourth", "larkspur", flooded);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ERROR:tovik.boot:tovik-boot: could not restore ")) << r.err;
  // No answer was read past the bound of what is held in memory (64 MiB), buffers aside.
  EXPECT_LT(flood.most_taken_by_one(), std::uint64_t{96} << 20);

  // A version whose answer runs on past the size its manifest names is another version, cut off
  // there: never spooled nor read on to the end of the disk.
  relay.set_rule([&](const StorageRelay::Request& r) {
    return is_version(r) ? StorageRelay::Action::Overlong : StorageRelay::Action::Relay;
  });
  r = s.boot("fifth", "larkspur", through_relay);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("did not arrive as its manifest names it")) << r.err;
  EXPECT_LT(relay.most_overlong_taken(), std::uint64_t{32} << 20) << r.err;
}

// A first write refused because blob storage cannot be reached (its write
// lease cannot be taken, so nothing is registered) leaves no staged source of
// the project behind, on every axis that stages and through the server's
// ingest_path; what was staged for it before the run stays.
TEST(IngestSnapshot, ARegistrationRefusedForWantOfBlobStorageLeavesNothingStaged) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  SharedSnapshots s;
  const Env offline = {{"TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable()}};
  const std::string refused = "cannot take the write lease of project 'heron' in blob storage (";
  for (const std::string axis : {"specs", "bugs", "devops", "all"}) {
    const std::string folder = (kSample / (axis == "all" ? "specs" : axis)).string();
    const auto r = s.ingest("home", {axis, "--path", folder, "--project", "heron"}, offline);
    EXPECT_EQ(r.status, 1) << axis << r.err;
    EXPECT_THAT(r.err, HasSubstr(refused)) << axis;
    EXPECT_THAT(r.err, HasSubstr("); nothing was written here")) << axis;
    EXPECT_FALSE(stdfs::exists(s.staging("home") / "heron")) << axis;
  }

  // The server's ingest_path runs the same command.
  const auto called = s.serve("home", "heron", {{"ingest_path", {{"path", (kSample / "specs").string()}, {"axis", "specs"}}}},
                              {{"TOVIK_SNAPSHOT_CONNECTION_STRING", s.unreachable()},
                               {"TOVIK_INGEST_PATH_ROOTS", kSample.string()}});
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called.front()["exit_code"], 1) << called.front().dump();
  EXPECT_THAT(called.front()["log_tail"].get<std::string>(), HasSubstr(refused));
  EXPECT_FALSE(stdfs::exists(s.staging("home") / "heron"));

  // A source staged for the project before (by tovik-convert) stays; the one the run staged goes.
  const std::string notes = s.folder("notes", {{"ADR-9.md", "# ADR-9 Staged first\n\nBy the converter alone.\n"}});
  tovik::util::process::RunOptions convert;
  convert.env = {{"TOVIK_HOME", s.store("home").parent_path().string()}, {"TOVIK_STAGING_DIR", std::nullopt}};
  const auto staged = tovik::testing::operator_run(
      {(kIngest.parent_path() / "tovik-convert").string(), "--src", notes, "--axis", "specs", "--project", "heron"},
      convert);
  ASSERT_EQ(staged.status, 0) << staged.err;
  const auto staged_names = [&] {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(s.staging("home") / "heron" / "specs")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const auto before = staged_names();
  ASSERT_EQ(before.size(), 1u);
  const auto r = s.ingest("home", {"specs", "--path", (kSample / "specs").string(), "--project", "heron"}, offline);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(staged_names(), before);
  EXPECT_THAT(tovik::util::fs::read_file(s.staging("home") / "heron" / "specs.sources.json"),
              Not(HasSubstr("sample-project")));
}

}  // namespace
