/*
 * Checks specs against the project's code and returns the drift found as JSON. Each tool first
 * requires the "specs" zone, then takes the session's loaded scope and builds its engine afresh
 * over that scope's spec store and the folders project_code allows. The cheap engine needs no
 * model, while the deep one needs a runner that can be built and is ready. When there is no such
 * runner, audit_spec still returns its cheap report with a note added, but audit_spec_behavior
 * refuses, since it would have nothing else to return.
 */
#include "tovik/server/audit_tools.h"

#include <algorithm>

#include "tovik/audit/engine.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/server/grant_checks.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

util::log::Logger& audit_tools_logger() { return util::log::get_logger("tovik.mcp_server"); }

// An empty model name counts as not given, so both absent and empty select the default.
bool given(const std::optional<std::string>& model) { return model && !model->empty(); }

// With no model given, the per-project ghmodels_model setting is used; "copilot" is passed on as
// "copilot".
std::string effective_model(const config::Settings& settings, const std::optional<std::string>& model) {
  return given(model) ? *model : settings.ghmodels_model;
}

// The project's own code: its folder under the code root, then its folder under each binding root.
// Never the whole code root, which holds the other projects' code too, nor a folder that is, holds
// or lies in another project's pinned code folder, which no run of the project may read either:
// checked as each folder was opened, and wherever one is met below them.
audit::CodeFolders project_code(const config::Settings& settings) {
  std::vector<std::filesystem::path> folders{settings.code_root / settings.project};
  for (auto& folder : sources::project_folders(sources::binding_roots(settings), settings.project)) {
    folders.push_back(std::move(folder));
  }
  // The predicate holds settings by reference, so the settings must outlive a CodeFolders that
  // keeps it. The tools below declare their Scope before their engine, so the engine is destroyed
  // first.
  return audit::CodeFolders(
      folders,
      [&settings](const std::filesystem::path& opened) {
        // True admits the folder: others_pinned_code found no other project's pinned folder in
        // conflict with it.
        return !ingestion::others_pinned_code(settings, opened, settings.project).has_value();
      },
      ingestion::others_pinned_identities(settings, settings.project));
}

mcp::Json issue_list(const std::vector<audit::DriftIssue>& issues) {
  mcp::Json out = mcp::Json::array();
  for (const auto& issue : issues) out.push_back(issue.to_dict());
  return out;
}

// Build the deep-audit engine with optional per-call model override. Nothing (after a warning)
// when the model cannot be turned into a runner or the runner is not ready.
std::unique_ptr<audit::DeepAuditEngine> _build_deep_engine(const config::Settings& settings,
                                                           const factory::TovikSystem& system,
                                                           const std::optional<std::string>& model) {
  // Shared rather than handed over, because the warning below still asks the runner to describe
  // itself after the engine has received it.
  std::shared_ptr<core::LlmRunner> runner;
  try {
    runner = ingestion::agents::build_runner(effective_model(settings, model), settings);
  } catch (const ingestion::agents::RunnerBuildError& e) {
    audit_tools_logger().warning("Deep audit: %s", std::string(e.what()));
    return nullptr;
  }
  // Building the engine does not prove the runner usable; is_available() decides that next. Both
  // failures end in a warning and nullptr, so callers have one case to test.
  auto engine = std::make_unique<audit::DeepAuditEngine>(system.specs, project_code(settings), runner);
  if (!engine->is_available()) {
    audit_tools_logger().warning("Deep audit runner not available: %s", runner->describe());
    return nullptr;
  }
  return engine;
}

// The note a report gets when the behaviour check was asked for but cannot run.
audit::DriftIssue _runner_unavailable_issue(const std::optional<std::string>& model) {
  return audit::DriftIssue{
      .type = "behavior",
      .severity = "low",
      .description = "Deep audit requested but the LLM runner is not available (requested model: " +
                     (given(model) ? *model : std::string("default")) + "). Cheap-only results returned.",
      .suggested_action = "Set TOVIK_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or configure "
                          "TOVIK_COPILOT_BIN if you intended to use the subprocess Copilot CLI."};
}

}  // namespace

mcp::Json audit_spec(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id, bool deep,
                     const std::optional<std::string>& model) {
  require_zone_grant(state, context, "specs");
  const Scope scope = state.require_loaded(context);
  audit::AuditEngine engine(scope.system->specs, project_code(*scope.settings));
  auto report = engine.audit_spec(spec_id);
  // An unknown spec is refused before the deep part, so no runner is built for it.
  if (!report) {
    throw mcp::ToolRefusal(mcp::Json{
        {"spec_id", spec_id},
        {"error", "Spec " + util::text::py_repr(spec_id) + " not found in the active project's specs collection."}});
  }
  if (deep) {
    if (auto deep_engine = _build_deep_engine(*scope.settings, *scope.system, model)) {
      auto issues = deep_engine->audit_spec(spec_id);
      // With no deep issues the report keeps the severity the cheap checks gave it.
      if (!issues.empty()) {
        for (auto& issue : issues) report->issues.push_back(std::move(issue));
        // Worked out over the merged list, so the cheap issues still count beside the deep ones.
        // The issues must be appended first.
        report->severity = audit::detail::_worst_severity(report->issues);
      }
    } else {
      // The caller asked for the deep check, so its absence is recorded in the report instead of
      // failing the call. Only the issue list grows here; the severity is not worked out again.
      report->issues.push_back(_runner_unavailable_issue(model));
    }
  }
  return report->to_dict();
}

mcp::Json audit_spec_behavior(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id,
                              const std::optional<std::string>& model) {
  require_zone_grant(state, context, "specs");
  const Scope scope = state.require_loaded(context);
  auto engine = _build_deep_engine(*scope.settings, *scope.system, model);
  // The reason for a missing runner went to the log; the refusal names the model that was tried,
  // with the default filled in.
  if (!engine) {
    throw mcp::ToolRefusal(mcp::Json{
        {"spec_id", spec_id},
        {"error", "Runner unavailable for model=" + util::text::py_repr(effective_model(*scope.settings, model)) +
                      ". Set TOVIK_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or pass "
                      "model='copilot' for the subprocess CLI."}});
  }
  const auto issues = engine->audit_spec(spec_id);
  // Drift here means at least one issue of whatever severity, so a single "low" issue already sets
  // has_drift to true.
  return mcp::Json{{"spec_id", spec_id},
                   {"issues", issue_list(issues)},
                   {"has_drift", !issues.empty()},
                   {"severity", audit::detail::_worst_severity(issues)}};
}

mcp::Json audit_implemented_specs(ServerState& state, const mcp::RequestContext& context) {
  require_zone_grant(state, context, "specs");
  const Scope scope = state.require_loaded(context);
  audit::AuditEngine engine(scope.system->specs, project_code(*scope.settings));
  // Runs the cheap checks only; no runner is built for this tool.
  const auto reports = engine.audit_all(std::string("implemented"));
  mcp::Json list = mcp::Json::array();
  for (const auto& report : reports) list.push_back(report.to_dict());
  // Every report is listed, with or without drift: five reports of which two have drift give
  // total_audited 5 and with_drift 2.
  return mcp::Json{
      {"project", scope.settings->project},
      {"environment", scope.settings->environment},
      {"total_audited", reports.size()},
      {"with_drift", std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.has_drift(); })},
      {"reports", std::move(list)}};
}

}  // namespace tovik::server
