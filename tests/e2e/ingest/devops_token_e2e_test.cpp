// Two projects whose slugs differ only in punctuation read their DevOps token from one variable:
// the real tovik-ingest warns when the second one is registered and refuses to link a board for
// either, the real tovik-scheduler runs no export for them, and the real tovik-server (over stdio)
// neither links, syncs nor writes to the board for them. Projects whose variables differ are the
// control.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "support/devops_board.h"
#include "support/stdio_session.h"
#include "support/operator_run.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using tovik::util::env::ScopedVar;

constexpr const char* kToken = "first-project-token-5f2c";
constexpr const char* kSharing = "shares the DevOps token variable";

struct TokenCase {
  std::string first;     // registered and linked first; holds the token
  std::string second;    // registered after it
  std::string variable;  // the first project's token variable
  bool shared;           // whether the second project maps to it too
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.first << " then " << c.second; }

// The structured result of each tool call, in order, from one stdio session of tovik-server
// whose session project is `project`.
std::vector<json> server_calls(const IngestHome& h, const std::string& project, const std::vector<ToolCall>& calls) {
  const auto run = serve_session(h, project, calls);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(kToken)));
  return stdio_session_results(run.out, calls.size());
}

class DevopsTokenE2E : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DevopsTokenE2E, AVariableTwoProjectsMapToServesNeither) {
  const TokenCase& c = GetParam();
  IngestHome h;
  DevopsBoard board(kToken);
  board.add_item(12, {});
  const stdfs::path exported = h.root() / "exported";
  const stdfs::path exporter = h.root() / "export_devops";
  // Records the token variables it was given (names only), then mirrors the sample's work items.
  util::fs::atomic_write(exporter,
                         "#!/bin/sh\nset -e\nmkdir -p '" + exported.string() +
                             "'\nenv | grep '^AZURE_DEVOPS_PAT' | cut -d= -f1 | sort > '" + exported.string() +
                             "'/\"$TOVIK_PROJECT\"\nmkdir -p \"$TOVIK_DEVOPS_MIRROR_DIR\"\ncp '" +
                             (h.sample() / "devops").string() + "'/*.md \"$TOVIK_DEVOPS_MIRROR_DIR/\"\n",
                         {.new_file_mode = 0755});
  const ScopedVar exporter_var("TOVIK_EXPORT_DEVOPS_PATH", exporter.string());
  const ScopedVar org("TOVIK_DEVOPS_ORG", board.org_url());
  const ScopedVar ado_project("TOVIK_DEVOPS_PROJECT", std::nullopt);
  const ScopedVar write_mode("TOVIK_DEVOPS_WRITE", "direct");
  const ScopedVar shared_pat("AZURE_DEVOPS_PAT", std::nullopt);
  const ScopedVar own_pat(c.variable, kToken);
  const ScopedVar scheduler_off("TOVIK_SCHED_ENABLED", std::nullopt);
  const ScopedVar one_attempt("TOVIK_SCHED_MAX_RETRIES", "1");
  // Each project its own code folder: no code ingest reads a folder another project's code came from.
  const auto register_project = [&](const std::string& project) {
    const stdfs::path folder = h.root() / "code" / project;
    tovik::testing::write_file(folder / "app.py", "def ship(order):\n    return order\n");
    const CliRun r = h.run({"code", "--path", folder.string(), "--project", project});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  const auto link_devops = [&](const std::string& project, const std::string& interval) {
    return h.run({"link-devops", "--project", project, "--root-id", "1201", "--org", board.org_url(),
                  "--project-name", "proj", "--interval", interval});
  };
  // What each refusal says, naming both projects and the variable.
  const auto sharing = [&](const std::string& project, const std::string& other) {
    return "project '" + project + "' " + kSharing + " " + c.variable + " with project '" + other + "'";
  };

  register_project(c.first);
  ASSERT_EQ(link_devops(c.first, "3600").status, 0);
  const CliRun second = register_project(c.second);
  if (c.shared) {
    EXPECT_THAT(second.err, HasSubstr(sharing(c.second, c.first)));
  } else {
    EXPECT_THAT(second.err, Not(HasSubstr(kSharing)));
  }

  // Linking a board: refused for either project while they share the variable.
  for (const std::string& project : {c.second, c.first}) {
    const CliRun r = link_devops(project, project == c.first ? "3600" : "0");
    EXPECT_EQ(r.status, c.shared ? 2 : 0) << project << ": " << r.err;
    if (c.shared) {
      EXPECT_THAT(r.err, HasSubstr(sharing(project, project == c.first ? c.second : c.first)));
    }
  }
  EXPECT_EQ(sources::get_binding(h.store(), c.second, "devops").has_value(), !c.shared);

  // The scheduler's sync of the first project's board: no export, so no token, while shared.
  const CliRun scheduled = h.run_program(kScheduler, {"--once", "--location", "cloud"});
  EXPECT_EQ(scheduled.status, c.shared ? 1 : 0) << scheduled.err;
  if (c.shared) {
    EXPECT_THAT(scheduled.err, HasSubstr(sharing(c.first, c.second)));
    EXPECT_FALSE(stdfs::exists(exported / c.first));
  } else {
    EXPECT_EQ(util::fs::read_file(exported / c.first), c.variable + "\n");
  }
  EXPECT_THAT(scheduled.out + scheduled.err, Not(HasSubstr(kToken)));

  // The server's binding, sync and board-write tools, for the session's project c.first.
  const auto results = server_calls(
      h, c.first,
      {{"link_devops", {{"project", c.second}, {"root_id", 1202}, {"org", board.org_url()}, {"interval", 0}}},
       {"sync_source", {{"project", c.first}, {"kind", "devops"}}},
       {"devops_add_comment", {{"work_item_id", "WI-12"}, {"text", "Root cause found"}, {"confirm", true}}}});
  if (c.shared) {
    EXPECT_EQ(results[0], (json{{"error", sharing(c.second, c.first) + ": " + std::string(
        "whose token it holds cannot be told, so DevOps bindings, syncs and board writes of these projects are "
        "refused until only one of them maps to it (rename the others with tovik-admin rename-project, then review "
        "the grant rows naming the old or the new slugs with tovik-authz: grants name projects by slug).")}}));
    EXPECT_THAT(results[1].value("error", ""), HasSubstr(sharing(c.first, c.second)));
    EXPECT_THAT(results[2].value("error", ""), HasSubstr(sharing(c.first, c.second)));
    EXPECT_TRUE(board.requests().empty());
    EXPECT_FALSE(stdfs::exists(exported / c.first));
  } else {
    EXPECT_EQ(results[0].value("linked", ""), c.second + "::devops");
    EXPECT_EQ(results[1], (json{{"synced", c.first + "::devops"}, {"ok", true}, {"exit_code", 0}}));
    EXPECT_EQ(results[2].value("applied", false), true) << results[2];
    EXPECT_EQ(board.item(12).comments.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SlugPairs, DevopsTokenE2E,
    ::testing::Values(TokenCase{"acme", "acme-", "AZURE_DEVOPS_PAT_ACME", true},
                      TokenCase{"team-a", "team--a", "AZURE_DEVOPS_PAT_TEAM_A", true},
                      TokenCase{"acme", "acme-web", "AZURE_DEVOPS_PAT_ACME", false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      return std::string(info.param.shared ? "Shared" : "Own") + std::to_string(info.index);
    });

}  // namespace
}  // namespace tovik::testing::ingest_e2e
