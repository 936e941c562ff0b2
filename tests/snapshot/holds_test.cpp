// Held zones: a zone whose restore failed is not published over until it is
// restored or overwritten on purpose, and an unreadable holds file stops
// every backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::LogCapture;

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
    EXPECT_FALSE(backup()) << written;
    EXPECT_EQ(home.manifest("specs"), manifest) << written;
    EXPECT_EQ(home.blob("acme/prd/zones/specs/current.jsonl.gz"), current) << written;
  }
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: zone specs not backed up: its snapshots in "
                                                 "tovik-snapshots/acme/prd/zones/ were not restored here")));
  // Overwritten on purpose: published, the remote version kept as previous.
  ASSERT_TRUE(backup({.overwrite_held = true}));
  EXPECT_EQ(home.manifest("specs")["previous"], manifest["current"]);
  EXPECT_EQ(home.blob("acme/prd/zones/specs/previous.jsonl.gz"), current);
  EXPECT_THAT(util::fs::read_file(persist / ".snapshot-holds.json"), ::testing::Not(HasSubstr("specs")));
}

// A home in `mode` ("zone" or "whole") whose specs are published, with the
// blobs that hold them: the specs zone's, or the whole archive's.
struct PublishedSpecs {
  explicit PublishedSpecs(const std::string& mode) {
    home.env.set("TOVIK_SNAPSHOT_MODE", mode);
    home.register_project();
    home.put_rows("001_prd_specs", {"the real specs"});
    EXPECT_TRUE(backup()) << mode;
    SnapshotConfig cfg;
    cfg.prefix = "acme/prd";
    cfg.env = "prd";
    names = mode == "whole" ? whole_names(cfg) : zone_names(cfg, "specs");
    manifest = home.blob(names.manifest);
    current = home.blob(names.current);
  }
  EmulatorHome home;
  BlobNames names;
  std::optional<std::string> manifest;
  std::optional<std::string> current;
};

TEST(SnapshotEmulator, AHeldZoneStaysHeldUntilRestoredOrOverwrittenOnPurpose) {
  SKIP_WITHOUT_AZURITE();
  for (const std::string mode : {"zone", "whole"}) {
    PublishedSpecs published(mode);
    const auto& [home, names, manifest, current] = published;

    // A replica whose restore finds blob storage unreachable; it is reachable again afterwards.
    auto replica = home.replica();
    replica->set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.unreachable());
    EXPECT_FALSE(restore()) << mode;
    replica->set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.azurite.connection_string());
    const stdfs::path persist = config::load_settings().persist_dir;
    EXPECT_TRUE(backup()) << mode << ": nothing was written, nothing is lost";
    // Two runs write to it: each backup fails, and the remote version stays current.
    for (const char* run : {"first run", "second run"}) {
      EXPECT_EQ(project_id(config::load_settings(), /*auto_register=*/true), "001");
      StoreHome::put_rows_into(persist, "001_prd_specs", {run});
      EXPECT_FALSE(backup()) << mode << " " << run;
      EXPECT_EQ(home.blob(names.manifest), manifest) << mode << " " << run;
      EXPECT_EQ(home.blob(names.current), current) << mode << " " << run;
    }
    {
      auto third = home.replica();
      ASSERT_TRUE(restore()) << mode;
      EXPECT_THAT(StoreHome::texts_in(config::load_settings().persist_dir, "001_prd_specs"),
                  ElementsAre("the real specs"))
          << mode;
    }
    // Overwritten on purpose: published, and the remote version becomes previous.
    ASSERT_TRUE(backup({.overwrite_held = true})) << mode;
    EXPECT_EQ(home.blob(names.previous), current) << mode;
    StoreHome::put_rows_into(persist, "001_prd_specs", {"second run", "third run"});
    EXPECT_TRUE(backup()) << mode << ": no longer held";
  }
}

TEST(SnapshotEmulator, AManifestNamingAMissingVersionIsAFailedRestoreAndHeld) {
  SKIP_WITHOUT_AZURITE();
  for (const std::string mode : {"zone", "whole"}) {
    PublishedSpecs published(mode);
    const auto& [home, names, manifest, current] = published;
    home.delete_blob(names.current);

    auto replica = home.replica();
    LogCapture log(util::log::Level::Info);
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
    for (const char* unreadable : {"{\"held\": {\"acme\"", "[]", "{\"held\": []}"}) {
      util::fs::write_file(holds, unreadable);
      home.put_rows("001_prd_specs", {"the real specs", unreadable});
      LogCapture log(util::log::Level::Info);
      for (const bool overwrite : {false, true}) {
        EXPECT_FALSE(backup({.overwrite_held = overwrite})) << mode << " " << unreadable;
      }
      std::vector<std::string> lines;
      for (const auto& record : log.records()) {
        if (record.level >= util::log::Level::Warning) lines.push_back(record.message);
      }
      EXPECT_THAT(lines, ElementsAre(HasSubstr("backup refused: " + holds.string()),
                                     HasSubstr("backup refused: " + holds.string())))
          << mode << " " << unreadable;
      EXPECT_EQ(home.blob(names.manifest), manifest) << mode << " " << unreadable;
      EXPECT_EQ(util::fs::read_file(holds), unreadable) << mode;
    }
  }
}

}  // namespace
}  // namespace tovik::snapshot
