#pragma once

// The tovik-audit command line: `drift` audits the specs of one project and environment against
// a working tree, optionally with the model-assisted behaviour check, and prints a summary or
// writes the JSON drift report. Exit 0 clean, 1 high-severity drift (or an unhandled error),
// 2 usage errors, an unknown --spec and an unusable deep-audit runner.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/audit/drift.h"
#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"
#include "tovik/core/llm_runner.h"
#include "tovik/util/argparse.h"

namespace tovik::audit {

namespace detail {

inline constexpr const char* _AUDIT_DEFAULT_EFFORT = "medium";

}  // namespace detail

inline constexpr const char* DEFAULT_AUDIT_RUNNER = "gpt-5-mini";

// What the command calls to reach the store and the models; tests replace them.
struct AuditCliDeps {
  std::function<std::shared_ptr<const config::Settings>()> load_settings{};
  std::function<factory::TovikSystem(std::shared_ptr<const config::Settings>)> build_system{};
  std::function<std::unique_ptr<core::LlmRunner>(const std::string& value, const config::Settings&,
                                                              const std::string& reasoning_effort)>
      build_runner{};
};

namespace detail {

util::argparse::ArgumentParser _build_parser();

// Sort rank of a severity in the summary: high 0, medium 1, low 2, none 3, other 4.
int _severity_key(const std::string& severity);

// Prints the summary of the drift report map and its reports on standard output.
void _print_human(const core::Value& payload, const std::vector<DriftReport>& reports);

}  // namespace detail

// Runs the command with the arguments after the program name; returns the exit status.
int main(const std::vector<std::string>& argv, const AuditCliDeps& deps = {});

}  // namespace tovik::audit
