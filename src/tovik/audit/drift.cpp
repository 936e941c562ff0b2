/*
 * Grades findings and turns them into JSON-like values. A report serializes its own fields, then
 * each issue through the issue's own method, while the severity helper picks one grade for a list
 * of issues using the rank table.
 */
#include "tovik/audit/drift.h"

namespace tovik::audit {

namespace {

// The rank of a severity: none 0, low 1, medium 2, high 3, anything else 0.
int _severity_rank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return 0;
}

}  // namespace

core::Value DriftIssue::to_dict() const {
  core::Value out = core::Value::object();
  out["type"] = type;
  out["severity"] = severity;
  out["description"] = description;
  out["suggested_action"] = suggested_action;
  out["details"] = details;
  return out;
}

core::Value DriftReport::to_dict() const {
  core::Value out = core::Value::object();
  out["spec_id"] = spec_id;
  out["kind"] = kind;
  out["lifecycle"] = lifecycle;
  out["template_compliance"] = template_compliance;
  out["severity"] = severity;
  out["has_drift"] = has_drift();
  core::Value list = core::Value::array();
  for (const auto& issue : issues) list.push_back(issue.to_dict());
  out["issues"] = std::move(list);
  return out;
}

// Only a strictly higher rank replaces the current pick, so ties keep the earlier issue: low,
// high, medium gives "high". A list holding only unranked severities returns the first one's text,
// not "none".
Severity detail::_worst_severity(const std::vector<DriftIssue>& issues) {
  if (issues.empty()) return "none";
  const DriftIssue* worst = &issues.front();
  for (const auto& issue : issues) {
    if (_severity_rank(issue.severity) > _severity_rank(worst->severity)) worst = &issue;
  }
  return worst->severity;
}

}  // namespace tovik::audit
