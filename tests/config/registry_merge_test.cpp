// Registries of homes sharing one set of snapshots: a home's own changes
// replayed onto another copy, the guard that keeps a publish from losing what
// another home registered, and a restore that keeps what lies in the store.

#include "tovik/config/registry_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovik/util/text.h"

namespace tovik::config {
namespace {

// "larkspur=001@t1#u1:dev,prd wren=002@t2:dev": slug, id, creation stamp,
// identity (none without "#") and environments of each project.
std::vector<ProjectRecord> registry(const std::string& listing) {
  std::vector<ProjectRecord> records;
  for (const auto& item : util::text::split(listing, " ")) {
    if (item.empty()) continue;
    const std::string text(item);
    // In "larkspur=001@t1#u1:dev,prd" the marks stand at 8, 12 and 18, with "#" at 15, so the id
    // is the three characters from 9 and the stamp the two from 13.
    const auto equals = text.find('='), at = text.find('@'), colon = text.find(':');
    // Without "#" the search gives npos, and the minimum falls back to the colon. The stamp then
    // runs up to the colon, and hash == colon tells the code below that there is no identity.
    const auto hash = std::min(text.find('#'), colon);
    ProjectRecord record{.id = text.substr(equals + 1, at - equals - 1),
                         .slug = text.substr(0, equals),
                         .created = text.substr(at + 1, hash - at - 1)};
    if (hash != colon) record.uid = text.substr(hash + 1, colon - hash - 1);
    if (colon != std::string::npos) {
      for (const auto& environment : util::text::split(text.substr(colon + 1), ",")) {
        record.environments.emplace_back(environment);
      }
    }
    records.push_back(record);
  }
  // The order within a listing does not matter: one written as l, w, h becomes h, l, w. Expected
  // results are therefore written in slug order.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return records;
}

// The registry in the form registry() reads, or "conflict: <message>".
template <class Merge>
std::string outcome(const Merge& merge) {
  // Turning a conflict into text lets one column of a case table hold either a listing or a
  // message. Other exceptions are not caught here and fail the test.
  try {
    std::string listing;
    for (const auto& record : merge()) {
      // Environments are joined in the order the record holds them, so a comparison checks that
      // order too. The colon is written even when there are none, as in "q=002@t2#u2:".
      listing += (listing.empty() ? "" : " ") + record.slug + "=" + record.id + "@" + record.created +
                 (record.uid.empty() ? "" : "#" + record.uid) + ":" + util::text::join(record.environments, ",");
    }
    return listing;
  } catch (const RegistryConflict& e) {
    return std::string("conflict: ") + e.what();
  }
}

// Code pins travel environment by environment: a home publishes the pins it made or ended, and a
// pin another home made for another environment stays; an environment dropped here ends its pin.
TEST(RegistryMerge, CodePinsArePublishedEnvironmentByEnvironment) {
  // Pins made here differ in their folder alone, so comparing them shows which side a pin came
  // from.
  const auto pin = [](const std::string& folder) { return CodePin{folder, "", "host", "2026-01-01T00:00:00Z"}; };
  const std::vector<ProjectRecord> base = registry("larkspur=001@t1#u1:dev,qa,prd");
  std::vector<ProjectRecord> local = base;
  // Compared with the base, this home made one change to pins, for dev, and one to environments,
  // dropping prd.
  local[0].code_pins["dev"] = pin("/code/dev");
  local[0].environments = {"dev", "qa"};
  std::vector<ProjectRecord> remote = base;
  // The other home pinned qa, which this home left alone, and prd, which this home dropped.
  remote[0].code_pins["qa"] = pin("/code/qa");
  remote[0].code_pins["prd"] = pin("/code/prd");
  const auto merged = merge_registry_changes(base, local, remote);
  ASSERT_EQ(merged.size(), 1u);
  // The dev pin comes from here and the qa pin from the copy. The prd pin goes with its
  // environment, although the copy had just gained it.
  const std::map<std::string, CodePin> expected = {{"dev", pin("/code/dev")}, {"qa", pin("/code/qa")}};
  EXPECT_EQ(merged[0].code_pins, expected);
  EXPECT_EQ(merged[0].code_pin_of("prd"), std::nullopt);
}

// A record written while one pin served every environment is read as the pin of each environment
// without its own, and written back as it was.
TEST(RegistryMerge, APinFromBeforeEnvironmentsStandsForEachEnvironmentWithoutItsOwn) {
  // The record holds both forms at once: "code_pin" for the whole project and "code_pins" with an
  // entry for qa alone.
  const std::string text = R"({"projects": {"larkspur": {"code_pin": {"folder": "/code/all", "host": "h", )"
                           R"("identity": "", "pinned": "t"}, "code_pins": {"qa": {"folder": "/code/qa", "host": "h", )"
                           R"("identity": "", "pinned": "t"}}, "created": "t1", "description": "", )"
                           R"("environments": ["dev", "qa"], "id": "001"}}, "version": 1})";
  const auto records = parse_registry_file(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].code_pin_of("dev")->folder, "/code/all");
  // The project does not list prd among its environments, yet the shared pin still answers for it.
  EXPECT_EQ(records[0].code_pin_of("prd")->folder, "/code/all");
  EXPECT_EQ(records[0].code_pin_of("qa")->folder, "/code/qa");
  // Reading, writing and reading again must give equal records, so neither form of pin may get
  // lost or changed on the way.
  EXPECT_EQ(parse_registry_file(registry_file_text(records)), records);
}

// The merge has three sides: what differs between base and local is a change made here, and that
// change alone is applied to remote. With prd in the base but not in local, a copy listing col,
// dev and prd ends with col and dev; col stays because this home never touched it.
TEST(RegistryMerge, AHomePublishesItsOwnChangesOntoTheCopyThereAndNothingElse) {
  const struct {
    const char* label;
    // The state this home last started from. When it is empty nothing counts as dropped here, and
    // each local project is treated as a new registration.
    const char* base;
    // Against the base, l=001@t1 turned into heron=001@t1 is a rename, as id and stamp agree.
    // w=002@t2 turned into w=002@t9 is a drop and a new project, as the stamp differs.
    const char* local;
    // Matching with the copy is stricter. With identity u2 on both sides, a drop of w also removes
    // the project the copy calls wren; without identities, wren=002@t2 is taken for another
    // project and stays.
    const char* remote;
    // Where a local registration meets a project the copy already holds, the copy's stamp is kept
    // and the environments are joined: l=001@t5:dev onto l=001@t1:col gives l=001@t1:col,dev. A
    // clash of id or slug gives a message and no merged registry at all.
    const char* merged;
  } cases[] = {
      {"a home that changed nothing keeps what another registered", "l=001@t1:dev", "l=001@t1:dev",
       "l=001@t1:dev w=002@t2:dev", "l=001@t1:dev w=002@t2:dev"},
      {"registered here", "l=001@t1:dev", "l=001@t1:dev h=003@t3:dev", "l=001@t1:dev w=002@t2:dev",
       "h=003@t3:dev l=001@t1:dev w=002@t2:dev"},
      {"an environment registered here", "l=001@t1:dev", "l=001@t1:dev,prd", "l=001@t1:col,dev w=002@t2:dev",
       "l=001@t1:col,dev,prd w=002@t2:dev"},
      {"an environment dropped here", "l=001@t1:dev,prd", "l=001@t1:dev", "l=001@t1:col,dev,prd",
       "l=001@t1:col,dev"},
      {"dropped here", "l=001@t1:dev w=002@t2:dev", "l=001@t1:dev", "l=001@t1:dev w=002@t2:dev h=003@t3:dev",
       "h=003@t3:dev l=001@t1:dev"},
      {"dropped here after a rename elsewhere", "w=002@t2#u2:dev", "", "wren=002@t2#u2:dev", ""},
      {"without identities, a project renamed elsewhere is another project", "w=002@t2:dev", "", "wren=002@t2:dev",
       "wren=002@t2:dev"},
      {"renamed here", "l=001@t1:dev", "heron=001@t1:dev", "l=001@t1:dev w=002@t2:dev",
       "heron=001@t1:dev w=002@t2:dev"},
      {"renamed here after a drop elsewhere", "l=001@t1:dev", "heron=001@t1:dev", "w=002@t2:dev", "w=002@t2:dev"},
      {"dropped and made again under its name here", "w=002@t2:dev", "w=002@t9:prd", "w=002@t2:dev",
       "w=002@t9:prd"},
      {"no known base: every local project counts as registered here", "", "l=001@t5:dev",
       "l=001@t1:col w=002@t2:dev", "l=001@t1:col,dev w=002@t2:dev"},
      {"changes already in the copy", "l=001@t1:dev", "heron=001@t1:dev,prd h=003@t3:dev",
       "heron=001@t1:dev,prd h=003@t3:dev", "h=003@t3:dev heron=001@t1:dev,prd"},
      {"an id registered here that the copy gives to another project", "l=001@t1:dev",
       "l=001@t1:dev h=002@t3:dev", "l=001@t1:dev w=002@t2:dev",
       "conflict: project 'h' (id 002) was registered here, but the other registry gives id 002 to project 'w'"},
      {"a slug registered here that the copy holds under another id", "", "w=003@t3:dev", "w=002@t2:dev",
       "conflict: project 'w' (id 003) was registered here, but the other registry holds project 'w' (id 002)"},
      {"renamed here to a slug the copy holds", "l=001@t1:dev", "h=001@t1:dev", "l=001@t1:dev h=002@t2:dev",
       "conflict: project 'h' (id 001) was renamed here from 'l', but the other registry holds project 'h' (id "
       "002)"},
      // Two homes registering at once may pick one id and one stamp: the identity tells them apart.
      {"two projects registered at once under one id and stamp", "", "alpha=003@t7#ua:dev", "beta=003@t7#ub:dev",
       "conflict: project 'alpha' (id 003) was registered here, but the other registry gives id 003 to project "
       "'beta'"},
      {"two projects registered at once under one slug, id and stamp", "", "alpha=003@t7#ua:dev",
       "alpha=003@t7#ub:prd",
       "conflict: project 'alpha' (id 003) was registered here, but the other registry holds another project "
       "'alpha' (id 003) (created t7)"},
      {"the same project under another id", "", "alpha=003@t7#ua:dev", "alpha=004@t7#ua:dev",
       "conflict: project 'alpha' (id 003) is the project the other registry holds under id 004 as 'alpha'"},
      {"an identity only one side records: the same id and slug", "", "l=001@t5#u9:dev", "l=001@t1:col",
       "l=001@t1:col,dev"},
      {"the same identity renamed in the copy", "l=001@t1#u1:dev", "l=001@t1#u1:dev,prd",
       "heron=001@t1#u1:dev w=002@t2:dev", "heron=001@t1#u1:dev,prd w=002@t2:dev"},
  };
  for (const auto& c : cases) {
    // The listings are parsed afresh for each case, so no case can affect the next.
    EXPECT_EQ(outcome([&] { return merge_registry_changes(registry(c.base), registry(c.local), registry(c.remote)); }),
              c.merged)
        << c.label;
  }
}

TEST(RegistryMerge, ARestoreKeepsEveryProjectAndEnvironmentWhoseRowsLieHere) {
  // Rows are keyed by project id rather than slug, so they are still found after a rename. Id 001
  // has none, which is why the prd environment that l lists locally is not carried over; id 004
  // belongs to no project in the cases.
  const std::map<std::string, std::set<std::string>> rows = {{"002", {"dev", "prd"}}, {"004", {"dev"}}};
  const struct {
    const char* label;
    // The copy being restored is the starting point: its names win, and local entries are added
    // only for rows.
    const char* remote;
    // Being listed here is not enough to be kept. Of w's col, dev and prd, rows lie in dev and
    // prd, so a copy with dev alone gains prd and col is left behind.
    const char* local;
    // A project with rows that the copy cannot take in, because its id belongs to another there,
    // stops the restore with a conflict, so those rows are never left to a different project.
    const char* installed;
  } cases[] = {
      {"the copy as it is where nothing of the local registry holds rows", "l=001@t1:dev", "l=001@t1:dev,prd",
       "l=001@t1:dev"},
      {"a project the copy lacks", "l=001@t1:dev", "l=001@t1:dev w=002@t2:dev",
       "l=001@t1:dev w=002@t2:dev"},
      {"an environment the copy lacks, only where rows lie", "w=002@t2:dev", "w=002@t2:col,dev,prd",
       "w=002@t2:dev,prd"},
      {"a project renamed in the copy keeps its new name", "wren=002@t2#u2:col", "w=002@t2#u2:dev",
       "wren=002@t2#u2:col,dev"},
      {"a project without identity renamed in the copy cannot be told from another", "wren=002@t2:col",
       "w=002@t2:dev",
       "conflict: project 'w' (id 002) was kept here, as its tables hold rows, but the other registry gives id 002 "
       "to project 'wren'"},
      {"a project registered at once elsewhere under its id and stamp", "h=002@t2#uh:dev", "w=002@t2#uw:dev",
       "conflict: project 'w' (id 002) was kept here, as its tables hold rows, but the other registry gives id 002 "
       "to project 'h'"},
      {"a project whose id the copy gives to another", "h=002@t7:dev", "w=002@t2:dev",
       "conflict: project 'w' (id 002) was kept here, as its tables hold rows, but the other registry gives id 002 "
       "to project 'h'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return registry_keeping_rows(registry(c.remote), registry(c.local), rows); }),
              c.installed)
        << c.label;
  }
}

// Copies written apart, by homes registering at once, come to list every
// project: each takes the pairs other copies list for themselves, except what
// this home dropped, and never a project whose slug or id it gives to another.
TEST(RegistryMerge, ACopyTakesThePairsOtherCopiesListForThemselves) {
  const struct {
    const char* label;
    // The copy as a merge left it, to which the listed pairs of project and environment are added.
    const char* merged;
    // Base and local serve to recognise what was dropped here. With prd in the base but not in
    // local, a listed prd is ignored; with prd in neither, it is news from elsewhere and is added.
    const char* base;
    const char* local;
    // A listed project is matched by its identity first: p with u1 is the q of the merged copy, so
    // the old name does not come back as a second project.
    const char* listed;
    const char* result;
    // Unlike the merge above, a clash here does not throw. The listed project is skipped, the copy
    // keeps its own, and the reason is reported: q cannot join under id 001 while p holds it.
    const char* left_out;
  } cases[] = {
      {"a project another home registered at once", "p=001@t1#u1:dev a=002@t2#ua:dev", "p=001@t1#u1:dev",
       "p=001@t1#u1:dev a=002@t2#ua:dev", "b=003@t2#ub:dev", "a=002@t2#ua:dev b=003@t2#ub:dev p=001@t1#u1:dev", ""},
      {"an environment of a project listed by its own copy", "p=001@t1#u1:dev", "p=001@t1#u1:dev",
       "p=001@t1#u1:dev", "p=001@t1#u1:prd", "p=001@t1#u1:dev,prd", ""},
      {"a renamed project, by its identity", "q=001@t1#u1:dev", "p=001@t1#u1:dev", "q=001@t1#u1:dev",
       "p=001@t1#u1:dev", "q=001@t1#u1:dev", ""},
      {"a project dropped here", "", "p=001@t1#u1:dev", "", "p=001@t1#u1:dev", "", ""},
      {"an environment dropped here", "p=001@t1#u1:dev", "p=001@t1#u1:dev,prd", "p=001@t1#u1:dev",
       "p=001@t1#u1:prd", "p=001@t1#u1:dev", ""},
      {"a project whose id the copy gives to another", "p=001@t1#u1:dev", "", "p=001@t1#u1:dev",
       "q=001@t3#u3:dev", "p=001@t1#u1:dev",
       "project 'q' (id 001) was listed by its own copy, but the other registry gives id 001 to project 'p'"},
  };
  for (const auto& c : cases) {
    // A new list for each case keeps the messages of one out of the next.
    std::vector<std::string> left_out;
    EXPECT_EQ(outcome([&] {
                return with_listed_pairs(registry(c.merged), registry(c.base), registry(c.local), registry(c.listed),
                                         left_out);
              }),
              c.result)
        << c.label;
    // An empty string here means that nothing was left out, so a message that was not expected
    // fails the case as well.
    EXPECT_EQ(util::text::join(left_out, " | "), c.left_out) << c.label;
  }
}

// What a merged copy no longer lists although this home kept it: the guard
// every registry publish passes, whatever the merge made of the copy.
TEST(RegistryGuard, APublishLosesOnlyWhatThisHomeDroppedOrRenamed) {
  // The projects built here share one creation stamp, so the guard cannot tell them apart by it
  // and must go by slug, id and identity.
  const auto project = [](const std::string& slug, const std::string& id, std::vector<std::string> environments) {
    return ProjectRecord{.id = id, .slug = slug, .created = "2025-05-01T10:00:00Z",
                                 .environments = std::move(environments)};
  };
  using Records = std::vector<ProjectRecord>;
  // Alpha, beta, omega and gamma all have id 002 on purpose: an equal id alone must not pass for
  // the same project.
  const auto alpha = project("alpha", "002", {"prd", "dev"});
  const auto alpha_prd = project("alpha", "002", {"prd"});
  const auto beta = project("beta", "002", {"prd"});
  const auto omega = project("omega", "002", {"prd", "dev"});
  const auto gamma = project("gamma", "002", {"prd", "dev"});
  // The record is taken by value, so the shared ones above stay without identity for the cases
  // that need them so.
  const auto with_uid = [](ProjectRecord record, const std::string& uid) {
    record.uid = uid;
    return record;
  };
  struct Case {
    const char* what;
    // Copy is what the other registry holds before the publish, and merged is what would replace
    // it. Something in copy but not in merged is a loss unless the step from base to local
    // explains it.
    Records base, local, copy, merged;
    // Having dropped alpha under id 005 does not excuse losing alpha under id 002. Likewise, dev
    // missing from merged is reported when the base never had it, and accepted when the base had
    // it and local does not.
    std::vector<std::string> lost;
  } cases[] = {
      {"kept as it was", {}, {}, {alpha}, {alpha}, {}},
      {"dropped here", {alpha}, {}, {alpha}, {}, {}},
      {"renamed here", {alpha}, {project("omega", "002", {"prd", "dev"})}, {alpha},
       {project("omega", "002", {"prd", "dev"})}, {}},
      {"never known here", {}, {}, {alpha}, {}, {"project 'alpha' (id 002)"}},
      {"known here under another id", {project("alpha", "005", {"prd"})}, {}, {alpha}, {}, {"project 'alpha' (id 002)"}},
      {"another project under its id took its place", {beta}, {}, {alpha}, {beta}, {"project 'alpha' (id 002)"}},
      {"still listed here", {alpha}, {alpha}, {alpha}, {}, {"project 'alpha' (id 002)"}},
      {"renamed elsewhere, then renamed here", {with_uid(alpha, "u1")}, {with_uid(omega, "u1")},
       {with_uid(gamma, "u1")}, {with_uid(omega, "u1")}, {}},
      {"renamed elsewhere, then dropped here", {with_uid(alpha, "u1")}, {}, {with_uid(gamma, "u1")}, {}, {}},
      {"another project under the new slug", {with_uid(alpha, "u1")}, {with_uid(omega, "u1")},
       {with_uid(gamma, "u2")}, {with_uid(omega, "u1")}, {"project 'gamma' (id 002)"}},
      {"environment dropped here", {alpha}, {alpha_prd}, {alpha}, {alpha_prd}, {}},
      {"environment never dropped here", {alpha_prd}, {alpha_prd}, {alpha}, {alpha_prd},
       {"environment 'dev' of project 'alpha'"}},
  };
  for (const auto& c : cases) {
    // The merged side is written by hand instead of computed, so the guard is tested even against
    // results the merge itself would not give. It returns what is lost and leaves the decision to
    // its caller.
    EXPECT_EQ(lost_without_cause(c.base, c.local, c.copy, c.merged), c.lost) << c.what;
  }
}

// Which projects of one store another lacks (a store whose removal would lose them): the same
// project, by identity or else by id and slug, under the same id with every environment it has.
TEST(RegistryMerge, AProjectIsHeldByAnotherStoreOnlyWithItsIdAndEveryEnvironment) {
  // A new name in the other store does no harm: p and r with identity u1 and id 001 are one
  // project. Under id 002 the same identity counts as missing, since the id has to agree too.
  const struct {
    const char* label;
    const char* mine;
    const char* other;
    // A project is reported whole, not just the part that is lacking: if the other store has dev
    // but not prd, the result still lists p with dev and prd.
    const char* missing;
  } cases[] = {
      {"a copy", "p=001@t1#u1:dev", "p=001@t1#u1:dev q=002@t2#u2:dev", ""},
      {"renamed in the other", "p=001@t1#u1:dev", "r=001@t1#u1:dev", ""},
      {"registered before identities", "p=001@t1:dev", "p=001@t1:dev", ""},
      {"another project under the same slug and id", "p=001@t1#u1:dev", "p=001@t5#u5:dev", "p=001@t1#u1:dev"},
      {"an environment the other lacks", "p=001@t1#u1:dev,prd", "p=001@t1#u1:dev", "p=001@t1#u1:dev,prd"},
      {"the same project under another id", "p=001@t1#u1:dev", "p=002@t1#u1:dev", "p=001@t1#u1:dev"},
      {"an empty other", "p=001@t1#u1:dev q=002@t2#u2:", "", "p=001@t1#u1:dev q=002@t2#u2:"},
  };
  for (const auto& c : cases) {
    // A project without environments also counts, so against an empty store q=002@t2#u2: is
    // reported along with p.
    EXPECT_EQ(outcome([&] { return projects_not_held(registry(c.mine), registry(c.other)); }), c.missing) << c.label;
  }
}

}  // namespace
}  // namespace tovik::config
