// What a registry copy shows other replicas did to the projects this home
// knew: a rename, a drop, an environment dropped; what this home changed
// itself is its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/snapshot/taken_elsewhere.h"

namespace tovik::snapshot::detail {
namespace {

config::ProjectRecord project(const std::string& slug, const std::string& id, const std::string& uid,
                              std::vector<std::string> environments = {"dev"}) {
  return {.id = id, .slug = slug, .created = "2026-01-01T00:00:00Z", .environments = std::move(environments), .uid = uid};
}

std::vector<std::string> texts(const std::vector<ChangedElsewhere>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) out.push_back(change.text());
  return out;
}

TEST(ChangesElsewhere, ACopyThatListsAProjectOtherwiseThanThisHomesBaseRecordsWhatAnotherReplicaDid) {
  const SnapshotConfig off;  // no reservations to look at: the copy decides
  const std::vector<config::ProjectRecord> base = {project("p3", "001", "u1"), project("d", "002", "u2"),
                                                   project("e", "003", "u3", {"dev", "prd"}),
                                                   project("mine", "004", "u4"), project("same", "005", "u5")};
  // Here: "mine" was renamed by this home itself; the others are as the base knew them.
  const std::vector<config::ProjectRecord> local = {project("p3", "001", "u1"), project("d", "002", "u2"),
                                                    project("e", "003", "u3", {"dev", "prd"}),
                                                    project("ours", "004", "u4"), project("same", "005", "u5")};
  // There: p3 renamed, d dropped, e's prd dropped, "mine" as it was, "same" the same.
  const std::vector<config::ProjectRecord> copy = {project("p4", "001", "u1"), project("e", "003", "u3"),
                                                   project("mine", "004", "u4"), project("same", "005", "u5")};
  EXPECT_THAT(texts(changes_elsewhere(base, local, copy, off, {})),
              ::testing::ElementsAre("project 'd' was dropped by another replica",
                                     "environment 'prd' of project 'e' was dropped by another replica",
                                     "project 'p3' was renamed to 'p4' by another replica"));
  // A project dropped and made again under its name elsewhere is another project: this one was dropped.
  EXPECT_THAT(texts(changes_elsewhere(base, local, {project("d", "002", "other")}, off, {})),
              ::testing::Contains("project 'd' was dropped by another replica"));
}

}  // namespace
}  // namespace tovik::snapshot::detail
