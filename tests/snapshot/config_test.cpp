// Snapshot configuration from the environment, blob names, and what the
// operations do while snapshots are off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config_env.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/log.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::ElementsAre;
using testing::ConfigEnv;
using util::log::LogCapture;

// The switch is trimmed and ignores case, but "2" and "y" do not enable it. Slashes around a
// prefix are stripped: a blank prefix falls back to project/environment, while "/" leaves an empty
// one. An empty container stays empty instead of taking the default, and an unknown mode such as
// "full" becomes "zone".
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
    // A new ConfigEnv for each case, so that variables set by one case do not decide the next.
    ConfigEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const auto cfg = SnapshotConfig::from_env();
    // Labels a failure with the value of the case's first variable, since the cases have no names.
    const std::string label = c.vars.empty() ? "defaults" : c.vars.front().second;
    EXPECT_EQ(cfg.enabled, c.enabled) << label;
    EXPECT_EQ(cfg.container, c.container) << label;
    EXPECT_EQ(cfg.prefix, c.prefix) << label;
    EXPECT_EQ(cfg.mode, c.mode) << label;
    EXPECT_EQ(cfg.env, c.env) << label;
  }
}

TEST(SnapshotConfig, ScopeNamesGivenStandInForTheEnvironmentsPair) {
  // Each given name replaces only its own half of the pair: project beta with
  // TOVIK_ENVIRONMENT=prd gives beta/prd. Other keys, such as persist_dir, are ignored. An
  // explicit prefix wins over both names, yet env still follows the given environment.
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
  // The file ending depends on the zone: specs is stored as compressed JSON lines, meta as a tar
  // archive.
  EXPECT_EQ(zone_names(cfg, "specs").current, "default/dev/zones/specs/current.jsonl.gz");
  EXPECT_EQ(zone_names(cfg, "meta").previous, "default/dev/zones/meta/previous.tgz");
  EXPECT_EQ(zone_names(cfg, "graph").manifest, "default/dev/zones/graph/manifest.json");
  // The archive of the whole store goes under "dev" alone, without the "default" part that zone
  // names carry.
  EXPECT_EQ(whole_names(cfg).current, "dev/whole/current.tgz");
  // The published SHA-256 test vector for "abc", in lower-case hex.
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Snapshots, DisabledDoesNothing) {
  ConfigEnv env;
  // Captures from Debug upwards, so the later check for no messages covers even the quietest ones.
  LogCapture log(util::log::Level::Debug);
  EXPECT_FALSE(backup());
  EXPECT_FALSE(restore());
  // backup and restore report being disabled by returning false, but rollback throws, so a caller
  // asking for an older version cannot mistake silence for success.
  EXPECT_THAT([] { rollback("specs"); },
              ::testing::ThrowsMessage<SnapshotError>("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)"));
  EXPECT_TRUE(log.messages().empty());
  env.set("TOVIK_SNAPSHOT_ENABLED", "1");
  // Enabled but without a storage target, backup still returns false instead of throwing. The
  // reason goes to the log as exactly one message.
  EXPECT_FALSE(backup());
  EXPECT_THAT(log.messages(),
              ElementsAre("snapshot: backup failed (Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING "
                          "nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local state unaffected."));
}

}  // namespace
}  // namespace tovik::snapshot
