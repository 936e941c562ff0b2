/*
 * Checks how the home, store and staging paths follow from environment variables, and how
 * bootstrapping records the default store in the home's dotenv file. Apart from the purely textual
 * path test, each test first builds a ConfigEnv, sets variables through it and compares results
 * with the directories it hands out. The bootstrap tests also read the file back byte by byte and
 * call the function again, since a repeated call must leave the file as it is.
 */
#include "tovik/config/paths.h"

#include "config/config_env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tovik::testing::ConfigEnv;
namespace config = tovik::config;

namespace {

using tovik::util::fs::read_file;

TEST(ConfigPaths, PlainPathCollapsesSeparatorsAndDotsButKeepsDotDot) {
  // ".." stays because folding it by text can change the target: if /x is a symbolic link,
  // "/x/../y" need not be "/y".
  const std::pair<std::string, std::string> cases[] = {
      {"a//b/./c/", "a/b/c"}, {"/x/../y", "/x/../y"}, {"", "."}, {".", "."}, {"./", "."},
      {"//a", "/a"},          {"/", "/"},             {"a/..", "a/.."},
  };
  // Paths compare element by element, so "a//b" would equal "a/b"; native() compares the
  // characters themselves.
  for (const auto& [raw, plain] : cases) EXPECT_EQ(config::plain_path(raw).native(), plain) << raw;
}

TEST(ConfigPaths, HomeComesFromTheVariableOrTheUserHome) {
  ConfigEnv env;
  env.unset("TOVIK_HOME");
  EXPECT_EQ(config::tovik_home(), env.user_home() / ".tovik");
  // A value of nothing but spaces counts as unset.
  env.set("TOVIK_HOME", "   ");
  EXPECT_EQ(config::tovik_home(), env.user_home() / ".tovik");

  // Outer spaces are trimmed, and a relative value is resolved against the working directory.
  env.set("TOVIK_HOME", " rel/home ");
  EXPECT_EQ(config::tovik_home(), env.work() / "rel/home");
  fs::create_directories(env.work() / "elsewhere");
  {
    // The variable stays as it is while the directory changes, so the home must be worked out anew
    // at each call.
    tovik::testing::ScopedCwd cwd(env.work() / "elsewhere");
    EXPECT_EQ(config::tovik_home(), env.work() / "elsewhere/rel/home");
  }

  env.set("TOVIK_HOME", "~/t");
  EXPECT_EQ(config::tovik_home(), env.user_home() / "t");
  env.set("TOVIK_HOME", "~");
  EXPECT_EQ(config::tovik_home(), env.user_home());
  env.set("TOVIK_HOME", "/srv/../opt//tovik/");
  EXPECT_EQ(config::tovik_home().native(), "/srv/../opt/tovik");
}

TEST(ConfigPaths, StoreAndStagingFollowTheirOwnVariablesOrTheHome) {
  ConfigEnv env;
  EXPECT_EQ(config::default_persist_dir(), env.home() / "data");
  EXPECT_EQ(config::persist_dir(), env.home() / "data");
  EXPECT_EQ(config::staging_root(), env.home() / "staging");

  // A relative store lands under the working directory, not under the home, and the default
  // ignores the variable.
  env.set("TOVIK_PERSIST_DIR", "store");
  const fs::path stage = env.dir() / "stage";
  env.set("TOVIK_STAGING_DIR", stage.string());
  EXPECT_EQ(config::persist_dir(), env.work() / "store");
  EXPECT_EQ(config::default_persist_dir(), env.home() / "data");
  EXPECT_EQ(config::staging_root(), stage);
  EXPECT_EQ(config::staging_axis_dir("demo-project", "specs"), stage / "demo-project/specs");
  // Working out a staging path must not create it.
  EXPECT_FALSE(fs::exists(stage));

  const auto chain = config::env_file_chain();
  EXPECT_EQ(chain[0], env.home() / ".env");
  EXPECT_EQ(chain[1], fs::path(".env"));
}

TEST(ConfigPaths, BootstrapWritesTheDefaultStoreOnceAndLogsIt) {
  ConfigEnv env;
  // The store is set elsewhere on purpose: the return value follows the variable, while the file
  // gets the home's default.
  env.set("TOVIK_PERSIST_DIR", "/elsewhere/store");
  tovik::util::log::LogCapture capture;

  EXPECT_EQ(config::bootstrap_persist_dir(), fs::path("/elsewhere/store"));
  const fs::path file = env.home() / ".env";
  const std::string expected = "TOVIK_PERSIST_DIR=" + (env.home() / "data").string() + "\n";
  EXPECT_EQ(read_file(file), expected);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "INFO tovik: Bootstrapped TOVIK_PERSIST_DIR=" + (env.home() / "data").string() + " in " + file.string());

  capture.clear();
  // With any earlier lock file gone, one found below could come only from the second call.
  fs::remove(tovik::util::fs::lock_path_for(file));
  EXPECT_EQ(config::bootstrap_persist_dir(), fs::path("/elsewhere/store"));
  EXPECT_EQ(read_file(file), expected);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(fs::exists(tovik::util::fs::lock_path_for(file)));  // nothing to do, nothing created
}

TEST(ConfigPaths, BootstrapLeavesAnyWrittenValueAndAppendsOnALineOfItsOwn) {
  ConfigEnv env;
  const fs::path file = env.home() / ".env";
  const std::string line = "TOVIK_PERSIST_DIR=" + (env.home() / "data").string() + "\n";
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"TOVIK_PERSIST_DIR=\n", "TOVIK_PERSIST_DIR=\n"},                        // any value, even empty, counts
      {"A=1\r\nTOVIK_PERSIST_DIR=/x", "A=1\r\nTOVIK_PERSIST_DIR=/x"},          // CRLF and no final break
      {"  TOVIK_PERSIST_DIR=/x\n", "  TOVIK_PERSIST_DIR=/x\n" + line},         // indented does not count
      {"# TOVIK_PERSIST_DIR=/x\n", "# TOVIK_PERSIST_DIR=/x\n" + line},         // commented out
      {"export TOVIK_PERSIST_DIR=/x", "export TOVIK_PERSIST_DIR=/x\n" + line}, // no final line break
  };
  for (const Case& c : cases) {
    ConfigEnv::write(file, c.before);
    EXPECT_EQ(config::bootstrap_persist_dir(), env.home() / "data");
    EXPECT_EQ(read_file(file), c.after) << c.before;
    // The second call must find the line, whether it was there before or has just been appended.
    EXPECT_EQ(config::bootstrap_persist_dir(), env.home() / "data");
    EXPECT_EQ(read_file(file), c.after) << c.before;
  }
}

TEST(ConfigPaths, BootstrapRefusesADotenvFileThatIsNotText) {
  ConfigEnv env;
  const fs::path file = env.home() / ".env";
  // The byte 0xff never occurs in UTF-8; the refusal must leave the file unchanged.
  ConfigEnv::write(file, "A=\xff\n");
  EXPECT_THROW(config::bootstrap_persist_dir(), std::runtime_error);
  EXPECT_EQ(read_file(file), "A=\xff\n");
}

}  // namespace
