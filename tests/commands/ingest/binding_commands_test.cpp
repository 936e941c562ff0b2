/*
 * Calls the link, list, unlink and set-default functions directly with hand-built arguments,
 * without the parser, and checks their status, their log messages and what they leave on disk.
 * Each test first builds a BindingHome, which gives it its own store and environment; bindings are
 * then read back through the binding store, or planted there before a command is called. The link
 * tests also cover which folders and hosts a project may name, and when a source keeps its last
 * run.
 */
#include "tovik/commands/ingest/binding_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_env.h"
#include "tovik/config/registry.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace cli = tovik::cli;
namespace src = tovik::sources;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

// A private Tovik home (store in <home>/data) and working folder, project acme, whose "code"
// folder is the binding root.
struct BindingHome {
  // Members are initialised in order before this body runs, and store reads env, so env must stay
  // declared first. The code folder is given relative, which makes it <working folder>/code; acme
  // may then bind folders under code/acme.
  BindingHome() {
    env.set("TOVIK_PROJECT", "acme");
    env.set("TOVIK_CODE_SOURCE_DIR", "code");
  }
  tovik::testing::ConfigEnv env;
  stdfs::path store = env.home() / "data";
};

// No parser runs, so defaults are not filled in: an option left out is simply absent. A test that
// omits project, for instance, gets acme from TOVIK_PROJECT.
cli::Args args(std::string command, std::vector<std::pair<std::string, tovik::util::argparse::Value>> values) {
  cli::Args a;
  a.command = std::move(command);
  for (auto& [dest, value] : values) a.set(dest, std::move(value));
  return a;
}

// A scheduler runs from a folder of its own, so a relative path is resolved where it was given.
TEST(BindingCommands, LinkCodeStoresTheResolvedPathAndRelinkKeepsTheStampOnlyForTheSameFolder) {
  BindingHome h;
  LogCapture capture;
  // The doubled slash, the dot and the trailing slash are all dropped from the stored path.
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"path", "code/acme//app/./"}, {"interval", 60LL}})), 0);
  const std::string resolved = (stdfs::current_path() / "code" / "acme" / "app").string();
  EXPECT_THAT(capture.messages(),
              ElementsAre("Linked acme::code: path=" + resolved +
                          " interval=60s (local scheduler — run tovik-scheduler --location local)"));
  EXPECT_EQ(src::get_binding(h.store, "acme", "code")->config["path"], resolved);
  // Another folder is named again on purpose: the project's code folder is pinned.
  EXPECT_EQ(cli::detail::_cmd_link_code(args(
                "link-code", {{"path", "../work/code/acme/up/./there/.."}, {"interval", 60LL}, {"repin", true}})),
            0);
  // The path left the working folder, called work, and came back into it; there/.. cancels itself,
  // which leaves code/acme/up.
  EXPECT_EQ(src::get_binding(h.store, "acme", "code")->config["path"],
            (stdfs::current_path() / "code" / "acme" / "up").string());
  // Plants a last run. 1234.75 has an exact binary form, so it can be compared for equality below.
  src::set_last_run(h.store, "acme", "code", 1234.75);
  // A second project in the same store, named by option over TOVIK_PROJECT. The steps on acme that
  // follow must leave its binding in place, which the count of 2 at the end shows.
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"project", "beta"}, {"path", "code/beta"}, {"interval", 3600LL}})), 0);
  const std::string up = (stdfs::current_path() / "code" / "acme" / "up").string();
  const std::string other = (stdfs::canonical(h.env.dir().path()) / "work" / "code" / "acme" / "other").string();

  // The same folder again keeps the last run; another folder is a new source and says so.
  capture.clear();
  // The interval changes to 0 here, yet the stamp stays: the folder alone decides. No repin is
  // needed for the folder already linked.
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"path", "code/acme/up"}, {"interval", 0LL}})), 0);
  EXPECT_EQ(src::get_binding(h.store, "acme", "code")->last_run, 1234.75);
  EXPECT_EQ(capture.messages().front(), "Replaced acme::code (same folder; its last run is kept).");
  capture.clear();
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"path", other}, {"interval", 0LL}, {"repin", true}})), 0);
  // lines() is used for the levels: the lost last run and the old folder's documents are warnings,
  // the link itself is not. Linking removes no documents; that waits for a confirmed run.
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik: Replaced acme::code, which read " + up + "; its last run is cleared.",
                          "INFO tovik: Linked acme::code: path=" + other +
                              " interval=0s (local scheduler — run tovik-scheduler --location local)",
                          "WARNING tovik: The code documents ingested from " + up +
                              " are removed only when a run of the new folder is confirmed: tovik-ingest code "
                              "--project acme --path " + other + " --yes"));
  const auto code = src::get_binding(h.store, "acme", "code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->config["path"], other);
  EXPECT_EQ(code->interval, 0);
  EXPECT_EQ(code->location, "local");
  EXPECT_EQ(code->last_run, std::nullopt);
  EXPECT_EQ(src::load_bindings(h.store).size(), 2u);
}

TEST(BindingCommands, LinksOutsideTheProjectsFoldersOrHostAreRefusedAndWriteNothing) {
  BindingHome h;
  const ScopedVar org("TOVIK_DEVOPS_ORG", "https://dev.azure.com/acme");
  LogCapture capture;
  // code/beta/app lies inside the binding root but in another project's part of it, so acme is
  // refused. The file system root is turned down with a different error, and the organisation
  // fails on its host.
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"path", "code/beta/app"}, {"interval", 60LL}})), 2);
  EXPECT_EQ(cli::detail::_cmd_link_code(args("link-code", {{"path", "/"}, {"interval", 60LL}})), 2);
  EXPECT_EQ(cli::detail::_cmd_link_devops(
                args("link-devops", {{"root_id", 1LL}, {"org", "https://collector.example/acme"}, {"interval", 60LL}})),
            2);
  const std::string base = stdfs::canonical(h.env.dir().path()).string();
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR tovik: " + base + "/work/code/beta/app is outside the folders a binding of project "
                                                   "'acme' may name. A project binds only folders inside <root>/acme "
                                                   "for a binding root in force (TOVIK_CODE_SOURCE_DIR, then each "
                                                   "TOVIK_INGEST_PATH_ROOTS entry): " +
                              base + "/work/code.",
                          "ERROR tovik: path traversal denied: root paths are not allowed",
                          "ERROR tovik: organisation URL 'https://collector.example/acme' is not on this server's "
                          "DevOps host https://dev.azure.com:443; the access token is sent only there."));
  // No link succeeded earlier in this store, so the file's absence shows that a refusal comes
  // before the first write.
  EXPECT_FALSE(stdfs::exists(h.store / "sources.json"));
}

TEST(BindingCommands, LinkDevopsKeepsOnlyGivenKeysAndNamesTheCredentialVariable) {
  BindingHome h;
  LogCapture capture;
  EXPECT_EQ(cli::detail::_cmd_link_devops(args("link-devops", {{"project", "acme-web"},
                                                       {"root_id", 42LL},
                                                       {"org", ""},
                                                       {"project_name", "Shop"},
                                                       {"interval", 3600LL},
                                                       {"location", "cloud"}})),
            0);
  // The variable ends in the slug in capitals with the hyphen turned into an underscore: acme-web
  // gives ACME_WEB.
  EXPECT_THAT(capture.messages(), ElementsAre("Linked acme-web::devops: root_id=42 interval=3600s location=cloud",
                                              "Provision AZURE_DEVOPS_PAT_ACME_WEB as an env var / container secret "
                                              "for sync to work."));
  const auto devops = src::get_binding(h.store, "acme-web", "devops");
  ASSERT_TRUE(devops);
  // Comparing the whole object also shows that no org key was stored. Its project is the DevOps
  // project, taken from project_name, not the slug acme-web.
  EXPECT_EQ(devops->config, (nlohmann::json{{"project", "Shop"}, {"root_id", 42}}));
}

TEST(BindingCommands, BindingsListsScheduleStateAndUnlinkReportsMisses) {
  BindingHome h;
  {
    LogCapture capture;
    EXPECT_EQ(cli::detail::_cmd_bindings(args("bindings", {})), 0);
    EXPECT_THAT(capture.messages(), ElementsAre("No source bindings registered."));
  }
  // With an interval of 0 the binding is listed as waiting despite its old stamp, where one that
  // has never run is overdue. The .9 second is cut off, not rounded up: 1700000000 is 22:13:20.
  src::SourceBinding stamped;
  stamped.project = "acme";
  stamped.kind = "code";
  stamped.interval = 0;
  stamped.location = "local";
  stamped.last_run = 1700000000.9;
  src::put_binding(h.store, stamped);
  // Interval and location stay at their defaults, which the listing shows as 3600s and cloud.
  src::SourceBinding fresh;
  fresh.project = "beta";
  fresh.kind = "devops";
  src::put_binding(h.store, fresh);
  {
    LogCapture capture;
    EXPECT_EQ(cli::detail::_cmd_bindings(args("bindings", {})), 0);
    EXPECT_THAT(capture.messages(),
                ElementsAre("  acme::code                      kind=code      interval=    0s  location=local  "
                            "last_run=2023-11-14T22:13:20Z  waiting",
                            "  beta::devops                    kind=devops    interval= 3600s  location=cloud  "
                            "last_run=never         overdue"));
    capture.clear();
    // An unknown project gets the same words as an empty store, though two bindings exist.
    EXPECT_EQ(cli::detail::_cmd_bindings(args("bindings", {{"project", "gamma"}})), 0);
    EXPECT_THAT(capture.messages(), ElementsAre("No source bindings registered."));
  }
  LogCapture capture;
  EXPECT_EQ(cli::detail::_cmd_unlink(args("unlink", {{"kind", "jira"}})), 1);
  EXPECT_EQ(cli::detail::_cmd_unlink(args("unlink", {{"kind", "code"}})), 0);
  EXPECT_THAT(capture.messages(),
              ElementsAre("No binding found for acme::jira — nothing removed.", "Unlinked acme::code"));
}

// A project the store does not hold (a misspelt slug) is set as the default all the same, and said.
TEST(BindingCommands, SetDefaultWritesTheWorkingFolderDotenvEveryTime) {
  BindingHome h;
  const stdfs::path env_file = h.env.work() / ".env";
  // Registering beta first means that the message about an unregistered project can come from
  // gamma alone.
  tovik::config::ProjectRegistry registry(h.store);
  registry.ensure("beta");
  registry.save();
  LogCapture capture;
  EXPECT_EQ(cli::detail::_cmd_set_default(args("set-default", {{"project", "beta"}})), 0);
  EXPECT_EQ(cli::detail::_cmd_set_default(args("set-default", {{"project", "beta"}})), 0);
  EXPECT_EQ(cli::detail::_cmd_set_default(args("set-default", {{"project", "gamma"}})), 0);
  EXPECT_THAT(capture.messages(),
              ElementsAre("Set default project: TOVIK_PROJECT=beta (added to " + env_file.string() + ")",
                          "Default project already beta — no change.",
                          "Updated default project: beta → gamma in " + env_file.string(),
                          "Project 'gamma' is not registered in " + h.store.string() +
                              "; registered: 'beta'. The default is set all the same; the first `tovik-ingest` of "
                              "it registers it."));
  const std::string text = tovik::util::fs::read_file(env_file);
  EXPECT_THAT(text, HasSubstr("TOVIK_PROJECT=gamma\n"));
  std::size_t comments = 0;
  for (std::size_t at = text.find("# changed via MCP at "); at != std::string::npos;
       at = text.find("# changed via MCP at ", at + 1)) {
    ++comments;
  }
  // Three calls give three comments, so the repeated beta, reported as no change, wrote one as
  // well.
  EXPECT_EQ(comments, 3u);
}

}  // namespace
