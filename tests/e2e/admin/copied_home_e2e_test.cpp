// A home copied with its dotenv file still names the original's store: every
// command run on the copy says so once, every command and server tool that
// writes refuses and leaves the original alone, and editing the line as told
// points the copy at its own store. A moved home is told only the way that
// keeps its own store while the recorded one lacks any of its projects; and
// the home's dotenv file is read only when it is a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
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

// Every file below `folder` with its size and time of change: a write anywhere shows.
std::map<std::string, std::pair<std::uintmax_t, stdfs::file_time_type>> tree_of(const stdfs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, stdfs::file_time_type>> tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    tree[stdfs::relative(entry.path(), folder).string()] = {entry.file_size(), entry.last_write_time()};
  }
  return tree;
}

// The situation line the commands of a home print after their opening words: where the record
// leads, and the ways out (`ways`), for a home `home` whose record names `recorded`.
std::string situation(const stdfs::path& home, const stdfs::path& recorded, const std::string& ways) {
  return "outside this home " + home.string() + ", which holds a store of its own at " + (home / "data").string() +
         " (copied or moved home?): line 1 of " + (home / ".env").string() + " reads TOVIK_PERSIST_DIR=" +
         recorded.string() + "." + ways;
}
// Both ways out, while the recorded store holds a registry.
std::string both_ways(const stdfs::path& home, const stdfs::path& recorded, const std::string& keep_or_act) {
  const std::string own = (home / "data").string();
  return " To use " + own + ", change that line to TOVIK_PERSIST_DIR=" + own + "; to " + keep_or_act + " " +
         recorded.string() + ", remove the folder " + own + ".";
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
    return admin_e2e::situation(copy(), original(), both_ways(copy(), original(), keep_or_act));
  }
  std::string warning() const {
    return "The store in use, " + original().string() + ", lies " + situation("keep using");
  }
  std::string refusal(const std::string& writer) const {
    return writer + " refused: it would act on " + original().string() + ", " + situation("act on");
  }

  void expect_original_intact() const {
    EXPECT_EQ(fs::read_file(original() / "projects.json"), registry_);
    EXPECT_EQ(h_.rows("001_dev_specs"), 7);
  }

  AdminHome h_;
  std::string registry_;
  std::unique_ptr<ScopedVar> use_copy_;
};

// Every command that writes the store passes the one check: refused with one line, nothing written anywhere.
TEST_F(CopiedHome, CommandsThatWriteRefuseAndLeaveTheOriginalIntact) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string writer;  // as the refusal names it
  };
  const std::string specs = (h_.sample() / "specs").string(), code = (h_.sample() / "code").string();
  const std::vector<std::string> scope = {"--project", "larkspur"};
  auto with_scope = [&](std::vector<std::string> args) {
    args.insert(args.end(), scope.begin(), scope.end());
    return args;
  };
  const Case cases[] = {
      {"tovik-admin", {"reset", "--all", "--confirm"}, "tovik-admin reset"},
      {"tovik-admin", {"reset", "larkspur", "--confirm"}, "tovik-admin reset"},
      {"tovik-admin", {"drop-project", "larkspur"}, "tovik-admin drop-project"},
      {"tovik-admin", {"flush", "larkspur", "--axis", "specs", "--with-graph"}, "tovik-admin flush"},
      {"tovik-admin", {"rename-project", "larkspur", "wren"}, "tovik-admin rename-project"},
      {"tovik-admin", {"rollback", "larkspur", "--zone", "specs"}, "tovik-admin rollback"},
      {"tovik-admin", {"seed-help"}, "tovik-admin seed-help"},
      {"tovik-admin", {"rebuild-graph", "--force"}, "tovik-admin rebuild-graph"},
      {"tovik-admin", {"reindex", "--project", "larkspur", "--force"}, "tovik-admin reindex"},
      {"tovik-admin", {"promote-memory"}, "tovik-admin promote-memory"},
      {"tovik-ingest", with_scope({"specs", "--path", specs}), "tovik-ingest specs"},
      {"tovik-ingest", with_scope({"bugs", "--path", (h_.sample() / "bugs").string()}), "tovik-ingest bugs"},
      {"tovik-ingest", with_scope({"devops", "--path", (h_.sample() / "devops").string()}), "tovik-ingest devops"},
      {"tovik-ingest", with_scope({"code", "--path", code}), "tovik-ingest code"},
      {"tovik-ingest", with_scope({"all"}), "tovik-ingest all"},
      {"tovik-ingest", with_scope({"link-code", "--path", code}), "tovik-ingest link-code"},
      {"tovik-ingest",
       with_scope({"link-devops", "--root-id", "7", "--org", "https://dev.azure.com/o", "--project-name", "p"}),
       "tovik-ingest link-devops"},
      {"tovik-ingest", with_scope({"unlink", "--kind", "code"}), "tovik-ingest unlink"},
      {"tovik-scheduler", {"--once", "--location", "local"}, "tovik-scheduler"},
  };
  const auto original_tree = tree_of(original());
  const auto copy_tree = tree_of(copy_store());
  for (const Case& c : cases) {
    const CliRun r = h_.run_program(apps_dir() / c.program, c.args);
    EXPECT_EQ(r.status, 2) << c.writer << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(refusal(c.writer) + "\n")) << c.writer << ": " << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << c.writer << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.writer;
  }
  EXPECT_EQ(tree_of(original()), original_tree);
  EXPECT_EQ(tree_of(copy_store()), copy_tree);
  EXPECT_FALSE(stdfs::exists(h_.work() / ".env"));  // where set-default writes
  expect_original_intact();
}

// Setting the workspace's default project writes only the working folder's .env, never a store:
// the command and the server tool run on the copy, each with the warning.
TEST_F(CopiedHome, SettingTheWorkspaceDefaultRunsWithTheWarning) {
  const auto original_tree = tree_of(original());
  const auto copy_tree = tree_of(copy_store());
  const CliRun r = h_.run_program(apps_dir() / "tovik-ingest", {"set-default", "--project", "larkspur"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, warning()), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Set default project: TOVIK_PROJECT=larkspur"));
  EXPECT_THAT(fs::read_file(h_.work() / ".env"), HasSubstr("\nTOVIK_PROJECT=larkspur\n"));

  const AdminHome::ServerSession session = h_.server_session("larkspur", {{"default_project", {{"project", "wren"}}}});
  const nlohmann::json& result = session.results.front();
  EXPECT_FALSE(result.value("isError", false)) << result;
  EXPECT_EQ(result["structuredContent"]["default_project"], "wren") << result;
  EXPECT_EQ(result["structuredContent"]["warning"], warning()) << result;
  EXPECT_THAT(fs::read_file(h_.work() / ".env"), HasSubstr("\nTOVIK_PROJECT=wren\n"));

  EXPECT_EQ(tree_of(original()), original_tree);
  EXPECT_EQ(tree_of(copy_store()), copy_tree);
  expect_original_intact();
}

// The server on the copy: every tool that writes answers a failed call with the line (an IDE shows
// the answer, not the server's standard error), its scheduler does not start, and reads answer.
TEST_F(CopiedHome, ServerToolsThatWriteRefuseWithTheLineAndReadsStillAnswer) {
  const ScopedVar scheduler("TOVIK_SCHED_ENABLED", "1");
  const std::string code = (h_.sample() / "code").string();
  // A scope change that fails holds back every call sent behind it, so the one that writes goes last.
  const std::vector<AdminHome::ToolCall> writes = {
      {"propose_memory", {{"axis", "specs"}, {"doc_id", "NOTE-1"}, {"title", "t"}, {"body", "Gift cards expire."}}},
      {"flush_axis", {{"axis", "specs"}}},
      {"rollback_zone", {{"zone", "specs"}}},
      {"link_devops", {{"project", "larkspur"}, {"root_id", 7}, {"org", "https://dev.azure.com/o"},
                       {"project_name", "p"}}},
      {"link_source", {{"project", "larkspur"}, {"kind", "code"}, {"config", {{"path", code}}}}},
      {"link_code", {{"project", "larkspur"}, {"path", code}}},
      {"devops_add_comment", {{"work_item_id", "7"}, {"text", "done"}}},
      {"devops_update_state", {{"work_item_id", "7"}, {"new_state", "Done"}}},
      {"devops_create_task", {{"parent_id", "7"}, {"title", "t"}}},
      {"unlink_source", {{"project", "larkspur"}, {"kind", "code"}}},
      {"sync_source", {{"project", "larkspur"}, {"kind", "code"}}},
      {"ingest_document", {{"text", "Gift cards expire."}, {"doc_id", "NOTE-2"}}},
      {"ingest_path", {{"path", (h_.sample() / "specs").string()}}},
  };
  std::vector<AdminHome::ToolCall> calls = writes;
  calls.push_back({"query_specs", {{"question", "apply a discount code at checkout"}, {"k", 3}}});
  calls.push_back({"default_project", nlohmann::json::object()});
  calls.push_back({"list_sources", nlohmann::json::object()});
  calls.push_back({"set_runtime_config", {{"key", "TOVIK_TOP_K"}, {"value", "4"}}});
  const auto original_tree = tree_of(original());

  const AdminHome::ServerSession session = h_.server_session("larkspur", calls);
  ASSERT_EQ(session.results.size(), calls.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const nlohmann::json& result = session.results[i];
    EXPECT_EQ(result.value("isError", false), true) << writes[i].first << ": " << result;
    EXPECT_EQ(result["structuredContent"], nlohmann::json({{"error", refusal(writes[i].first)}})) << writes[i].first;
  }
  const nlohmann::json& query = session.results[writes.size()];
  EXPECT_FALSE(query.value("isError", false)) << query;
  EXPECT_FALSE(query["structuredContent"]["hits"].empty()) << query;
  EXPECT_EQ(session.results[writes.size() + 1]["structuredContent"]["default_project"], "larkspur");
  EXPECT_FALSE(session.results[writes.size() + 2].value("isError", false));
  const nlohmann::json& config = session.results[writes.size() + 3];
  EXPECT_EQ(config["structuredContent"], nlohmann::json({{"error", refusal("set_runtime_config")}})) << config;
  EXPECT_EQ(count(session.err, warning()), 1u) << session.err;
  EXPECT_EQ(count(session.err, refusal("scheduler") + "\n"), 1u) << session.err;

  EXPECT_EQ(tree_of(original()), original_tree);
  EXPECT_FALSE(stdfs::exists(h_.work() / ".env"));
  expect_original_intact();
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

// A home moved away from its first place (`mv A C`) still names A/data. What its commands offer
// depends on what is there: removing C/data to use A/data only while A/data holds a registry with
// every project of C/data (a copy), never while C/data holds the only copy of a project (nothing
// left at A, or a new store a run with the old home made there); and nothing creates a store at
// A/data meanwhile.
TEST(MovedHome, OnlyARecordedStoreHoldingEveryProjectOfTheHomesOwnIsOfferedInItsPlace) {
  enum class Left { Nothing, EmptyFolder, Store };
  struct Case {
    std::string name;
    Left left;  // what stays at A/data
    std::string ways;  // "{own}" and "{recorded}" replaced; empty: both ways
    std::string old_home_ingests = "";  // a project ingested with the old home A afterwards
  };
  const std::string own_only = " {own} holds projects that {recorded} does not ('larkspur'): to use {own}, change "
                               "that line to TOVIK_PERSIST_DIR={own}.";
  const Case cases[] = {
      {"moved, nothing left", Left::Nothing,
       " {recorded} does not exist: to use {own}, change that line to TOVIK_PERSIST_DIR={own}."},
      {"moved, an empty folder left", Left::EmptyFolder,
       " {recorded} holds no registry (projects.json): to use {own}, change that line to TOVIK_PERSIST_DIR={own}."},
      {"copied", Left::Store, ""},
      {"copied, the original went on with another project", Left::Store, "", "wren"},
      {"moved, the old home made a new store for another project", Left::Nothing, own_only, "wren"},
      {"moved, the old home made a new store under the same slug", Left::Nothing, own_only, "larkspur"},
  };
  for (const Case& c : cases) {
    AdminHome h;
    h.ingest("specs");
    const stdfs::path moved = h.root() / "moved", recorded = h.store();
    const auto placed =
        tovik::util::process::run(c.left == Left::Store
                                      ? std::vector<std::string>{"cp", "-a", h.home().string(), moved.string()}
                                      : std::vector<std::string>{"mv", h.home().string(), moved.string()});
    ASSERT_EQ(placed.status, 0) << placed.err;
    if (c.left == Left::EmptyFolder) stdfs::create_directories(recorded);
    if (!c.old_home_ingests.empty()) h.ingest("bugs", c.old_home_ingests);
    const ScopedVar use_moved("TOVIK_HOME", moved.string());
    const ScopedVar scheduler("TOVIK_SCHED_ENABLED", "1");
    const std::string registry = fs::read_file(moved / "data" / "projects.json");
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{std::string("{own}"), (moved / "data").string()},
                                       std::pair{std::string("{recorded}"), recorded.string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
          text.replace(at, key.size(), value);
        }
      }
      return text;
    };
    auto lines = [&](const std::string& keep_or_act) {
      return situation(moved, recorded, c.ways.empty() ? both_ways(moved, recorded, keep_or_act) : fill(c.ways));
    };

    CliRun r = h.admin({"list-projects"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "The store in use, " + recorded.string() + ", lies " + lines("keep using") + "\n") << c.name;
    r = h.run_program(kIngest, {"specs", "--path", (h.sample() / "specs").string(), "--project", "larkspur"});
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "tovik-ingest specs refused: it would act on " + recorded.string() + ", " + lines("act on") + "\n")
        << c.name;
    // What reads and serves there: the server with its scheduler, a container start, a scheduled run.
    const auto session = h.server_session("larkspur", {{"query_specs", {{"question", "discount"}}},
                                                       {"ingest_document", {{"text", "Gift cards expire."}}}});
    EXPECT_EQ(session.results[1].value("isError", false), true) << c.name;
    EXPECT_EQ(h.run_program(kBoot, {"true"}).status, 0) << c.name;
    EXPECT_EQ(h.run_program(kScheduler, {"--once", "--location", "local"}).status, 2) << c.name;

    if (c.left == Left::Nothing && c.old_home_ingests.empty()) {
      EXPECT_FALSE(stdfs::exists(recorded)) << c.name << ": a new store was created there";
    } else if (c.left == Left::EmptyFolder) {
      EXPECT_TRUE(stdfs::is_empty(recorded)) << c.name;
    }
    EXPECT_EQ(fs::read_file(moved / "data" / "projects.json"), registry) << c.name;
  }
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
