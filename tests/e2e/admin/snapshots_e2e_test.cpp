// tovik-admin's zone commands on the real snapshot layer (the storage
// emulator): what they publish, what a new replica restores, and the
// registry zone's rollback that never loses a project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/azurite.h"
#include "support/storage_relay.h"
#include "support/operator_run.h"

namespace admin_e2e {
namespace {

// The zone commands on the real snapshot layer (the storage emulator): what a
// flush or a reset removed stays removed in a new replica, and rollback moves
// between the two newest versions of a zone.
TEST(AdminE2E, ZoneCommandsPublishWhatTheyLeaveAndRollBack) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "larkspur");
  h.ingest("specs");
  h.ingest("bugs");

  // A replica started in an empty home restores what the snapshots hold.
  int replicas = 0;
  const auto replica = [&] {
    const stdfs::path home = h.root() / ("replica-" + std::to_string(++replicas));
    tovik::util::process::RunOptions options;
    options.cwd = h.work();
    options.timeout = std::chrono::minutes(5);
    options.env = {{"TOVIK_HOME", home.string()}};
    const auto boot = tovik::testing::operator_run({kBoot.string(), "true"}, options);
    EXPECT_EQ(boot.status, 0) << boot.err;
    return home / "data";
  };
  const auto rows_in = [](const stdfs::path& store, const std::string& collection) {
    return tovik::stores::LanceStore(store, collection, tovik::stores::open_only).count_rows();
  };
  const auto replica_rows = [&](const std::string& collection) { return rows_in(replica(), collection); };
  ASSERT_TRUE(stdfs::exists(h.store() / "graph" / "001" / "graph.db"));

  // The flushed zones stay gone in a new replica, the graph too.
  CliRun r = h.admin({"flush", "larkspur", "--axis", "bugs", "--with-graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushed zone(s) for larkspur/dev: bugs, graph\n");
  stdfs::path restored = replica();
  EXPECT_EQ(rows_in(restored, "001_dev_bug_memory"), 0);
  EXPECT_EQ(rows_in(restored, "001_dev_specs"), 7);
  EXPECT_TRUE(stdfs::is_directory(restored / "graph" / "001"));
  EXPECT_FALSE(stdfs::exists(restored / "graph" / "001" / "graph.db"));

  // The emptied zone's previous version is the one before the flush.
  r = h.admin({"rollback", "larkspur", "--zone", "bugs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Rolled back zone 'bugs' to its previous version.\n");
  EXPECT_EQ(h.rows("001_dev_bug_memory"), 3);

  // Two rollbacks of a zone return it to where it started.
  tovik::util::fs::atomic_write(h.sample() / "specs" / "notes" / "returns.md",
                                "---\nid: NOTE-RETURNS\ntitle: Returns\n---\nReturns are refunded within 14 days.\n");
  h.ingest("specs");
  ASSERT_EQ(h.rows("001_dev_specs"), 8);
  ASSERT_EQ(h.admin({"rollback", "larkspur", "--zone", "specs"}).status, 0);
  EXPECT_EQ(h.rows("001_dev_specs"), 7);
  r = h.admin({"rollback", "larkspur", "--zone", "specs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.rows("001_dev_specs"), 8);
  EXPECT_EQ(replica_rows("001_dev_specs"), 8);

  ASSERT_TRUE(stdfs::exists(h.store() / "graph" / "001" / "graph.db"));  // the specs ingest built it again
  r = h.admin({"reset", "larkspur", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset project 'larkspur': cleared specs, bugs, devops, graph.\n");
  restored = replica();
  EXPECT_EQ(rows_in(restored, "001_dev_specs"), 0);
  EXPECT_EQ(rows_in(restored, "001_dev_bug_memory"), 0);
  EXPECT_FALSE(stdfs::exists(restored / "graph" / "001" / "graph.db"));

  // One fixed prefix belongs to the configured project: another is refused before anything is cleared.
  h.ingest("specs", "heron");
  ScopedVar fixed("TOVIK_SNAPSHOT_PREFIX", "team/larkspur");
  r = h.admin({"flush", "heron", "--axis", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot address project 'heron' (env 'dev'); nothing was cleared.\n"));
  EXPECT_EQ(h.rows("002_dev_specs"), 8);
  r = h.admin({"rollback", "heron", "--zone", "specs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("rollback failed: snapshots of this installation are kept under one "));
}

// The registry zone lists every project: a rollback to a version without a
// project registered since is refused, and an id under which data still lies
// is never given to a new project.
TEST(AdminE2E, TheRegistryNeverLosesAProjectOrHandsOutItsId) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "alpha");
  h.ingest("specs", "alpha");
  const stdfs::path beta_specs = h.root() / "beta-specs";
  stdfs::create_directories(beta_specs);
  tovik::util::fs::atomic_write(beta_specs / "billing.md",
                                "---\nid: BETA-1\ntitle: Billing\n---\nInvoices are sent on the first day.\n");
  ASSERT_EQ(h.run_program(kIngest, {"specs", "--path", beta_specs.string(), "--project", "beta"}).status, 0);
  ASSERT_EQ(h.rows("002_dev_specs"), 1);
  // The alpha prefix's registry snapshots: {alpha} before, {alpha, beta} now.
  h.ingest("specs", "alpha");
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");

  CliRun r = h.admin({"rollback", "alpha", "--zone", "meta"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("rollback failed: the previous version of zone 'meta' lacks what this store's "
                               "registry holds: project 'beta' (id 002)"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);

  // A registry that lost beta some other way (an older copy put back by hand).
  auto older = read_json(h.store() / "projects.json");
  older["projects"].erase("beta");
  tovik::util::fs::atomic_write(h.store() / "projects.json", older.dump(2));
  const CliRun gamma = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "gamma"});
  ASSERT_EQ(gamma.status, 0) << gamma.err;
  EXPECT_EQ(read_json(h.store() / "projects.json")["projects"]["gamma"]["id"], "003");
  EXPECT_EQ(h.rows("002_dev_specs"), 1);
}

// The registry lists every environment too: each is backed up and restored
// under its own prefix, so a rollback to a version without one registered
// since is refused as well, naming it, and changes nothing.
TEST(AdminE2E, ARegistryRollbackNeverDropsAnEnvironment) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "alpha");
  h.ingest("specs", "alpha");
  // The alpha/dev prefix's registry snapshots: alpha in dev before, in dev and prd now.
  const std::string specs = (h.sample() / "specs").string();
  const CliRun prd = h.run_program(kIngest, {"specs", "--path", specs, "--project", "alpha", "--env", "prd"});
  ASSERT_EQ(prd.status, 0) << prd.err;
  const std::string registry = tovik::util::fs::read_file(h.store() / "projects.json");
  ASSERT_EQ(read_json(h.store() / "projects.json")["projects"]["alpha"]["environments"],
            nlohmann::json::array({"dev", "prd"}));

  const CliRun r = h.admin({"rollback", "alpha", "--zone", "meta"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("rollback failed: the previous version of zone 'meta' lacks what this store's "
                               "registry holds: environment 'prd' of project 'alpha'; nothing was changed\n"));
  EXPECT_EQ(tovik::util::fs::read_file(h.store() / "projects.json"), registry);
}

// `args` run in the home `home`, configured for `project`.
tovik::util::process::RunResult run_in(const AdminHome& h, const stdfs::path& home, const std::string& project,
                                       const std::vector<std::string>& args) {
  tovik::util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.env = {{"TOVIK_HOME", home.string()}, {"TOVIK_PERSIST_DIR", std::nullopt}, {"TOVIK_PROJECT", project}};
  return tovik::testing::operator_run(args, options);
}

// A start of the home `home` (tovik-boot, restoring its snapshots), configured
// for `project`; its store.
stdfs::path boot(const AdminHome& h, const stdfs::path& home, const std::string& project) {
  const auto run = run_in(h, home, project, {kBoot.string(), "true"});
  EXPECT_EQ(run.status, 0) << run.err;
  return home / "data";
}

// A folder of one spec under the tests' root, for a project made again.
std::string one_spec(const AdminHome& h) {
  const stdfs::path folder = h.root() / "one-spec";
  stdfs::create_directories(folder);
  tovik::util::fs::write_file(folder / "ADR-1.md", "# ADR-1 Start again\n\nOnly this.\n");
  return folder.string();
}

// Each registered project with its environments, as the store's registry lists them.
std::map<std::string, std::vector<std::string>> registered(const stdfs::path& store) {
  std::map<std::string, std::vector<std::string>> projects;
  const nlohmann::json registry = read_json(store / "projects.json");
  for (const auto& [slug, record] : registry["projects"].items()) {
    projects[slug] = record["environments"].get<std::vector<std::string>>();
  }
  return projects;
}

// The rows of a collection; none when it has no table.
std::int64_t rows_in(const stdfs::path& store, const std::string& collection) {
  try {
    return tovik::stores::LanceStore(store, collection, tovik::stores::open_only).count_rows();
  } catch (const std::exception&) {
    return 0;
  }
}

// A project dropped or renamed with snapshots on stays so at the next start of
// the same home and on every new replica, and a project made again under a
// dropped name starts empty there, its backups included.
TEST(AdminE2E, ADropOrARenameReachesEveryReplica) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "larkspur");
  h.ingest("specs");          // larkspur, id 001
  h.ingest("bugs", "wren");   // id 002
  h.ingest("specs", "finch");  // id 003
  const std::int64_t finch_specs = h.rows("003_dev_specs");
  ASSERT_GT(finch_specs, 0);

  CliRun r = h.admin({"drop-project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = h.admin({"rename-project", "finch", "heron"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::map<std::string, std::vector<std::string>> now = {{"heron", {"dev"}}, {"larkspur", {"dev"}}};
  for (const stdfs::path& home : {h.home(), h.root() / "replica-1"}) {
    const stdfs::path store = boot(h, home, "larkspur");
    EXPECT_EQ(registered(store), now) << home;
    EXPECT_EQ(rows_in(store, "002_dev_bug_memory"), 0) << home;
    EXPECT_EQ(rows_in(store, "003_dev_specs"), finch_specs) << home;
  }

  // Made again on a replica, wren starts empty: its backups go out, and a
  // later replica finds only what it holds now.
  const auto again = run_in(h, h.root() / "replica-1", "larkspur",
                            {kIngest.string(), "specs", "--path", one_spec(h), "--project", "wren"});
  ASSERT_EQ(again.status, 0) << again.err;
  const stdfs::path later = boot(h, h.root() / "replica-2", "larkspur");
  EXPECT_EQ(registered(later).at("wren"), std::vector<std::string>{"dev"});
  EXPECT_EQ(rows_in(later, "002_dev_specs"), 1);
  EXPECT_EQ(rows_in(later, "002_dev_bug_memory"), 0);
  EXPECT_EQ(rows_in(later, "003_dev_specs"), finch_specs);
}

// A replica started for a dropped project leaves the project's place alone,
// not held: made again there, the project's first run publishes, and a later
// replica serves what it holds now.
TEST(AdminE2E, AProjectMadeAgainOnAReplicaStartedForItPublishesAtOnce) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "larkspur");
  h.ingest("specs");
  h.ingest("bugs", "wren");
  CliRun r = h.admin({"drop-project", "wren"});
  ASSERT_EQ(r.status, 0) << r.err;

  const stdfs::path replica = h.root() / "wren-replica";
  const auto started = run_in(h, replica, "wren", {kBoot.string(), "true"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.err, HasSubstr("snapshots of project wren (env dev) under tovik-snapshots/wren/dev/zones/ were "
                                     "not restored: their registry no longer lists them"));
  EXPECT_THAT(started.err, Not(HasSubstr("are kept")));

  const auto again =
      run_in(h, replica, "wren", {kIngest.string(), "specs", "--path", one_spec(h), "--project", "wren"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("snapshot: backed up zone specs"));

  const stdfs::path later = boot(h, h.root() / "later", "larkspur");
  EXPECT_EQ(registered(later).at("wren"), std::vector<std::string>{"dev"});
  EXPECT_EQ(rows_in(later, "002_dev_specs"), 1);
  EXPECT_EQ(rows_in(later, "002_dev_bug_memory"), 0);
}

// A reindex publishes what it rebuilt with the registry, and an administration
// write whose backup fails is a failed command that says so.
TEST(AdminE2E, AReindexReachesEveryReplicaAndAFailedBackupFailsTheCommand) {
  if (!tovik::testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  tovik::testing::Azurite azurite;
  AdminHome h;
  const SnapshotsOn snapshots(azurite.connection_string(), "larkspur");
  h.ingest("specs");
  {
    // Written here with snapshots off: what the replicas get of prd is what the reindex publishes.
    const ScopedVar off("TOVIK_SNAPSHOT_ENABLED", std::nullopt);
    const CliRun prd = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project",
                                               "larkspur", "--env", "prd"});
    ASSERT_EQ(prd.status, 0) << prd.err;
  }
  CliRun r = h.admin({"reindex", "--project", "larkspur", "--env", "prd", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::int64_t prd_specs = h.rows("001_prd_specs");
  ASSERT_GT(prd_specs, 0);
  for (const stdfs::path& home : {h.home(), h.root() / "replica"}) {
    const stdfs::path store = boot(h, home, "larkspur");
    EXPECT_EQ(registered(store).at("larkspur"), (std::vector<std::string>{"dev", "prd"})) << home;
    EXPECT_EQ(rows_in(store, "001_prd_specs"), prd_specs) << home;
  }

  h.ingest("bugs", "wren");
  // Blob storage takes the projects' leases but no write of a zone, nor its lease.
  tovik::testing::StorageRelay relay(azurite);
  relay.set_rule([](const tovik::testing::StorageRelay::Request& request) {
    const bool zone_write = request.method == "PUT" && request.target.find("/zones/") != std::string::npos;
    return zone_write ? tovik::testing::StorageRelay::Action::Refuse : tovik::testing::StorageRelay::Action::Relay;
  });
  ScopedVar refusing("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  const struct {
    std::vector<std::string> command;
    const char* says;
  } failures[] = {
      {{"reindex", "--project", "larkspur", "--force"},
       "the reindex of larkspur/dev was stored only locally: its snapshot backup failed (see above), so a new "
       "replica would bring back the vectors it replaced;"},
      {{"rename-project", "wren", "heron"}, "the snapshots of 'wren' could not be copied to its new name ("},
      {{"drop-project", "wren"}, "  - snapshots of wren/dev: their backup failed (see above)\n"},
  };
  for (const auto& f : failures) {
    r = h.admin(f.command);
    EXPECT_EQ(r.status, 1) << f.command.front() << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(f.says)) << f.command.front();
  }
  // wren kept its name, and stays registered until its drop is run again.
  EXPECT_EQ(registered(h.store()).at("wren"), std::vector<std::string>{"dev"});
}

}  // namespace
}  // namespace admin_e2e
