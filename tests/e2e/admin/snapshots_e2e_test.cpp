// tovik-admin's zone commands on the real snapshot layer (the storage
// emulator): what they publish, what a new replica restores, and the
// registry zone's rollback that never loses a project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"
#include "support/azurite.h"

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
    const auto boot = tovik::util::process::run({kBoot.string(), "true"}, options);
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

}  // namespace
}  // namespace admin_e2e
