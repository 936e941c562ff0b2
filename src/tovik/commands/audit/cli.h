#pragma once

// The tovik-audit command line: `drift` audits the specs of one project and environment against
// a working tree, optionally with the model-assisted behaviour check, and prints a summary or
// writes the JSON drift report. Exit 0 clean, 1 high-severity drift (or an unhandled error),
// 2 usage errors, an unknown --spec and an unusable deep-audit runner.

#include <functional>
#include <map>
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

inline constexpr const char* DEFAULT_AUDIT_RUNNER = "gpt-5-mini";

// Settings values by field name: the command line's scope options.
using SettingsValues = std::map<std::string, std::string, std::less<>>;

// What the command calls to reach the store and the models; tests replace them.
struct AuditCliDeps {
  // The settings with these values winning over every other source.
  std::function<std::shared_ptr<const config::Settings>(const SettingsValues&)> load_settings{};
  std::function<factory::TovikSystem(std::shared_ptr<const config::Settings>)> build_system{};
  std::function<std::unique_ptr<core::LlmRunner>(const std::string& value, const config::Settings&,
                                                              const std::string& reasoning_effort)>
      build_runner{};
};

namespace detail {

util::argparse::ArgumentParser _build_parser();

}  // namespace detail

// Runs the command with the arguments after the program name; returns the exit status.
int main(const std::vector<std::string>& argv, const AuditCliDeps& deps = {});

}  // namespace tovik::audit
