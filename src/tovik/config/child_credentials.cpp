/*
 * Works out which withheld credentials a child process gets back. writer_credentials turns the
 * snapshot settings into ChildCredentials flags, and child_environment matches such flags against
 * the variables this process holds. Both read the environment when called, so an earlier result
 * does not follow later changes.
 */
#include "tovik/config/child_credentials.h"

#include "tovik/util/credentials.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::config {
namespace {

namespace credentials = util::credentials;

constexpr std::string_view kSnapshotAccountUrl = "TOVIK_SNAPSHOT_ACCOUNT_URL";

bool kept_use(credentials::CredentialUse use, const ChildCredentials& keeps) {
  switch (use) {
    case credentials::CredentialUse::ModelToken: return keeps.model_tokens;
    // GitHub tokens serve two jobs, so either flag is enough to return them.
    case credentials::CredentialUse::GitHubToken: return keeps.model_tokens || keeps.github_sign_in;
    case credentials::CredentialUse::SnapshotStore: return keeps.snapshot_store;
    case credentials::CredentialUse::AzureIdentity: return keeps.azure_identity;
    case credentials::CredentialUse::ApiKeys:
    case credentials::CredentialUse::GrantTable:
    case credentials::CredentialUse::OtherIdentity: return false;
  }
  return false;
}

// Whether a child that `keeps` names gets the withheld variable `name` back.
bool kept(std::string_view name, const ChildCredentials& keeps) {
  // For a variable found in the table its use alone decides; the checks below are not reached.
  if (const credentials::CredentialVariable* credential = credentials::server_credential(name)) {
    return kept_use(credential->use, keeps);
  }
  // The match is on the exact name, so a child given one project's token gets neither the shared
  // one nor another project's.
  if (credentials::is_devops_token(name)) return !keeps.devops_token_variable.empty() && name == keeps.devops_token_variable;
  // Withheld for its form (a signature in its query): the account a writer signs in to.
  return name == kSnapshotAccountUrl && keeps.azure_identity;
}

// Whether `name` holds more than white space.
bool set_in_environment(std::string_view name) {
  return !util::text::strip(util::env::get(name).value_or("")).empty();
}

}  // namespace

ChildCredentials writer_credentials() {
  if (!util::text::is_truthy(util::env::get("TOVIK_SNAPSHOT_ENABLED").value_or(""))) return {};
  // The connection string is tested first, so when both settings are present the Azure identity is
  // not handed over as well.
  if (set_in_environment("TOVIK_SNAPSHOT_CONNECTION_STRING")) return {.snapshot_store = true};
  if (set_in_environment(kSnapshotAccountUrl)) return {.azure_identity = true};
  return {};
}

EnvChanges child_environment(const ChildCredentials& keeps) {
  EnvChanges changes;
  for (auto& [name, value] : util::env::snapshot()) {
    // Variables that are not withheld are skipped because the child already starts with them.
    if (credentials::is_withheld(name, value) && kept(name, keeps)) changes.emplace_back(name, std::move(value));
  }
  return changes;
}

}  // namespace tovik::config
