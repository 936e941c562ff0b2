// Rollbacks against the storage emulator: swapping the two versions, and the
// refusals that change nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using util::log::LogCapture;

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
  // The manifest swaps the two versions where they lie: neither blob is overwritten.
  EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), previous);
  EXPECT_EQ(home.manifest("specs")["current"], manifest["previous"]);
  EXPECT_EQ(home.manifest("specs")["previous"], manifest["current"]);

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

TEST(SnapshotEmulator, UnchangedZonesKeepTheirHistoryAndAnEmptyPreviousIsNoRollback) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"kept one", "kept two"});
  home.put_rows("001_prd_bug_memory", {"bug one"});
  ASSERT_TRUE(backup());
  // The specs zone is emptied and backed up, as flush_axis does.
  stores::LanceStore(home.persist(), "001_prd_specs", stores::open_only).clear_zone();
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto flushed_manifest = home.manifest("specs");
  // Later runs change other zones only: specs keeps its versions.
  for (const char* bug : {"bug two", "bug three"}) {
    home.put_rows("001_prd_bug_memory", {"bug one", bug});
    LogCapture log(util::log::Level::Info);
    ASSERT_TRUE(backup());
    EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs unchanged since its snapshot")));
    EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: backed up zone bugs")));
  }
  EXPECT_EQ(home.manifest("specs"), flushed_manifest);
  EXPECT_TRUE(rollback("specs"));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("kept one", "kept two"));
  // Now the previous version is the empty one: rolling back to it would only empty the zone.
  EXPECT_THAT([] { rollback("specs"); }, ::testing::ThrowsMessage<SnapshotError>(HasSubstr("holds no rows")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("kept one", "kept two"));
}

// A rollback killed after its switch leaves its mark noted as switched; two
// publishes of another replica over the version it rolled back to, then a
// start of this home, come between. The start restores what was published,
// and the rollback run again rolls nothing back and says so; only a rollback
// after it rolls the zone back.
TEST(SnapshotEmulator, ARollbackRunAgainAfterPublishesOverItAndAStartRollsNothingBack) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"one"});
  ASSERT_TRUE(backup({.zones = {"meta", "specs"}}));
  home.put_rows("001_prd_specs", {"one", "two"});
  ASSERT_TRUE(backup({.zones = {"specs"}}));
  const auto before = home.manifest("specs");
  ASSERT_TRUE(rollback("specs"));
  // What the run leaves when it is killed after its switch, before its last step.
  RollbackMarks(home.persist())
      .mark("tovik-snapshots/acme/prd/zones/", "specs",
            {before["current"]["sha"].get<std::string>(), before["previous"]["sha"].get<std::string>(), true});
  {
    auto replica = home.replica();
    ASSERT_TRUE(restore());
    const auto other = config::load_settings().persist_dir;
    for (const char* text : {"three", "four"}) {
      StoreHome::put_rows_into(other, "001_prd_specs", {"one", text});
      ASSERT_TRUE(backup({.zones = {"specs"}}));
    }
  }
  const auto published = home.manifest("specs");

  ASSERT_TRUE(restore({.zones = {"specs"}}));
  EXPECT_THAT(home.texts("001_prd_specs"), UnorderedElementsAre("one", "four"));
  LogCapture log(util::log::Level::Info);
  const RollbackOutcome again = rollback_in("specs", {}, {});
  EXPECT_THAT(again.already, HasSubstr("the zone was published since over that version"));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs was rolled back already")));
  EXPECT_THAT(home.texts("001_prd_specs"), UnorderedElementsAre("one", "four"));
  EXPECT_EQ(home.manifest("specs"), published);
  EXPECT_FALSE(RollbackMarks(home.persist()).get("tovik-snapshots/acme/prd/zones/", "specs"));

  EXPECT_TRUE(rollback_in("specs", {}, {}).already.empty());
  EXPECT_THAT(home.texts("001_prd_specs"), UnorderedElementsAre("one", "three"));
}

}  // namespace
}  // namespace tovik::snapshot
