/*
 * Tests the ingest command from its arguments inward: the option parser, the guard that turns
 * scope options into values, and main with the snapshot that follows a run. Home gives a test a
 * private user home with the default store path beneath it, and is built before the guard or main
 * is called because those depend on the environment. parse() feeds the guard tests with real
 * parser results, while the last test goes through main.
 */
#include "tovik/commands/ingest/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "config/config_env.h"
#include "tovik/commands/ingest/scope.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace cli = tovik::cli;
namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

// A private HOME with the default Tovik home under it and no TOVIK_ variables.
struct Home {
  // env, dir and store are set up, in that order, before this body. The last two come from the
  // user home, not from TOVIK_HOME, so removing the variable makes the command's default store
  // agree with store.
  Home() { env.unset("TOVIK_HOME"); }
  tovik::testing::ConfigEnv env;
  stdfs::path dir = env.user_home();
  stdfs::path store = dir / ".tovik" / "data";
};

cli::Args parse(const std::vector<std::string>& argv) {
  auto result = cli::detail::_build_parser().parse(argv);
  // exit_status is set when parsing ended in help or an error. EXPECT is used because ASSERT
  // returns without a value, which does not compile in a function that returns one.
  EXPECT_FALSE(result.exit_status) << result.err;
  return result.args;
}

TEST(IngestParser, ScopeAndModelOptions) {
  // --agentic without a value picks a default model; in the next call the word after it, copilot,
  // is taken instead.
  auto args = parse({"specs", "--agentic"});
  EXPECT_EQ(args.text("agentic"), "gpt-5-mini");
  EXPECT_EQ(args.text("reasoning_effort"), std::nullopt);
  EXPECT_FALSE(args.flag("full"));
  args = parse({"code", "--agentic", "copilot", "--env", "qa-2", "--summary-lang", "German", "--full"});
  EXPECT_EQ(args.text("agentic"), "copilot");
  EXPECT_EQ(args.text("environment"), "qa-2");
  EXPECT_EQ(args.text("summary_lang"), "German");
  EXPECT_TRUE(args.flag("full"));
  EXPECT_FALSE(args.flag("yes"));  // code has --yes too: it confirms removing a whole axis
  args = parse({"all", "--path", "/somewhere"});
  EXPECT_EQ(args.text("path"), "/somewhere");
  EXPECT_FALSE(args.has("full"));
  args = parse({"link-devops", "--root-id", "42"});
  EXPECT_EQ(args.integer("interval"), 3600);
  EXPECT_EQ(args.text("location"), "cloud");

  const auto parser = cli::detail::_build_parser();
  const auto project_error = parser.parse({"bugs", "--project", std::string(33, 'a')});
  EXPECT_EQ(project_error.exit_status, 2);
  EXPECT_THAT(project_error.err, HasSubstr("argument --project: Invalid project slug '" + std::string(33, 'a') + "'"));
  const auto help = parser.parse({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, HasSubstr("Tovik ingestion CLI."));
  EXPECT_THAT(help.out, HasSubstr("Ingest all axes (specs + bugs + devops)."));
  // --path of a staged axis is remembered, not read for one run only; all takes it too.
  const auto help_of = [&parser](const char* command) {
    // Help text is wrapped, so runs of whitespace are folded to one space; a phrase is then found
    // wherever the lines break.
    return std::regex_replace(parser.parse({command, "--help"}).out, std::regex("\\s+"), " ");
  };
  EXPECT_THAT(help_of("all"), HasSubstr("--path PATH Ingest this folder on specs, bugs and devops, each axis taking "
                                        "its own kind of files. It is remembered as a source of each of the three"));
  for (const char* axis : {"specs", "bugs", "devops"}) {
    EXPECT_THAT(help_of(axis), HasSubstr("It is remembered as a source of the axis: every later run of the axis that "
                                         "has a folder to read (this option, or the setting's folder) ingests it again"))
        << axis;
    EXPECT_THAT(help_of(axis), ::testing::Not(HasSubstr("Override the source dir for this run"))) << axis;
  }
  // The code axis differs from the staged ones: its --path counts for one run and is not
  // remembered.
  EXPECT_THAT(parser.parse({"code", "--help"}).out, HasSubstr("Override the source dir for this run."));
  EXPECT_THAT(parser.parse({"code", "-h"}).out, HasSubstr("--yes                 Confirm a run that would remove every"));
}

TEST(IngestStoreGuard, AcceptsTheConfiguredStoreHoweverWrittenAndPassesTheScopeAsValues) {
  Home h;
  stdfs::create_directories(h.store);
  // The link needs a real target, as its path matches the store's only once the link is followed.
  stdfs::create_directory_symlink(h.store, h.dir / "link");
  for (const std::string& given : {std::string("~/.tovik/data"), (h.dir / "link").string(), h.store.string() + "/"}) {
    const auto values =
        cli::detail::_scope_values(parse({"specs", "--persist-dir", given, "--project", "acme", "--env", "qa"}));
    // The guard compares places but passes on the spelling: ~ is expanded, while the link and the
    // trailing slash come through unchanged.
    const std::string expected = given[0] == '~' ? h.store.string() : given;
    EXPECT_EQ(values, (cli::detail::ScopeValues{{"environment", "qa"}, {"persist_dir", expected}, {"project", "acme"}}));
    // Nothing reaches the process environment.
    EXPECT_EQ(tovik::util::env::get("TOVIK_PERSIST_DIR"), std::nullopt);
    EXPECT_EQ(tovik::util::env::get("TOVIK_PROJECT"), std::nullopt);
    EXPECT_EQ(tovik::util::env::get("TOVIK_ENVIRONMENT"), std::nullopt);
  }
  // Without scope options the map is empty; no default is filled in.
  EXPECT_EQ(cli::detail::_scope_values(parse({"specs"})), cli::detail::ScopeValues{});
}

TEST(IngestStoreGuard, RefusesAnotherStoreWithStatusTwo) {
  Home h;
  const stdfs::path other = h.dir / "other";
  LogCapture capture;
  // Caught by hand because EXPECT_THROW alone would not check the status.
  try {
    cli::detail::_scope_values(parse({"specs", "--persist-dir", other.string()}));
    FAIL() << "the guard accepted another store";
  } catch (const cli::ExitRequest& exit) {
    EXPECT_EQ(exit.status(), 2);
  }
  EXPECT_THAT(capture.messages(),
              Contains("--persist-dir " + other.string() + " conflicts with the configured store " + h.store.string() +
                       ".\nChanging the store via the CLI is not allowed — use the tovik UI\nto migrate the store to a "
                       "new location.\nRemove --persist-dir, or update TOVIK_PERSIST_DIR in " +
                       (h.dir / ".tovik" / ".env").string() + "."));
}

TEST(IngestStoreGuard, TheStoreNamedInTheHomeDotenvIsTheConfiguredOne) {
  Home h;
  const stdfs::path custom = h.dir / "custom-store";
  stdfs::create_directories(h.dir / ".tovik");
  tovik::util::fs::atomic_write(h.dir / ".tovik" / ".env", "TOVIK_PERSIST_DIR=" + custom.string() + "\n");
  EXPECT_EQ(cli::detail::_scope_values(parse({"specs", "--persist-dir", custom.string()})).at("persist_dir"),
            custom.string());
  // The store named in the dotenv replaces the default, so the default path is now the one
  // refused.
  EXPECT_THROW(cli::detail::_scope_values(parse({"specs", "--persist-dir", h.store.string()})), cli::ExitRequest);
}

TEST(IngestMain, SnapshotFollowsOnlyStatusZeroAndItsFailureIsTheRunsFailure) {
  Home h;
  {
    LogCapture capture;
    EXPECT_EQ(cli::main({"bindings"}), 0);
    EXPECT_THAT(capture.messages(), ElementsAre("No source bindings registered."));
  }
  // Stays set to the end of the test, so the unlink below also runs with snapshots on.
  ScopedVar snapshots("TOVIK_SNAPSHOT_ENABLED", "yes");
  {
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    // Snapshots on without an account: the backup is tried and fails, and so does the run.
    EXPECT_EQ(cli::main({"bindings"}), 1);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("tovik-ingest bindings: the local store holds this run's data, but its snapshot backup "
                          "failed"));
    EXPECT_THAT(capture.messages(),
                Contains("snapshot: backup failed (Snapshots enabled but neither TOVIK_SNAPSHOT_CONNECTION_STRING "
                         "nor TOVIK_SNAPSHOT_ACCOUNT_URL is set.) \u2014 local state unaffected."));
  }
  LogCapture capture;
  // A failed backup would give status 1 too, so the log decides: its single message shows that no
  // backup was tried after the miss. demo-project is the project used when none is named.
  EXPECT_EQ(cli::main({"unlink", "--kind", "code"}), 1);
  EXPECT_THAT(capture.messages(), ElementsAre("No binding found for demo-project::code — nothing removed."));
  EXPECT_EQ(cli::main({"specs", "--project", "Bad"}), 2);
}

}  // namespace
