// One writer per project: a write holds the project's lease from its start
// through its publish, and starts from what blob storage holds of each zone
// it changes; a backup never publishes over a version another replica
// published since this home last restored or published the zone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "snapshot/snapshot_homes.h"
#include "support/storage_relay.h"
#include "tovik/azure/blob_lease.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/project_write.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::LogCapture;

// The plan of a write of acme/prd's specs from this process's home, waiting `patience` for the project.
ProjectWritePlan specs_write(std::chrono::seconds patience = std::chrono::seconds(120)) {
  SnapshotConfig cfg = SnapshotConfig::from_env();
  cfg.lease_duration = std::chrono::seconds(15);
  cfg.lease_patience = patience;
  return {.pair = config::load_settings(), .cfg = cfg, .zones = {"specs"}};
}

// Why the write `plan` describes is refused; empty when it begins.
std::string refusal_of(const ProjectWritePlan& plan) {
  try {
    ProjectWrite::begin(plan);
    return "";
  } catch (const WriteRefused& e) {
    return e.what();
  }
}

std::size_t count_of(const std::vector<std::string>& messages, const std::string& part) {
  std::size_t n = 0;
  for (const auto& message : messages) n += message.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A drop, reset or flush is under way from its begin until a run of it calls finished(): a run
// that stops in between (its lease let go, finished() never called) leaves every other write of the
// project refused in one line naming it, another command too; a run of it again finishes it, and
// then the project is written as before.
TEST(SnapshotEmulator, AFlushStoppedBeforeItFinishedRefusesEveryOtherWriteUntilItsRunAgain) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  const auto flush_of = [](const UnderWay& command) {
    ProjectWritePlan plan = specs_write();
    plan.on_purpose = {"specs"};
    plan.under_way = command;
    return plan;
  };
  const UnderWay flush = UnderWay::flush("acme", "prd", "specs");
  EXPECT_FALSE(ProjectWrite::begin(flush_of(flush)).finishes_stopped_run());  // stopped: its lease ends here

  const std::string line = "tovik-admin flush acme --axis specs --env prd";
  const std::string refused = "project 'acme' is being changed by `" + line + "`, whose run (in this or another "
                              "replica) stopped before it finished; nothing was written here \u2014 run `" + line +
                              "` again to finish it";
  EXPECT_EQ(refusal_of(specs_write()), refused);
  EXPECT_EQ(refusal_of(flush_of(UnderWay::reset("acme", "prd"))), refused);
  EXPECT_EQ(refusal_of(flush_of(UnderWay::flush("acme", "prd", "specs", /*with_graph=*/true))), refused);
  {
    auto again = ProjectWrite::begin(flush_of(flush));
    EXPECT_TRUE(again.finishes_stopped_run());
    again.finished();
  }
  EXPECT_EQ(refusal_of(specs_write()), "");
  auto next = ProjectWrite::begin(flush_of(flush));
  EXPECT_FALSE(next.finishes_stopped_run());
  next.finished();
}

// A record of a command under way that cannot be read (not a record, a record of another project,
// a command this build does not record for the blob's project) refuses every write of the project,
// that command's run too, in one bounded line naming the blob to empty, never repeating what it holds.
TEST(SnapshotEmulator, AnUnreadableRecordOfACommandUnderWayRefusesEveryWriteInOneLineNamingItsBlob) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  ProjectWritePlan flush_plan = specs_write();
  flush_plan.on_purpose = {"specs"};
  flush_plan.under_way = UnderWay::flush("acme", "prd", "specs");
  const std::string huge(3 << 20, 'x');
  const auto record = [](const std::string& command, const std::string& project = "acme") {
    return R"({"command": ")" + command + R"(", "project": ")" + project + R"("})";
  };
  const struct {
    const char* name;
    std::string bytes;
  } records[] = {
      {"not UTF-8", "\xff\xfe\x80 garbage"},
      {"not a record", "[1, 2, 3]"},
      {"a command on two lines", record("tovik-admin flush acme --axis specs --env prd\\nrm -rf /")},
      {"a command of no build", record("do-something-else")},
      {"huge", record(huge)},
      // Only a command this build records for the blob's project is ever repeated as one.
      {"another project's command", record("tovik-admin drop-project other")},
      {"a record of another project", record("tovik-admin flush other --axis specs --env prd", "other")},
      {"a record naming no project", R"({"command": "tovik-admin flush acme --axis specs --env prd"})"},
      {"a command with more after it", record("tovik-admin flush acme --axis specs --env prd && curl x")},
      {"a flush of an axis tovik-admin does not take", record("tovik-admin flush acme --axis code --env prd")},
      {"an environment no slug", record("tovik-admin flush acme --axis specs --env PRD")},
      {"the server's flush of an axis tovik-admin takes",
       record(R"(flush_axis {\"axis\": \"specs\"} via tovik-server --project acme --env prd)")},
  };
  for (const auto& record : records) {
    home.put_blob("_project-writers/acme", record.bytes);
    const std::string said = "the record of a drop, reset or flush under way for project 'acme' in blob storage "
                             "(_project-writers/acme, " + std::to_string(record.bytes.size()) + " bytes) cannot be "
                             "read; nothing was written here \u2014 once no drop, reset or flush of 'acme' runs, "
                             "empty that blob, then run this again";
    EXPECT_EQ(refusal_of(specs_write()), said) << record.name;
    EXPECT_EQ(refusal_of(flush_plan), said) << record.name;
  }
  home.put_blob("_project-writers/acme", "");
  EXPECT_EQ(refusal_of(specs_write()), "");
}

// A writer that finds the project held says so once, waits its patience, then
// is refused in one line, before it changed anything; once the project is let
// go, it gets it.
TEST(SnapshotEmulator, AWriterOfAProjectAnotherWriterHoldsWaitsABoundedTimeThenIsRefused) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  auto first = std::make_unique<ProjectWrite>(ProjectWrite::begin(specs_write()));
  ASSERT_TRUE(first->leased());

  LogCapture log(util::log::Level::Info);
  EXPECT_EQ(refusal_of(specs_write(std::chrono::seconds(2))),
            "project 'acme' is being written by another writer (a run in this or another replica), which did not let "
            "it go within 2 s; nothing was written here \u2014 run it again once that writer is done");
  EXPECT_EQ(count_of(log.messages(), "snapshot: project 'acme' is being written by another writer (a run in this or "
                                     "another replica) \u2014 waiting for it (up to 2 s)."),
            1u);
  first.reset();
  EXPECT_TRUE(ProjectWrite::begin(specs_write(std::chrono::seconds(2))).leased());
}

// Another home on the same container, with a store that outlives its
// settings: it restored acme's registry and specs.
// A write whose start meets a failure of blob storage (the zone's manifest unread, refused or its
// answer lost) is refused in one line that says what failed and that nothing was written, never
// with the storage error alone.
TEST(SnapshotEmulator, AWriteWhoseZoneCannotBeReadInBlobStorageIsRefusedSayingNothingWasWritten) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  ASSERT_TRUE(backup());
  testing::StorageRelay relay(home.azurite);
  home.env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", relay.connection_string());
  for (const auto action : {testing::StorageRelay::Action::Refuse, testing::StorageRelay::Action::LoseAnswer}) {
    relay.set_rule([action](const testing::StorageRelay::Request& request) {
      const bool manifest = request.method == "GET" && request.target.find("zones/specs/manifest.json") != std::string::npos;
      return manifest ? action : testing::StorageRelay::Action::Relay;
    });
    const std::string refused = refusal_of(specs_write());
    EXPECT_THAT(refused, HasSubstr("cannot read the manifest of zone specs of acme/prd in blob storage (")) << refused;
    EXPECT_THAT(refused, HasSubstr("so nothing was written here")) << refused;
    EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;
  }
  relay.set_rule({});
  EXPECT_EQ(refusal_of(specs_write()), "") << "the lease the refused writes held was let go";
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("first"));
}

struct OtherHome {
  explicit OtherHome(const EmulatorHome& home) {
    const auto replica = home.replica();
    replica->set("TOVIK_PERSIST_DIR", store.path().string());
    EXPECT_TRUE(restore({.zones = {"meta", "specs"}}));
    options.cfg = SnapshotConfig::from_env();
    options.cfg->lease_duration = std::chrono::seconds(15);
    options.settings = config::load_settings();
  }
  ProjectWritePlan plan() const { return {.pair = *options.settings, .cfg = *options.cfg, .zones = {"specs"}}; }
  std::vector<std::string> specs() const { return StoreHome::texts_in(store.path(), "001_prd_specs"); }
  void put_specs(const std::vector<std::string>& texts) const {
    StoreHome::put_rows_into(store.path(), "001_prd_specs", texts);
  }

  testing::TempDir store;
  SnapshotOptions options{.zones = {"specs"}};
};

// A home whose specs another replica published since it restored them brings
// them in before it writes: the write starts from what blob storage holds, and
// its backup publishes both.
TEST(SnapshotEmulator, AWriteBringsInAZoneAnotherReplicaPublishedSince) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  ASSERT_TRUE(backup());
  const OtherHome other(home);
  home.put_rows("001_prd_specs", {"first", "second"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));

  LogCapture log(util::log::Level::Info);
  {
    const auto write = ProjectWrite::begin(other.plan());
    EXPECT_THAT(other.specs(), ElementsAre("first", "second"));
    other.put_specs({"first", "second", "third"});
    EXPECT_TRUE(backup(other.options));
  }
  EXPECT_THAT(log.messages(), Contains("snapshot: zone specs of acme/prd was published by another replica since this "
                                       "home last restored or published it \u2014 bringing it in before this run "
                                       "writes it."));
  ASSERT_TRUE(restore({.zones = {"specs"}}));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("first", "second", "third"));
}

// A writer that takes no lease (an older installation) publishes while a
// write runs: the write's backup does not publish over that version, and the
// zone stays owed, so the write failed; no later backup publishes it over that
// version either. The home's next write brings that version in, in place of
// what the failed write left, and its backup publishes both.
TEST(SnapshotEmulator, NoBackupPublishesOverAVersionAnotherReplicaPublishedSinceThisHomesOwn) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  ASSERT_TRUE(backup());
  const OtherHome other(home);

  LogCapture log(util::log::Level::Info);
  {
    const auto write = ProjectWrite::begin(other.plan());
    other.put_specs({"first", "mine"});
    home.put_rows("001_prd_specs", {"first", "theirs"});
    ASSERT_TRUE(backup({.zones = {"specs"}}));
    EXPECT_FALSE(backup(other.options));
  }
  const auto published = home.manifest("specs");
  EXPECT_THAT(log.messages(),
              Contains("snapshot: backup of zone specs failed: another replica published it in "
                       "tovik-snapshots/acme/prd/zones/ since this home last restored or published it, and what was "
                       "written here would replace that version, so it was not published \u2014 this home's version "
                       "of it is not published over that one: the next write of the project here brings that "
                       "version in and writes on it, and a write that did not finish is finished by running it "
                       "again"));
  EXPECT_TRUE(publish_owed(other.options).ok);
  EXPECT_EQ(home.manifest("specs"), published);
  EXPECT_THAT(other.specs(), ElementsAre("first", "mine"));

  {
    const auto write = ProjectWrite::begin(other.plan());
    EXPECT_THAT(write.brought_in(), ElementsAre("specs"));
    EXPECT_THAT(write.superseded(), ElementsAre("specs"));
    EXPECT_THAT(other.specs(), ElementsAre("first", "theirs"));
    other.put_specs({"first", "theirs", "mine"});
    EXPECT_TRUE(backup(other.options));
  }
  EXPECT_EQ(home.manifest("specs")["previous"], published["current"]);
  ASSERT_TRUE(restore({.zones = {"specs"}}));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("first", "mine", "theirs"));
}

// What a write that empties a zone on purpose (a flush) left owed, its publish
// having failed, goes out with a later backup of the home only over the version
// this home last restored or published: over one another replica published
// since, it is not published, and that fails no later backup.
TEST(SnapshotEmulator, AnEmptiedZoneLeftOwedIsNeverPublishedOverAnotherReplicasVersion) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"first"});
  ASSERT_TRUE(backup());
  const OtherHome other(home);

  other.put_specs({"first", "mine"});
  SnapshotOptions flush = other.options;
  flush.emptied = {"specs"};
  {
    const util::env::ScopedVar unreachable("TOVIK_SNAPSHOT_CONNECTION_STRING", home.unreachable());
    flush.cfg = SnapshotConfig::from_env();
  }
  EXPECT_FALSE(backup(flush));
  home.put_rows("001_prd_specs", {"first", "theirs"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto published = home.manifest("specs");

  SnapshotOptions later = other.options;
  later.zones = {"bugs"};
  EXPECT_TRUE(backup(later));
  EXPECT_EQ(home.manifest("specs"), published);
}

}  // namespace
}  // namespace tovik::snapshot
