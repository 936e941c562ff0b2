/*
 * Checks when the slugs of several projects lead to the same DevOps token variable, and that the
 * token is refused in that case. Each parameter set writes registered projects and code bindings
 * to a temporary store, asks shared_devops_token for the other projects, and expects
 * refuse_shared_token to agree with the answer. Both functions get only the store folder and the
 * project or binding, so everything must be saved before they are called. Two separate tests fix
 * the wording of the message and the refusal when the registry cannot be read.
 */
#include "tovik/sources/token_sharing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/fs.h"

namespace src = tovik::sources;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::TempDir;

namespace {

// Leaves the config unset: the sharing check is driven by project and kind alone.
src::SourceBinding token_binding(const std::string& project, const std::string& kind) {
  src::SourceBinding b;
  b.project = project;
  b.kind = kind;
  return b;
}

struct SharingCase {
  std::vector<std::string> registered;
  std::vector<std::string> bound;  // projects with a code binding only
  // The project being asked about. It need not be registered or bound itself, as in the first
  // case.
  std::string project;
  std::string variable;
  std::vector<std::string> others;  // empty: the variable is the project's own
  std::string name;

  // Found by GoogleTest through argument-dependent lookup, so a failing case prints its name
  // instead of the bytes of the struct.
  friend void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }
};

class SharedDevopsToken : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharedDevopsToken, NamesEveryOtherKnownProjectOfTheVariable) {
  const SharingCase& c = GetParam();
  TempDir dir;
  tovik::config::ProjectRegistry registry(dir.path());
  for (const auto& slug : c.registered) registry.ensure(slug);
  // Without the save the slugs would stay in this object, and the functions under test look in the
  // folder.
  registry.save();
  for (const auto& project : c.bound) {
    src::SourceBinding code = token_binding(project, "code");
    src::put_binding(dir.path(), code);
  }

  const auto shared = src::shared_devops_token(dir.path(), c.project);
  // Asserted first, because the checks inside the if would be skipped silently when a sharing that
  // was expected is not found.
  ASSERT_EQ(shared.has_value(), !c.others.empty());
  if (shared) {
    EXPECT_EQ(shared->variable, c.variable);
    EXPECT_EQ(shared->others, c.others);
  }
  // Wrapped in a lambda so that both branches run the same call on a devops binding.
  const auto refuse = [&] { src::refuse_shared_token(dir.path(), token_binding(c.project, "devops")); };
  if (c.others.empty()) {
    EXPECT_NO_THROW(refuse());
  } else {
    EXPECT_THROW(refuse(), src::BindingRefused);
  }
  // A code binding holds no token, so nothing is shared.
  EXPECT_NO_THROW(src::refuse_shared_token(dir.path(), token_binding(c.project, "code")));
}

// Slugs collide when they reduce to one variable: "acme", "acme-" and "acme--" all give ACME,
// while "acme-web" gives ACME_WEB and "teama" gives TEAMA. In the case with three, the project's
// own binding "acme-" is not listed among the others.
INSTANTIATE_TEST_SUITE_P(
    Slugs, SharedDevopsToken,
    ::testing::Values(SharingCase{{"acme"}, {}, "acme-", "AZURE_DEVOPS_PAT_ACME", {"acme"},
                                  "trailing_dash_meets_registered"},
                      SharingCase{{"team-a"}, {}, "team--a", "AZURE_DEVOPS_PAT_TEAM_A", {"team-a"},
                                  "doubled_dash_meets_registered"},
                      SharingCase{{"acme", "acme-"}, {}, "acme", "AZURE_DEVOPS_PAT_ACME", {"acme-"},
                                  "registered_meets_trailing_dash"},
                      SharingCase{{"acme", "acme--"}, {"acme-"}, "acme-", "AZURE_DEVOPS_PAT_ACME", {"acme", "acme--"},
                                  "three_share_one_variable"},
                      // Known through its binding alone, before any ingest registered it.
                      SharingCase{{}, {"team-a"}, "team--a", "AZURE_DEVOPS_PAT_TEAM_A", {"team-a"},
                                  "known_by_binding_alone"},
                      SharingCase{{"acme", "acme-web", "team-b"}, {"team-a2"}, "acme-", "AZURE_DEVOPS_PAT_ACME",
                                  {"acme"}, "only_the_colliding_one_counts"},
                      SharingCase{{"acme-web", "acme-"}, {}, "acme-", "AZURE_DEVOPS_PAT_ACME", {},
                                  "no_collision_with_longer_slug"},
                      SharingCase{{"team-a", "teama"}, {}, "team-a", "AZURE_DEVOPS_PAT_TEAM_A", {},
                                  "no_collision_without_dash"}),
    [](const auto& info) { return info.param.name; });

TEST(SharedDevopsTokenMessage, NamesTheProjectsAndTheVariableOnOneLine) {
  const src::SharedToken shared{.project = "acme-", .variable = "AZURE_DEVOPS_PAT_ACME", .others = {"acme", "acme--"}};
  EXPECT_EQ(shared.message(),
            "project 'acme-' shares the DevOps token variable AZURE_DEVOPS_PAT_ACME with projects 'acme', 'acme--': "
            "whose token it holds cannot be told, so DevOps bindings, syncs and board writes of these projects are "
            "refused until only one of them maps to it (rename the others with tovik-admin rename-project, then review "
            "the grant rows naming the old or the new slugs with tovik-authz: grants name projects by slug).");
}

TEST(SharedDevopsTokenMessage, AnUnreadableRegistryRefusesTheToken) {
  TempDir dir;
  // Not JSON, so the registry cannot answer which projects exist. The check then refuses the token
  // instead of taking the list as empty.
  tovik::util::fs::atomic_write(dir / "projects.json", "not json");
  try {
    src::refuse_shared_token(dir.path(), token_binding("acme", "devops"));
    FAIL() << "not refused";
  } catch (const src::BindingRefused& refused) {
    // Compares the start of the text up to the colon; the parser's own words after it are left
    // open.
    EXPECT_THAT(refused.what(), HasSubstr("cannot tell whether another project shares the DevOps token variable "
                                          "AZURE_DEVOPS_PAT_ACME of project 'acme', so it is not used: "));
  }
}

}  // namespace
