// Snapshots under faults: a stopped service, a database written during the
// backup, a publish or rollback stopped at any of its blob calls, and what a
// failed publish leaves owed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "support/storage_relay.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/sqlite.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::LogCapture;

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
  // The registry goes first, and nothing of its pair goes out without it.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: backup of zone meta failed:")));
  EXPECT_THAT(log.messages(),
              Contains(HasSubstr("snapshot: zone specs not backed up: the registry was not published")));
  // Its backup left the zone owed: this home keeps it, a new replica fails loudly.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs not restored from ")));
  {
    const auto replica = home.replica();
    EXPECT_FALSE(restore());
  }
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restore of zone specs failed:")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("precious"));
  EXPECT_THROW(rollback("specs"), azure::AzureError);
}

TEST(SnapshotEmulator, ADatabaseBeingWrittenRestoresAsOneCommittedState) {
  SKIP_WITHOUT_AZURITE();
  for (const char* mode : {"zone", "whole"}) {
    EmulatorHome home;
    home.env.set("TOVIK_SNAPSHOT_MODE", mode);
    home.env.set("TOVIK_SNAPSHOT_PREFIX", std::string("live-") + mode);
    home.register_project();
    const stdfs::path db = home.persist() / "graph" / "001" / "graph.db";
    stdfs::create_directories(db.parent_path());
    {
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
      ~Joined() {
        stop = true;
        thread.join();
      }
    };
    Joined writer{stop, std::thread([&] {
      util::sqlite::Connection connection(db.string(), {.busy_timeout_ms = 60000, .wal = true});
      connection.exec("PRAGMA wal_autocheckpoint=4");
      while (!stop) {
        connection.exec(
            "BEGIN IMMEDIATE;"
            "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 40)"
            "  INSERT INTO t SELECT x, hex(randomblob(200)) FROM s;"
            "UPDATE total SET n = n + 40; COMMIT");
        ++commits;
      }
    })};
    long last_count = 0;
    for (int round = 1; round <= 4; ++round) {
      while (commits < round * 10) std::this_thread::yield();
      ASSERT_TRUE(std::string(mode) == "whole" ? backup() : backup({.zones = {"meta", "graph"}})) << mode;
      auto replica = home.replica();
      replica->set("TOVIK_SNAPSHOT_PREFIX", std::string("live-") + mode);
      ASSERT_TRUE(restore()) << mode;
      const stdfs::path copy = config::load_settings().persist_dir / "graph" / "001" / "graph.db";
      util::sqlite::Connection restored(copy.string(), {.access = util::sqlite::Access::ReadOnly});
      auto check = restored.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check.step());
      EXPECT_EQ(check.text(0), "ok") << mode << " round " << round;
      auto counts = restored.prepare("SELECT (SELECT count(*) FROM t), (SELECT n FROM total)");
      ASSERT_TRUE(counts.step());
      EXPECT_EQ(counts.int64(0), counts.int64(1)) << mode << " round " << round;
      EXPECT_GE(counts.int64(1), last_count) << mode << " round " << round;
      last_count = counts.int64(1);
    }
    EXPECT_GT(last_count, 0) << mode;
  }
}

TEST(SnapshotEmulator, APublishStoppedAtAnyStepRestoresTheLastOrTheNewSnapshot) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  testing::StorageRelay relay(home.azurite);
  home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  home.register_project();
  using Action = testing::StorageRelay::Action;
  for (const char* step : {"previous", "current", "manifest"}) {
    const std::string prefix = std::string("stopped-") + step;
    home.env.set("TOVIK_SNAPSHOT_PREFIX", prefix);
    const auto version = [&](const std::string& text) { home.put_rows("001_prd_specs", {text}); };
    version("v1");
    ASSERT_TRUE(backup({.zones = {"specs"}}));
    version("v2");
    ASSERT_TRUE(backup({.zones = {"specs"}}));
    version("v3");
    // The publisher dies right after writing `step`: the service carries out that write, and
    // its answer never arrives.
    const std::string written = "/" + prefix + "/zones/specs/" + step + ".";
    relay.set_rule([written](const testing::StorageRelay::Request& request) {
      const bool write = request.method == "PUT" && request.target.find(written) != std::string::npos &&
                         !request.is_lease_call();
      return write ? Action::LoseAnswer : Action::Relay;
    });
    EXPECT_FALSE(backup({.zones = {"specs"}}));
    relay.set_rule({});
    // A new replica restores what blob storage holds (this home keeps v3 while it is owed).
    std::vector<std::string> restored;
    {
      const auto replica = home.replica();
      replica->set("TOVIK_SNAPSHOT_PREFIX", prefix);
      project_id(config::load_settings(), /*auto_register=*/true);
      EXPECT_TRUE(restore({.zones = {"specs"}})) << step;
      restored = StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs");
    }
    EXPECT_THAT(restored, ::testing::AnyOf(ElementsAre("v2"), ElementsAre("v3"))) << step;
    // A rollback either finds the version before, or refuses and changes nothing.
    try {
      rollback("specs");
      EXPECT_THAT(home.texts("001_prd_specs"), ::testing::AnyOf(ElementsAre("v1"), ElementsAre("v2"))) << step;
    } catch (const SnapshotError& e) {
      EXPECT_THAT(e.what(), HasSubstr("does not match its manifest")) << step;
      EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("v3")) << step;
    }
    // The next backup publishes over whatever the stop left.
    version("v4");
    ASSERT_TRUE(backup({.zones = {"specs"}})) << step;
    version("local only");
    ASSERT_TRUE(restore({.zones = {"specs"}})) << step;
    EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("v4")) << step;
    EXPECT_TRUE(rollback("specs")) << step;
    EXPECT_THAT(home.texts("001_prd_specs"), ::testing::AnyOf(ElementsAre("v2"), ElementsAre("v3"))) << step;
  }
}

// A zone whose publish failed is owed: this home's next restore keeps it (it
// is newer here), the next backup of any zone publishes it, and a new replica
// then restores it. A record of what is owed that cannot be read is reported
// and kept aside.
TEST(SnapshotEmulator, AZoneWhosePublishFailedIsOwedUntilABackupPublishesIt) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  ASSERT_TRUE(backup());
  home.put_rows("001_prd_specs", {"first", "second"});
  {
    const util::env::ScopedVar cut("TOVIK_SNAPSHOT_CONNECTION_STRING", home.unreachable());
    EXPECT_FALSE(backup({.zones = {"specs"}}));
  }
  LogCapture log(util::log::Level::Info);
  restore();
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("first", "second"));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs not restored from tovik-snapshots/acme/prd/zones/: "
                                                 "a publish of it from this home failed or was stopped")));

  EXPECT_TRUE(backup({.zones = {"bugs"}}));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: publishing zone specs of acme/prd, which this home owes "
                                                 "tovik-snapshots/acme/prd/zones/")));
  const stdfs::path owed = home.persist() / ".snapshot-owed.json";
  EXPECT_FALSE(stdfs::exists(owed));
  {
    const auto replica = home.replica();
    EXPECT_TRUE(restore());
    EXPECT_THAT(StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs"),
                ElementsAre("first", "second"));
  }

  const std::string unreadable = R"({"owed": [)";
  util::fs::write_file(owed, unreadable);
  EXPECT_TRUE(backup({.zones = {"specs"}}));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: " + owed.string() + " cannot be read (")));
  std::vector<std::string> aside;
  for (const auto& entry : stdfs::directory_iterator(home.persist())) {
    if (entry.path().filename().string().starts_with(".snapshot-owed.json.unreadable-")) {
      aside.push_back(util::fs::read_file(entry.path()));
    }
  }
  EXPECT_THAT(aside, ElementsAre(unreadable));
}

// A rollback stopped at any of its blob calls leaves every version its
// manifest names in some blob: this home restarting keeps the rows the
// rollback put back, a new replica restores the version before or the one
// rolled back to, the rollback run again (after a restart too) ends with the
// older version live everywhere (never undoing one whose manifest landed), and
// a second rollback undoes it.
TEST(SnapshotEmulator, ARollbackStoppedAtAnyBlobCallLosesNoVersion) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  testing::StorageRelay relay(home.azurite);
  home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  home.register_project();
  const std::vector<std::string> older{"kept one", "kept two"};
  const std::vector<std::string> newer{"newer"};
  const auto version = [&](const std::vector<std::string>& texts) {
    stores::LanceStore(home.persist(), "001_prd_specs", 3).clear_zone();
    home.put_rows("001_prd_specs", texts);
  };
  const auto two_versions = [&](const std::string& prefix) {
    home.env.set("TOVIK_SNAPSHOT_PREFIX", prefix);
    version(older);
    ASSERT_TRUE(backup());
    version(newer);
    ASSERT_TRUE(backup({.zones = {"specs"}}));
  };
  const auto replica_texts = [&](const std::string& prefix) {
    auto replica = home.replica();
    replica->set("TOVIK_SNAPSHOT_PREFIX", prefix);
    EXPECT_TRUE(restore());
    return StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs");
  };
  using Action = testing::StorageRelay::Action;
  using Request = testing::StorageRelay::Request;

  // The rollback's blob calls; its lease's calls are let through in every case, so each case
  // ends with the zone's lease released.
  two_versions("counted");
  int calls = 0;
  relay.set_rule([&calls](const Request& request) {
    if (!request.is_lease_call()) ++calls;
    return Action::Relay;
  });
  ASSERT_TRUE(rollback("specs"));
  relay.set_rule({});
  ASSERT_GE(calls, 4);

  struct Case {
    int stop;          // the first request that fails
    Action action;     // how it fails: refused (as every later one), or carried out with its answer lost
    bool restart;      // this home restarts (restores) before anything else
  };
  std::vector<Case> cases;
  for (int stop = 1; stop <= calls; ++stop) cases.push_back({stop, Action::Refuse, true});
  cases.push_back({calls, Action::LoseAnswer, true});
  cases.push_back({calls, Action::LoseAnswer, false});
  std::string prefix;
  for (const Case& c : cases) {
    prefix = "stop-" + std::to_string(c.stop) + (c.action == Action::Refuse ? "" : "-lost") +
             (c.restart ? "" : "-running");
    two_versions(prefix);
    relay.set_rule([c, seen = 0](const Request& request) mutable {
      if (request.is_lease_call()) return Action::Relay;
      const int number = ++seen;
      if (c.action == Action::Refuse) return number >= c.stop ? Action::Refuse : Action::Relay;
      return number == c.stop ? c.action : Action::Relay;
    });
    EXPECT_ANY_THROW(rollback("specs")) << prefix;
    relay.set_rule({});
    const auto here = home.texts("001_prd_specs");
    EXPECT_THAT(here, ::testing::AnyOf(::testing::Eq(older), ::testing::Eq(newer))) << prefix;
    const auto there = replica_texts(prefix);
    EXPECT_THAT(there, ::testing::AnyOf(::testing::Eq(older), ::testing::Eq(newer))) << prefix;
    if (c.restart) {
      restore({.zones = {"specs"}});
      EXPECT_EQ(home.texts("001_prd_specs"), here) << prefix;
    }
    // Run again, also after a restart that restored the version it switched to.
    EXPECT_TRUE(rollback("specs")) << prefix;
    EXPECT_EQ(home.texts("001_prd_specs"), older) << prefix;
    EXPECT_EQ(replica_texts(prefix), older) << prefix;
    EXPECT_TRUE(rollback("specs")) << prefix;
    EXPECT_EQ(home.texts("001_prd_specs"), newer) << prefix;
    EXPECT_EQ(replica_texts(prefix), newer) << prefix;
  }

  // After rollbacks, a backup of the unchanged zone keeps both versions where they are.
  const auto manifest = home.blob(prefix + "/zones/specs/manifest.json");
  LogCapture log(util::log::Level::Info);
  ASSERT_TRUE(backup());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs unchanged since its snapshot")));
  EXPECT_EQ(home.blob(prefix + "/zones/specs/manifest.json"), manifest);
  EXPECT_TRUE(rollback("specs"));
  EXPECT_EQ(home.texts("001_prd_specs"), older);
}

}  // namespace
}  // namespace tovik::snapshot
