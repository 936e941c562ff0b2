// A home copied with its dotenv file still names the original's store: every
// command run on the copy says so once, the commands that destroy refuse and
// leave the original alone, and editing the line as told points the copy at
// its own store. The home's dotenv file is read only when it is a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "e2e/admin/admin_home.h"
#include "tovik/util/fs.h"

namespace admin_e2e {
namespace {

namespace fs = tovik::util::fs;
using tovik::testing::apps_dir;
using tovik::testing::examples_dir;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A home made by a real ingest, and a `cp -a` of it that the commands run on.
class CopiedHome : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.ingest("specs");
    const auto copied = tovik::util::process::run({"cp", "-a", h_.home().string(), copy().string()});
    ASSERT_EQ(copied.status, 0) << copied.err;
    registry_ = fs::read_file(original() / "projects.json");
    use_copy_ = std::make_unique<ScopedVar>("TOVIK_HOME", copy().string());
  }

  stdfs::path original() const { return h_.store(); }
  stdfs::path copy() const { return h_.root() / "copy"; }
  stdfs::path copy_store() const { return copy() / "data"; }
  stdfs::path copy_env() const { return copy() / ".env"; }

  // Both folders, the line that decides and both ways out, after the command's opening words.
  std::string situation(const std::string& keep_or_act) const {
    return "outside this home " + copy().string() + ", which holds a store of its own at " + copy_store().string() +
           " (copied or moved home?): line 1 of " + copy_env().string() + " reads TOVIK_PERSIST_DIR=" +
           original().string() + ". To use " + copy_store().string() + ", change that line to TOVIK_PERSIST_DIR=" +
           copy_store().string() + "; to " + keep_or_act + " " + original().string() + ", remove the folder " +
           copy_store().string() + ".";
  }
  std::string warning() const {
    return "The store in use, " + original().string() + ", lies " + situation("keep using");
  }

  void expect_original_intact() const {
    EXPECT_EQ(fs::read_file(original() / "projects.json"), registry_);
    EXPECT_EQ(h_.rows("001_dev_specs"), 7);
  }

  AdminHome h_;
  std::string registry_;
  std::unique_ptr<ScopedVar> use_copy_;
};

TEST_F(CopiedHome, CommandsThatDestroyRefuseAndLeaveTheOriginalIntact) {
  const std::vector<std::vector<std::string>> destroying = {
      {"reset", "--all", "--confirm"},
      {"reset", "larkspur", "--confirm"},
      {"drop-project", "larkspur"},
      {"flush", "larkspur", "--axis", "specs", "--with-graph"},
      {"rename-project", "larkspur", "wren"},
  };
  for (const auto& args : destroying) {
    const CliRun r = h_.admin(args);
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.err, args[0] + " refused: it would act on " + original().string() + ", " + situation("act on") + "\n");
    EXPECT_EQ(r.out, "");
    expect_original_intact();
  }
  EXPECT_TRUE(stdfs::exists(original() / "graph" / "001"));
  EXPECT_EQ(fs::read_file(copy_store() / "projects.json"), registry_);
}

TEST_F(CopiedHome, EveryCommandWarnsOnceNamingBothFolders) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
  };
  const ScopedVar project("TOVIK_PROJECT", "larkspur");
  const Case cases[] = {
      {"tovik-admin", {"list-projects"}, 0},
      {"tovik-ingest", {"bindings"}, 0},
      {"tovik-server", {}, 0},
      {"tovik-scheduler", {"--once"}, 0},
      {"tovik-boot", {"true"}, 0},
      {"tovik-audit", {"drift", "--code-root", h_.sample().string()}, 1},  // the sample's deliberate drift
      {"tovik-eval", {"run", "--set", (examples_dir() / "eval" / "golden").string(), "--fail-under", "0"}, 0},
  };
  for (const Case& c : cases) {
    const CliRun r = h_.run_program(apps_dir() / c.program, c.args);
    EXPECT_EQ(r.status, c.status) << c.program << ": " << r.out << r.err;
    EXPECT_EQ(count(r.err, warning()), 1u) << c.program << ": " << r.err;
  }
  // What they read was the original's store: the copy's warning is the only sign.
  EXPECT_THAT(h_.admin({"list-projects"}).out, HasSubstr("\n001   larkspur "));
  expect_original_intact();
}

// The refusal's first way out, followed to the letter: the copy's line is changed as the message says.
TEST_F(CopiedHome, ChangingTheLineAsTheRefusalSaysPointsTheCopyAtItsOwnStore) {
  CliRun r = h_.admin({"reset", "--all", "--confirm"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const std::string from = "change that line to ", to = "; to act on";
  const auto begin = r.err.find(from), end = r.err.find(to);
  ASSERT_NE(begin, std::string::npos) << r.err;
  ASSERT_NE(end, std::string::npos) << r.err;
  tovik::util::fs::write_file(copy_env(), r.err.substr(begin + from.size(), end - begin - from.size()) + "\n");

  r = h_.admin({"list-projects"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = h_.admin({"reset", "--all", "--confirm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Reset ALL: wiped " + copy_store().string() + " (Blob snapshots left intact).\n");
  EXPECT_FALSE(stdfs::exists(copy_store()));
  expect_original_intact();
}

// The other way out: without a store of its own, the copy uses the original's, as configured, without a word.
TEST_F(CopiedHome, RemovingTheCopysStoreAsTheWarningSaysLeavesTheOriginalInUse) {
  CliRun r = h_.admin({"list-projects"});
  ASSERT_EQ(r.err, warning() + "\n");
  stdfs::remove_all(copy_store());
  r = h_.admin({"list-projects"});
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\n001   larkspur "));
  r = h_.admin({"flush", "larkspur", "--axis", "bugs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_original_intact();
}

// A FIFO (or a device) in place of the home's .env is no missing file: every command that reads it
// is refused as for an unreadable one, and nothing replaces it or waits for a writer.
TEST(HomeDotenv, AFifoInItsPlaceIsRefusedNotReplaced) {
  AdminHome h;
  stdfs::create_directories(h.home());
  const stdfs::path env_file = h.home() / ".env";
  ASSERT_EQ(::mkfifo(env_file.c_str(), 0600), 0);
  const std::string line = "cannot read '" + env_file.string() + "': it is a FIFO, not a regular file\n";
  struct Case {
    stdfs::path program;
    std::vector<std::string> args;
    std::string who;
  };
  const Case cases[] = {
      {kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur"}, "tovik-ingest specs"},
      {kAdmin, {"list-projects"}, "tovik-admin list-projects"},
  };
  for (const Case& c : cases) {
    const CliRun r = h.run_program(c.program, c.args);
    EXPECT_EQ(r.status, 1) << c.who << ": " << r.out << r.err;
    EXPECT_EQ(r.err, c.who + ": error: " + line) << c.who;
    struct stat info {};
    ASSERT_EQ(::lstat(env_file.c_str(), &info), 0) << c.who;
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.who << ": the FIFO was replaced";
  }
  EXPECT_FALSE(stdfs::exists(h.store()));
}

}  // namespace
}  // namespace admin_e2e
