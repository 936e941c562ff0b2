/*
 * Checks stray_store_record, which takes the store in use and tells whether the .env of the Tovik
 * home is what leads to a store elsewhere. Each row builds a home, a second folder standing for
 * the original home and a one-line record, all inside a fresh ConfigEnv that restores the
 * environment afterwards. Rows that count as stray then have every field of the returned record
 * compared.
 */
#include "tovik/config/home_store.h"

#include "config/config_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using tovik::testing::ConfigEnv;
namespace config = tovik::config;

namespace {

// Which homes send their commands to another home's store: only a record
// naming a folder outside the home, in a home holding a store of its own,
// when that record is what decides the store.
TEST(ConfigHomeStore, OnlyARecordLeavingAHomeWithAStoreOfItsOwnIsStray) {
  struct Case {
    std::string name;
    std::string env_line;          // <home>/.env; "{home}" and "{other}" replaced
    bool own_store;                // <home>/data exists as a folder
    std::string in_use;            // the store the settings resolve
    bool home_through_link = false;  // TOVIK_HOME names the home through a link
    bool stray;
    config::RecordedStore holds = config::RecordedStore::HoldsRegistry;  // when stray
  };
  using enum config::RecordedStore;
  // The three stray kinds follow from what is created below: data has a projects.json, empty
  // exists without one, and gone is never made. In 'environment decides' the record names the
  // other home, but the store in use is the home's own, so the record had no effect and nothing is
  // stray.
  const Case cases[] = {
      {"copied home", "TOVIK_PERSIST_DIR={other}/data", true, "{other}/data", false, true},
      {"moved home, original gone", "TOVIK_PERSIST_DIR={other}/gone", true, "{other}/gone", false, true, Missing},
      {"moved home, a folder left", "TOVIK_PERSIST_DIR={other}/empty", true, "{other}/empty", false, true, NoRegistry},
      {"name in another case", "tovik_persist_dir=\"{other}/data\"", true, "{other}/data", false, true},
      {"store configured elsewhere", "TOVIK_PERSIST_DIR={other}/data", false, "{other}/data", false, false},
      {"own store recorded", "TOVIK_PERSIST_DIR={home}/data", true, "{home}/data", false, false},
      {"own store through a link", "TOVIK_PERSIST_DIR={home}/data", true, "{home}/data", true, false},
      {"another folder of the home", "TOVIK_PERSIST_DIR={home}/store", true, "{home}/store", false, false},
      {"environment decides", "TOVIK_PERSIST_DIR={other}/data", true, "{home}/data", false, false},
      {"no record", "TOVIK_TOP_K=5", true, "{home}/data", false, false},
  };
  for (const Case& c : cases) {
    ConfigEnv env;
    const fs::path real_home = env.home();
    const fs::path other = env.dir() / "original";
    fs::create_directories(real_home);
    fs::create_directories(other / "data");
    fs::create_directories(other / "empty");
    ConfigEnv::write(other / "data" / "projects.json", "{}");
    if (c.own_store) fs::create_directories(real_home / "data");
    fs::path home = real_home;
    if (c.home_through_link) {
      home = env.dir() / "home-link";
      fs::create_directory_symlink(real_home, home);
      // Now TOVIK_HOME goes through the link while the record and the store in use spell the real
      // path. Comparing the spellings alone would take the home's own store for a foreign one.
      env.set("TOVIK_HOME", home.string());
    }
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{std::string("{home}"), real_home.string()},
                                       std::pair{std::string("{other}"), other.string()}}) {
        // Each search starts again at the front, so the loop ends only because the paths put in
        // contain no placeholder themselves.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    ConfigEnv::write(real_home / ".env", "# kept\n" + fill(c.env_line) + "\n");

    const std::optional<config::StrayStoreRecord> record = config::stray_store_record(fill(c.in_use));
    ASSERT_EQ(record.has_value(), c.stray) << c.name;
    if (!record) continue;
    EXPECT_EQ(record->home, home) << c.name;
    EXPECT_EQ(record->env_file, home / ".env") << c.name;
    EXPECT_EQ(record->line, 2u) << c.name;
    EXPECT_EQ(record->recorded, fs::path(fill(c.in_use))) << c.name;
    EXPECT_EQ(record->own_store, home / "data") << c.name;
    EXPECT_EQ(record->recorded_holds, c.holds) << c.name;
  }
}

}  // namespace
