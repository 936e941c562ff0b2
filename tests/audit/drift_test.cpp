/*
 * Checks the plain records of a drift audit: how the worst severity is picked from a list of
 * issues, and how reports and issues become JSON with a fixed key order. A report's severity is a
 * stored field, while has_drift follows from its list of issues, so adding an issue changes the
 * second but not the first.
 */
#include "tovik/audit/drift.h"

#include <gtest/gtest.h>

namespace tovik::audit {
namespace {

DriftIssue issue(std::string severity) { return DriftIssue{.type = "status", .severity = std::move(severity)}; }

TEST(WorstSeverity, FirstIssueOfTheHighestRankWins) {
  struct Case {
    std::vector<std::string> severities;
    std::string worst;
  };
  // "critical" has no rank of its own and counts like "X" or "none", so "medium" beats it. Without
  // a single issue the result is "none".
  const Case cases[] = {
      {{}, "none"},
      {{"low", "high", "high"}, "high"},
      {{"medium", "low"}, "medium"},
      {{"X", "low"}, "low"},
      {{"X", "none"}, "X"},  // nothing ranks above 0: the first issue's text
      {{"none", "X"}, "none"},
      {{"critical", "medium"}, "medium"},
  };
  for (const auto& c : cases) {
    std::vector<DriftIssue> issues;
    for (const auto& s : c.severities) issues.push_back(issue(s));
    EXPECT_EQ(detail::_worst_severity(issues), c.worst) << ::testing::PrintToString(c.severities);
  }
}

TEST(DriftRecords, DictsKeepTheirKeyOrderAndCopyDetails) {
  DriftReport report{.spec_id = "US-1", .kind = "story", .lifecycle = "implemented", .template_compliance = "full",
                     .severity = "low"};
  EXPECT_FALSE(report.has_drift());
  EXPECT_EQ(report.to_dict().dump(),
            R"({"spec_id":"US-1","kind":"story","lifecycle":"implemented","template_compliance":"full",)"
            R"("severity":"low","has_drift":false,"issues":[]})");

  DriftIssue found = issue("none");
  found.details["missing"] = core::Value::array({"a.py"});
  report.issues.push_back(found);
  EXPECT_TRUE(report.has_drift());  // any issue counts, even of severity "none"
  core::Value dict = report.to_dict();
  EXPECT_EQ(dict["has_drift"], true);
  EXPECT_EQ(dict["issues"][0].dump(),
            R"({"type":"status","severity":"none","description":"","suggested_action":"","details":{"missing":["a.py"]}})");
  // A change to the dict must not reach the report, so details have to be copied with their nested
  // lists.
  dict["issues"][0]["details"]["missing"].push_back("b.py");
  EXPECT_EQ(report.issues[0].details["missing"].size(), 1u);

  // Two default-made issues must not share one details object.
  DriftIssue fresh, other;
  fresh.details["k"] = 1;
  EXPECT_TRUE(other.details.empty());
}

TEST(DriftRecords, SeverityIsStoredUntilTheCallerGradesAgain) {
  DriftReport report{.spec_id = "US-1", .severity = "low", .issues = {issue("low")}};
  report.issues.push_back(issue("high"));
  EXPECT_EQ(report.severity, "low");
  report.severity = detail::_worst_severity(report.issues);
  EXPECT_EQ(report.severity, "high");
}

}  // namespace
}  // namespace tovik::audit
