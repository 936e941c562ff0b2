// The record of the version of each zone this home last restored or published:
// what it names, a renamed place's records, and a record that cannot be read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/layout/store_files.h"
#include "tovik/snapshot/base_versions.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::snapshot {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A place is the container, prefix and zones folder together, so a renamed project is a different
// key for the same zones.
const std::string kOld = "tovik-snapshots/old/dev/zones/";
const std::string kNew = "tovik-snapshots/new/dev/zones/";

TEST(BaseVersions, EachPlaceKeepsTheVersionOfEachZoneAndARenamedPlaceTakesThemAlong) {
  const testing::TempDir store;
  BaseVersions bases(store.path());
  EXPECT_EQ(bases.get(kOld, "specs"), std::nullopt);
  bases.record(kOld, "specs", {"s1", "c1"});
  bases.record(kOld, "graph", {"g1", "c2"});
  // A second record for the same place and zone replaces the first, so s2 is what get returns.
  bases.record(kOld, "specs", {"s2", "c3"});
  EXPECT_EQ(bases.get(kOld, "specs"), (BaseVersion{"s2", "c3"}));
  bases.move(kOld, kNew);
  EXPECT_EQ(bases.get(kOld, "specs"), std::nullopt);
  EXPECT_EQ(bases.get(kNew, "graph"), (BaseVersion{"g1", "c2"}));
  bases.forget(kNew, "graph");
  bases.forget(kNew, "specs");
  // Forgetting the last zone removes the file itself, so no empty record stays behind.
  EXPECT_FALSE(stdfs::exists(layout::snapshot_bases_file(store.path())));
}

TEST(BaseVersions, ARecordThatCannotBeReadIsKeptAsideAndNamesNoVersion) {
  const testing::TempDir store;
  const stdfs::path file = layout::snapshot_bases_file(store.path());
  // The first text is cut off and does not parse. The second is valid JSON, but has the number 3
  // where a version belongs; both must be handled alike.
  for (const std::string unreadable : {R"({"bases": [)", R"({"bases": {"x": {"specs": 3}}, "version": 1})"}) {
    util::fs::write_file(file, unreadable);
    util::log::LogCapture log(util::log::Level::Info);
    EXPECT_EQ(BaseVersions(store.path()).get(kOld, "specs"), std::nullopt) << unreadable;
    EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: " + file.string() + " cannot be read (")));
    std::vector<std::string> aside;
    for (const auto& entry : stdfs::directory_iterator(store.path())) {
      // The copy's name has a varying ending, so it is found by its start. Removing it lets the
      // next round expect exactly one.
      if (entry.path().filename().string().starts_with(".snapshot-bases.json.unreadable-")) {
        aside.push_back(util::fs::read_file(entry.path()));
        stdfs::remove(entry.path());
      }
    }
    EXPECT_THAT(aside, ElementsAre(unreadable));
    // A new record can be written after the bad one was set aside. Each line builds its own
    // BaseVersions, so the value must come back from disk.
    BaseVersions(store.path()).record(kOld, "specs", {"s", "c"});
    EXPECT_EQ(BaseVersions(store.path()).get(kOld, "specs"), (BaseVersion{"s", "c"}));
    stdfs::remove(file);
  }
}

}  // namespace
}  // namespace tovik::snapshot
