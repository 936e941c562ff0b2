/*
 * Checks which runner is built for a model selection under each provider, and with which settings.
 * The tests build a runner and compare its one-line description, or the build error's message, so
 * no model is called. Environment variables that affect the description are pinned first, since
 * the expected strings would otherwise depend on the machine running the tests.
 */
#include "tovik/ingestion/agents/runner_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tovik/config/models_catalog.h"
#include "tovik/util/env.h"

namespace tovik::ingestion::agents {
namespace {

using ::testing::StartsWith;
using util::env::ScopedVar;

// What build_runner gives: the runner's describe() line, or "error: " and the message.
std::string outcome(const std::optional<std::string>& selection, const config::Settings& settings,
                    const BuildRunnerOptions& options = {}) {
  // Only RunnerBuildError is turned into text; an exception of another type escapes and fails the
  // test.
  try {
    return build_runner(selection, settings, options)->describe();
  } catch (const RunnerBuildError& e) {
    return std::string("error: ") + e.what();
  }
}

// googletest makes a new fixture for each test, so these variables are pinned before each body
// runs. A test that needs a value declares its own ScopedVar, which is destroyed before the
// fixture's members.
class RunnerFactory : public ::testing::Test {
 protected:
  ScopedVar bin_{"TOVIK_COPILOT_BIN", std::nullopt};
  ScopedVar args_{"TOVIK_COPILOT_ARGS", std::nullopt};
  ScopedVar stdin_{"TOVIK_COPILOT_STDIN", std::nullopt};
  ScopedVar timeout_{"TOVIK_COPILOT_TIMEOUT", std::nullopt};
};

// The sentinel copilot is matched exactly and ignores the provider. With a leading space it
// reaches the catalogue under ghmodels and is refused there, but under azure it is just a
// deployment name. Azure also accepts names the catalogue does not know and keeps only what
// follows the last slash: a/b/c gives c, and openai/ gives an empty name. Family aliases are
// resolved for both providers and are case-sensitive, so gpt gives gpt-5-mini on azure while GPT
// stays GPT.
TEST_F(RunnerFactory, SelectionTimesProvider) {
  const std::string kAbsent = "error: build_runner() called without --agentic value; the deterministic path should "
                              "not reach this function.";
  const std::string kUnknown = "error: Unknown model ";
  using Tweak = std::function<void(config::Settings&)>;
  // A real no-op rather than an empty std::function, because the loop calls every tweak and
  // calling an empty one throws.
  const Tweak none = [](config::Settings&) {};
  struct Case {
    std::optional<std::string> selection;
    std::string provider;
    Tweak tweak;
    // Runner rows for the two HTTP providers end with the closing quote and a comma, so that gpt-5
    // cannot pass for gpt-5-mini.
    std::string expected;  // prefix of the outcome
  } cases[] = {
      {std::nullopt, "ghmodels", none, kAbsent},
      {std::nullopt, "azure", none, kAbsent},
      {"copilot", "ghmodels", none, "CopilotRunner(binary='copilot'"},
      {"copilot", "azure", none, "CopilotRunner(binary='copilot'"},
      {"Copilot", "ghmodels", none, kUnknown + "'Copilot'. Available short-names: claude-opus-4-6, "
                                              "claude-sonnet-4-6, gpt-4.1, gpt-4.1-mini, gpt-5, gpt-5-mini, gpt-5-nano."},
      {"Copilot", "azure", none, "AzureOpenAIRunner(deployment='Copilot',"},
      {" copilot", "ghmodels", none,
       "error: The 'copilot' sentinel is for the subprocess runtime, not GH Models. Callers must dispatch on this "
       "value before calling resolve_model()."},
      {" copilot", "azure", none, "AzureOpenAIRunner(deployment=' copilot',"},
      {"", "ghmodels", none, "error: Empty or non-string model name."},
      {"", "azure", none, "AzureOpenAIRunner(deployment='',"},
      {"gpt", "ghmodels", none, "GitHubModelsRunner(model='openai/gpt-5-mini',"},
      {"gpt", "azure", none, "AzureOpenAIRunner(deployment='gpt-5-mini',"},
      {"gpt", "ghmodels", [](config::Settings& s) { s.family_gpt = "openai/gpt-5"; },
       "GitHubModelsRunner(model='openai/gpt-5',"},
      {"gpt", "azure", [](config::Settings& s) { s.family_gpt = "openai/gpt-5"; }, "AzureOpenAIRunner(deployment='gpt-5',"},
      {"gpt", "ghmodels", [](config::Settings& s) { s.family_gpt = "mystery"; }, kUnknown + "'mystery'."},
      {"GPT", "ghmodels", none, kUnknown + "'GPT'."},
      {"GPT", "azure", none, "AzureOpenAIRunner(deployment='GPT',"},
      {"claude", "ghmodels", none, "GitHubModelsRunner(model='anthropic/claude-sonnet-4-6',"},
      {"sonnet", "azure", none, "AzureOpenAIRunner(deployment='claude-sonnet-4-6',"},
      {"opus", "ghmodels", none, "GitHubModelsRunner(model='anthropic/claude-opus-4-6',"},
      {"opus", "ghmodels", [](config::Settings& s) { s.family_opus = " "; },
       "error: Family alias 'opus' resolves to empty value via settings.family_opus."},
      {"opus", "azure", [](config::Settings& s) { s.family_opus = ""; }, "AzureOpenAIRunner(deployment='',"},
      {"gpt-5-mini", "ghmodels", none, "GitHubModelsRunner(model='openai/gpt-5-mini',"},
      {"gpt-5-mini", "azure", none, "AzureOpenAIRunner(deployment='gpt-5-mini',"},
      {"anthropic/claude-opus-4-6", "ghmodels", none, "GitHubModelsRunner(model='anthropic/claude-opus-4-6',"},
      {"openai/gpt-5", "azure", none, "AzureOpenAIRunner(deployment='gpt-5',"},
      {"a/b/c", "azure", none, "AzureOpenAIRunner(deployment='c',"},
      {"openai/", "azure", none, "AzureOpenAIRunner(deployment='',"},
      {"whatever", "ghmodels", none, kUnknown + "'whatever'."},
      {"whatever", "azure", none, "AzureOpenAIRunner(deployment='whatever',"},
  };
  for (const auto& c : cases) {
    // Settings are made anew for each row, so a changed family alias does not carry over to the
    // next one.
    config::Settings settings;
    settings.llm_provider = c.provider;
    c.tweak(settings);
    // The quotes in the failure message keep an empty selection, a leading space and an absent
    // selection apart.
    EXPECT_THAT(outcome(c.selection, settings), StartsWith(c.expected))
        << (c.selection ? "'" + *c.selection + "'" : "absent") << " under " << c.provider;
  }
}

TEST_F(RunnerFactory, PassesTheSettingsAndTheEffectiveEffort) {
  // The descriptions end in token_present or key_present, so credentials set on the machine would
  // break the exact comparisons below.
  ScopedVar token("TOVIK_GHMODELS_TOKEN", std::nullopt);
  ScopedVar gh("GH_TOKEN", std::nullopt);
  ScopedVar github("GITHUB_TOKEN", std::nullopt);
  ScopedVar key("TOVIK_AZURE_OPENAI_KEY", std::nullopt);
  ScopedVar azure_key("AZURE_OPENAI_API_KEY", std::nullopt);
  config::Settings settings;
  settings.ghmodels_endpoint = "https://models.example/inference/chat/completions";
  settings.ghmodels_reasoning_effort = "low";
  // This limit and the timeout below are also expected in the Azure runner's description, despite
  // the ghmodels prefix.
  settings.ghmodels_max_completion_tokens = 999;
  settings.ghmodels_timeout_seconds = 42;
  settings.azure_openai_endpoint = "https://res.example/";
  settings.azure_openai_api_version = "2024-10-21";

  // An empty effort option counts as not given, so the settings' low is used; a non-empty one, as
  // in the next check, overrides it.
  EXPECT_EQ(outcome("gpt-5", settings, {.reasoning_effort = ""}),
            "GitHubModelsRunner(model='openai/gpt-5', endpoint='https://models.example/inference/chat/completions', "
            "reasoning_effort='low', max_completion_tokens=999, timeout=42s, token_present=False)");
  EXPECT_THAT(outcome("gpt-5", settings, {.reasoning_effort = "high"}), ::testing::HasSubstr("reasoning_effort='high'"));
  // An effort the runners do not know is not the factory's business: the runner makes it "medium".
  EXPECT_THAT(outcome("gpt-5", settings, {.reasoning_effort = "HIGH"}), ::testing::HasSubstr("reasoning_effort='medium'"));

  // The same settings object is reused, so from here on only the provider differs.
  settings.llm_provider = "azure";
  EXPECT_EQ(outcome("gpt-5", settings, {.reasoning_effort = "minimal"}),
            "AzureOpenAIRunner(deployment='gpt-5', endpoint='https://res.example', api_version='2024-10-21', "
            "reasoning_effort='minimal', max_completion_tokens=999, timeout=42s, key_present=False)");
  // Nothing is checked at build time: no key, token or binary is needed.
  EXPECT_FALSE(build_runner("gpt-5", settings)->is_available());
}

TEST_F(RunnerFactory, CatalogueRefusalKeepsItsCause) {
  try {
    // This relies on the default provider being one that consults the catalogue; under azure the
    // name would be accepted as a deployment.
    build_runner("nonsense", config::Settings{});
    FAIL() << "no error";
  } catch (const RunnerBuildError& e) {
    // Must stop the test on null, because rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(e.cause()), config::ModelResolutionError);
  }
  // The value is split with shell-like quoting, so 'x y' stays one argument and two arguments come
  // out. The timeout is still unset by the fixture, which gives the default of 180s.
  ScopedVar copilot_args("TOVIK_COPILOT_ARGS", "-p 'x y'");
  ScopedVar copilot_stdin("TOVIK_COPILOT_STDIN", "0");
  EXPECT_EQ(outcome("copilot", config::Settings{}),
            "CopilotRunner(binary='copilot', extra_args=['-p', 'x y'], use_stdin=False, timeout=180s)");
}

}  // namespace
}  // namespace tovik::ingestion::agents
