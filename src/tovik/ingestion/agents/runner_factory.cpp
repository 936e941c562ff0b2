/*
 * Chooses one of three runners from a model selection and the settings. The tests in build_runner
 * run in a fixed order: an absent selection is an error, the subprocess marker wins over the
 * provider, "azure" comes next, and the rest goes to GitHub Models. The two HTTP runners share the
 * effort, token cap and time-out, which come from the ghmodels_ settings even under Azure.
 */
#include "tovik/ingestion/agents/runner_factory.h"

#include "tovik/config/models_catalog.h"
#include "tovik/ingestion/agents/azure_openai/runner.h"
#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/ingestion/agents/gh_models/runner.h"

namespace tovik::ingestion::agents {

namespace {

// The bare Azure deployment for a selection: a family alias (exact case)
// replaced by its setting, then the text after the last "/" (Azure
// deployments are bare names, never "publisher/model").
std::string azure_deployment(const std::string& agentic_value, const config::Settings& settings) {
  // Holds pointers into `settings` and copies no strings, so the table must not outlive this call.
  const std::pair<const char*, const std::string*> aliases[] = {{"gpt", &settings.family_gpt},
                                                                {"claude", &settings.family_claude},
                                                                {"sonnet", &settings.family_sonnet},
                                                                {"opus", &settings.family_opus}};
  std::string value = agentic_value;
  for (const auto& [alias, target] : aliases) {
    // Compares with the original selection and not with `value`, so a replacement is never looked
    // up again: if family_gpt is "opus", then "gpt" gives "opus" and not the family_opus setting.
    if (agentic_value == alias) value = *target;
  }
  // Applies to replaced aliases as well: "openai/gpt-5" becomes "gpt-5", and a name without a
  // slash stays whole.
  const auto slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

}  // namespace

std::unique_ptr<core::LlmRunner> build_runner(const std::optional<std::string>& agentic_value,
                                        const config::Settings& settings, const BuildRunnerOptions& options) {
  // Has to come first because the code below dereferences the selection. An empty string counts as
  // present and gets past this test.
  if (!agentic_value) {
    throw RunnerBuildError(
        "build_runner() called without --agentic value; the deterministic path should not reach this function.");
  }
  // Built with default options, so this runner takes its configuration from its own environment
  // variables; the effort and limits below don't reach it.
  if (config::is_subprocess_marker(*agentic_value)) return std::make_unique<copilot::CopilotRunner>();

  const std::string effort = options.reasoning_effort && !options.reasoning_effort->empty()
                                 ? *options.reasoning_effort
                                 : settings.ghmodels_reasoning_effort;
  // The catalogue isn't consulted on this path, so an unknown deployment name isn't refused here.
  if (settings.llm_provider == "azure") {
    return std::make_unique<azure_openai::AzureOpenAIRunner>(
        azure_openai::AzureOpenAIRunnerOptions{.deployment = azure_deployment(*agentic_value, settings),
                                               .endpoint = settings.azure_openai_endpoint,
                                               .api_version = settings.azure_openai_api_version,
                                               .reasoning_effort = effort,
                                               .max_completion_tokens = settings.ghmodels_max_completion_tokens,
                                               .timeout = settings.ghmodels_timeout_seconds});
  }
  std::string model;
  try {
    model = config::resolve_model(*agentic_value, settings);
  } catch (const config::ModelResolutionError& e) {
    // The handler's current exception is stored with its own type, so a caller can rethrow cause()
    // to get at the catalogue's error.
    throw RunnerBuildError(e.what(), std::current_exception());
  }
  return std::make_unique<gh_models::GitHubModelsRunner>(
      gh_models::GitHubModelsRunnerOptions{.model = model,
                                           .endpoint = settings.ghmodels_endpoint,
                                           .reasoning_effort = effort,
                                           .max_completion_tokens = settings.ghmodels_max_completion_tokens,
                                           .timeout = settings.ghmodels_timeout_seconds});
}

}  // namespace tovik::ingestion::agents
