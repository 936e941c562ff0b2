#include "tovik/config/credential_variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tovik/config/runtime_config.h"
#include "tovik/util/env.h"

namespace config = tovik::config;
using config::CredentialValue;
using ::testing::Contains;
using ::testing::Not;
using tovik::util::env::ScopedVar;

namespace {

// The one list is what the runtime-configuration tools hide and refuse to set, and what redaction
// masks: every secret of it, each key of a list on its own, every DevOps token; not the places a
// secret is found (a token file's path, a local endpoint), which are no secrets themselves.
TEST(CredentialVariables, RedactionAndTheHiddenSettingsReadTheOneList) {
  std::vector<std::unique_ptr<ScopedVar>> set;
  for (const auto& [name, value] : config::SERVER_CREDENTIAL_VARIABLES) {
    const std::string text(name);
    set.push_back(std::make_unique<ScopedVar>(
        text, value == CredentialValue::SecretList ? "first-" + text + ", second-" + text : "value-of-" + text));
  }
  set.push_back(std::make_unique<ScopedVar>("AZURE_DEVOPS_PAT", "shared-devops-token"));
  set.push_back(std::make_unique<ScopedVar>("AZURE_DEVOPS_PAT_ACME", "acme-devops-token"));
  set.push_back(std::make_unique<ScopedVar>("TOVIK_PROJECT", "acme"));

  const std::vector<std::string> masked = config::configured_credentials();
  for (const auto& [name, value] : config::SERVER_CREDENTIAL_VARIABLES) {
    const std::string text(name);
    EXPECT_EQ(config::classify(name), config::ConfigCategory::HIDDEN) << text;
    EXPECT_THROW(config::validate_value(name, "x"), config::InvalidConfigValueError) << text;
    switch (value) {
      case CredentialValue::Secret: EXPECT_THAT(masked, Contains("value-of-" + text)); break;
      case CredentialValue::SecretList:
        EXPECT_THAT(masked, Contains("first-" + text));
        EXPECT_THAT(masked, Contains("second-" + text));
        break;
      case CredentialValue::Locator: EXPECT_THAT(masked, Not(Contains("value-of-" + text))); break;
    }
  }
  EXPECT_THAT(masked, Contains("shared-devops-token"));
  EXPECT_THAT(masked, Contains("acme-devops-token"));
  EXPECT_THAT(masked, Not(Contains("acme")));
}

}  // namespace
