#include "tovik/util/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/child_credentials.h"
#include "tovik/config/runtime_config.h"
#include "tovik/snapshot/config.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"

namespace config = tovik::config;
namespace credentials = tovik::util::credentials;
using credentials::CredentialValue;
using ::testing::Contains;
using ::testing::Not;
using tovik::util::env::ScopedVar;

namespace {

// The one list is what the runtime-configuration tools hide and refuse to set, and what redaction
// masks: every secret of it, each key of a list on its own, every DevOps token; not the places a
// secret is found (a token file's path, a local endpoint), which are no secrets themselves.
TEST(CredentialVariables, RedactionAndTheHiddenSettingsReadTheOneList) {
  std::vector<std::unique_ptr<ScopedVar>> set;
  for ([[maybe_unused]] const auto& [name, value, use] : credentials::SERVER_CREDENTIAL_VARIABLES) {
    const std::string text(name);
    set.push_back(std::make_unique<ScopedVar>(
        text, value == CredentialValue::SecretList ? "first-" + text + ", second-" + text : "value-of-" + text));
  }
  set.push_back(std::make_unique<ScopedVar>("AZURE_DEVOPS_PAT", "shared-devops-token"));
  set.push_back(std::make_unique<ScopedVar>("AZURE_DEVOPS_PAT_ACME", "acme-devops-token"));
  set.push_back(std::make_unique<ScopedVar>("TOVIK_PROJECT", "acme"));

  const std::vector<std::string> masked = credentials::configured_credentials();
  for ([[maybe_unused]] const auto& [name, value, use] : credentials::SERVER_CREDENTIAL_VARIABLES) {
    const std::string text(name);
    EXPECT_EQ(config::classify(name), config::ConfigCategory::HIDDEN) << text;
    EXPECT_THROW(config::validate_value(name, "x"), config::InvalidConfigValueError) << text;
    switch (value) {
      case CredentialValue::Secret:
      case CredentialValue::ConnectionString: EXPECT_THAT(masked, Contains("value-of-" + text)); break;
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

// What each kind of child gets back of the credentials it starts without: a table over the
// children's jobs. Everything else of the list stays withheld, and so does every DevOps token but
// the job's own.
TEST(ChildCredentials, EachJobKeepsOnlyWhatItSignsInWith) {
  std::vector<std::unique_ptr<ScopedVar>> set;
  for (const auto& credential : credentials::SERVER_CREDENTIAL_VARIABLES) {
    set.push_back(std::make_unique<ScopedVar>(std::string(credential.name), "value"));
  }
  for (const char* token : {"AZURE_DEVOPS_PAT", "AZURE_DEVOPS_PAT_ALPHA", "AZURE_DEVOPS_PAT_BETA"}) {
    set.push_back(std::make_unique<ScopedVar>(token, "value"));
  }
  // Withheld for what they hold: a storage key outside the list, and the account a writer signs in to.
  set.push_back(std::make_unique<ScopedVar>("AZURE_STORAGE_CONNECTION_STRING", "AccountName=a;AccountKey=value"));
  set.push_back(std::make_unique<ScopedVar>("TOVIK_SNAPSHOT_ACCOUNT_URL", "https://a.blob.core.windows.net/?sig=value"));
  const struct {
    const char* job;
    config::ChildCredentials keeps;
    std::set<std::string> kept;
  } cases[] = {
      {"converter, tovik-convert, Azure CLI", {}, {}},
      {"Copilot command-line tool", {.github_sign_in = true}, {"GH_TOKEN", "GITHUB_TOKEN"}},
      {"alpha's exporter", {.devops_token_variable = "AZURE_DEVOPS_PAT_ALPHA"}, {"AZURE_DEVOPS_PAT_ALPHA"}},
      {"writer with a connection string", {.snapshot_store = true}, {"TOVIK_SNAPSHOT_CONNECTION_STRING"}},
      {"writer with the identity",
       {.azure_identity = true},
       {"AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "IDENTITY_HEADER",
        "TOVIK_SNAPSHOT_ACCOUNT_URL"}},
      {"writer that calls a model",
       {.model_tokens = true, .snapshot_store = true},
       {"TOVIK_GHMODELS_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "TOVIK_AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY",
        "TOVIK_SNAPSHOT_CONNECTION_STRING"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> held;
    for (const auto& [name, value] : config::child_environment(c.keeps)) {
      EXPECT_EQ(value, tovik::util::env::get(name)) << c.job << ": " << name;
      held.insert(name);
    }
    EXPECT_EQ(held, c.kept) << c.job;
  }
}

// A writer signs in to blob storage as the snapshot layer would: the connection string first, else
// the identity for the account URL, nothing while snapshots are off or name no storage.
TEST(ChildCredentials, AWriterKeepsWhatItsSnapshotsSignInWith) {
  const struct {
    std::optional<std::string> enabled, connection_string, account_url;
    bool snapshot_store, azure_identity;
  } cases[] = {
      {std::nullopt, "UseDevelopmentStorage=true", "https://a.blob.core.windows.net", false, false},
      {" Yes ", "UseDevelopmentStorage=true", "https://a.blob.core.windows.net", true, false},
      {"1", " ", "https://a.blob.core.windows.net", false, true},
      {"on", std::nullopt, " ", false, false},
      {"0", "UseDevelopmentStorage=true", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const ScopedVar enabled("TOVIK_SNAPSHOT_ENABLED", c.enabled);
    const ScopedVar connection("TOVIK_SNAPSHOT_CONNECTION_STRING", c.connection_string);
    const ScopedVar account("TOVIK_SNAPSHOT_ACCOUNT_URL", c.account_url);
    const config::ChildCredentials writer = config::writer_credentials();
    const std::string at = c.enabled.value_or("unset");
    EXPECT_EQ(writer.snapshot_store, c.snapshot_store) << at;
    EXPECT_EQ(writer.azure_identity, c.azure_identity) << at;
    // The snapshot layer reads the same settings the same way.
    const auto snapshots = tovik::snapshot::SnapshotConfig::from_env();
    EXPECT_EQ(snapshots.enabled && snapshots.connection_string.has_value(), c.snapshot_store) << at;
    EXPECT_EQ(snapshots.enabled && !snapshots.connection_string && snapshots.account_url.has_value(), c.azure_identity)
        << at;
  }
}

// A connection string is masked whole and its account key alone, as a message may quote either.
TEST(ChildCredentials, MaskingCoversEveryValueTheProcessKnows) {
  const ScopedVar grants("TOVIK_AUTHZ_CONNECTION_STRING",
                         "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=Z3JhbnRrZXk=;TableEndpoint=x");
  const ScopedVar keys("TOVIK_ADMIN_API_KEYS", "tv_first, tv_second");
  const ScopedVar beta("AZURE_DEVOPS_PAT_BETA", "betatoken");
  const ScopedVar shared("AZURE_DEVOPS_PAT", "sharedtoken");
  EXPECT_EQ(credentials::Mask().text("key Z3JhbnRrZXk= in AccountName=acct;AccountKey=Z3JhbnRrZXk=;TableEndpoint=x"),
            "key [REDACTED] in AccountName=acct;AccountKey=[REDACTED];TableEndpoint=x");
  EXPECT_EQ(credentials::Mask().text("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=Z3JhbnRrZXk=;TableEndpoint=x"),
            "[REDACTED]");
  EXPECT_EQ(credentials::Mask().text("tv_second, betatoken and sharedtoken, acct"),
            "[REDACTED], [REDACTED] and [REDACTED], acct");
}

// What a child may print of a secret besides the secret itself: encoded, or held in a variable of
// no listed name. Whatever comes before and after, no part of it long enough to tell shows.
TEST(CredentialMask, MasksEveryFormAChildMayPrint) {
  const std::string token = "acme-devops-token";
  const ScopedVar pat("AZURE_DEVOPS_PAT_ACME", token);
  const ScopedVar storage("AZURE_STORAGE_CONNECTION_STRING", "AccountName=a;AccountKey=c3RvcmFnZS1rZXk=");
  const ScopedVar signed_url("TOVIK_CREDENTIALS_TEST_URL", "https://a.blob.core.windows.net/c?sv=1&sig=c2ln%2Bd2l0aA%3D");
  // A key with '/' and '+', as services and identity providers may quote it back.
  const ScopedVar snapshots("TOVIK_SNAPSHOT_CONNECTION_STRING", "AccountName=b;AccountKey=a2V5L3dpdGgrc2xhc2g/Zm9v+YmFy/w==");
  // A signature given percent-encoded, as a SAS carries it, with '/' and '+' in its value.
  const ScopedVar sas("TOVIK_CREDENTIALS_TEST_SAS", "sv=2022-11-02&sig=c2ln%2Fd2l0aA%2Bc2xhc2g%3D");
  namespace base64 = tovik::util::base64;
  const struct {
    const char* form;
    std::string text;
    std::string expected;
  } cases[] = {
      {"as it is", "token " + token + ".", "token [REDACTED]."},
      {"a connection string in another variable", "AccountName=a;AccountKey=c3RvcmFnZS1rZXk=", "[REDACTED]"},
      {"a Basic header of user and token", "Basic " + base64::encode(":" + token), "Basic Om[REDACTED]"},
      {"base64 at the second offset", base64::encode("xy" + token + "z"), "eHl[REDACTED]no="},
      {"percent-encoded", "q=" + tovik::util::http::percent_encode("?" + token + "/"), "q=%3F[REDACTED]%2F"},
      {"an account key in another variable", "key c3RvcmFnZS1rZXk= !", "key [REDACTED] !"},
      {"a signature in another variable", "sig=c2ln%2Bd2l0aA%3D&x", "sig=[REDACTED]&x"},
      {"a signature decoded", "signed c2ln+d2l0aA=", "signed [REDACTED]"},
      {"percent-encoded, hex in lower case", "k=a2V5L3dpdGgrc2xhc2g%2fZm9v%2bYmFy%2fw%3d%3d&", "k=[REDACTED]&"},
      {"percent-encoded, '/' left as is", "k=a2V5L3dpdGgrc2xhc2g/Zm9v%2BYmFy/w%3D%3D&", "k=[REDACTED]&"},
      {"percent-encoded in lower case, '/' left as is", "k=a2V5L3dpdGgrc2xhc2g/Zm9v%2bYmFy/w%3d%3d&", "k=[REDACTED]&"},
      {"JSON with '/' escaped", R"({"key": "a2V5L3dpdGgrc2xhc2g\/Zm9v+YmFy\/w=="})", R"({"key": "[REDACTED]"})"},
      {"an encoded signature, hex in lower case", "sig=c2ln%2fd2l0aA%2bc2xhc2g%3d&", "sig=[REDACTED]&"},
      {"an encoded signature, '/' left as is", "sig=c2ln/d2l0aA%2Bc2xhc2g%3D&", "sig=[REDACTED]&"},
      {"an encoded signature in lower case, '/' left as is", "sig=c2ln/d2l0aA%2bc2xhc2g%3d&", "sig=[REDACTED]&"},
      {"an encoded signature decoded, JSON with '/' escaped", R"({"sig": "c2ln\/d2l0aA+c2xhc2g="})",
       R"({"sig": "[REDACTED]"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials::Mask().text(c.text), c.expected) << c.form;
}

}  // namespace
