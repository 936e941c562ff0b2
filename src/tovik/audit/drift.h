#pragma once

// The records every drift finding travels in, and the rule that grades a list of findings. Both
// records are mutable: callers that add findings later (the behaviour check) set the grade again.

#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/models.h"

namespace tovik::audit {

// "none", "low", "medium" or "high"; any other text is kept as it is and ranks as "none".
using Severity = std::string;

// One finding about one spec.
struct DriftIssue {
  std::string type{};
  Severity severity{};
  std::string description{};
  std::string suggested_action{};
  core::Value details = core::empty_map();

  // "type", "severity", "description", "suggested_action", "details" (a copy), in that order.
  core::Value to_dict() const;
};

// The drift state of one spec with all its findings.
struct DriftReport {
  std::string spec_id{};
  std::string kind{};
  std::string lifecycle{};
  std::string template_compliance{};
  Severity severity{};
  std::vector<DriftIssue> issues{};

  // True when there is any finding, whatever its severity.
  bool has_drift() const { return !issues.empty(); }
  // "spec_id", "kind", "lifecycle", "template_compliance", "severity", "has_drift", "issues".
  core::Value to_dict() const;
};

namespace detail {

// "none" for no issues; otherwise the severity text of the first issue of the highest rank.
Severity _worst_severity(const std::vector<DriftIssue>& issues);

}  // namespace detail

}  // namespace tovik::audit
