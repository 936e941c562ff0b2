// tovik-admin's command line end to end: bad arguments and an install without
// its package data are one line and the right status, touching nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"

namespace admin_e2e {
namespace {

// Runs the real tovik-admin binary through AdminHome and judges it from outside, by exit status,
// captured output and what is left on disk. The first test feeds one shared home a table of bad
// command lines, then reads the help texts and tries a slug of the greatest valid length. The
// second copies the program into a bare install tree under the home's root and runs that copy, so
// the missing data is a property of the tree and not of the arguments.
TEST(AdminE2E, UsageErrorsExitTwoBeforeAnythingIsTouched) {
  AdminHome h;
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // Each message names the argument at fault, so a case cannot pass by failing on some other
  // argument.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: command"},
      {{"rename-project", "Alpha", "beta"}, "argument old_slug: Invalid project slug 'Alpha'"},
      {{"rename-project", "alpha", std::string(33, 'b')}, "argument new_slug: Invalid project slug"},
      {{"drop-project", "demo", "--env", "Prod"}, "argument --env: Invalid environment"},
      {{"show-collection-names", ".."}, "argument slug: Invalid project slug '..'"},
      {{"flush", "demo", "--axis", "code"}, "argument --axis: invalid choice: 'code'"},
      {{"rollback", "demo", "--zone", "code"}, "argument --zone: invalid choice: 'code'"},
      {{"rollback", "demo"}, "the following arguments are required: --zone"},
      {{"new-spec", "story", "--id", "US-1"}, "the following arguments are required: --title"},
      {{"new-spec", "memo", "--id", "US-1", "--title", "x"}, "argument kind: invalid choice: 'memo'"},
  };
  for (const auto& c : cases) {
    const CliRun r = h.admin(c.argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("usage: tovik-admin"));
  }
  // Checked once after the loop: all cases share this home, so a registry written by any one of
  // them would still be here.
  EXPECT_FALSE(stdfs::exists(h.store() / "projects.json"));

  const CliRun help = h.admin({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::vector<std::string> order = {"list-projects", "seed-help",     "rename-project", "drop-project",
                                          "flush",         "reset",         "rollback",       "show-collection-names",
                                          "new-spec",      "list-models",   "test-runtime",   "graph-check",
                                          "rebuild-graph", "reindex",       "promote-memory"};
  // The braces pin both ends of the joined list, so adding, removing or reordering a command in
  // the program fails here until the list above is changed too.
  EXPECT_THAT(help.out, HasSubstr("{" + tovik::util::text::join(order, ",") + "}"));
  EXPECT_THAT(help.out, HasSubstr("Tovik admin CLI — manage the project registry."));
  // Without a terminal nothing is asked, so no scheduled task needs --force: its help says so.
  const CliRun rebuild = h.admin({"rebuild-graph", "--help"});
  EXPECT_EQ(rebuild.status, 0);
  // Help text is wrapped over several lines; folding each run of whitespace into one space lets
  // the sentence match wherever it breaks.
  EXPECT_THAT(std::regex_replace(rebuild.out, std::regex("\\s+"), " "),
              HasSubstr("--force Skip the confirmation, which is asked only when standard input is a terminal (a "
                        "scheduled task or another program is never asked)."));
  // A 32-character slug is a valid one (and simply not registered).
  const CliRun longest = h.admin({"show-collection-names", "a" + std::string(31, 'b')});
  // Usage errors exit 2 as well, so only the message below shows that the slug passed validation
  // and failed at the lookup.
  EXPECT_EQ(longest.status, 2);
  EXPECT_THAT(longest.err, HasSubstr("not registered. Run `tovik-ingest` first."));
}

TEST(AdminE2E, AnInstallWithoutItsPackageDataSaysSo) {
  AdminHome h;
  // A copy of the program beside an empty share/tovik: no templates, no guide.
  const stdfs::path bin = h.root() / "install" / "bin";
  stdfs::create_directories(bin);
  stdfs::create_directories(h.root() / "install" / "share" / "tovik");
  // This overload throws on failure, so the target directory has to exist first.
  stdfs::copy_file(kAdmin, bin / "tovik-admin");
  CliRun r = h.run_program(bin / "tovik-admin", {"new-spec", "story", "--id", "US-1", "--title", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("story"));
  // Exactly one newline means the error comes without a usage block before it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = h.run_program(bin / "tovik-admin", {"seed-help"});
  // Status 1 here, unlike the 2 that new-spec gives for its missing template.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("tovik-admin seed-help: error: specs source not found: "));
}

}  // namespace
}  // namespace admin_e2e
