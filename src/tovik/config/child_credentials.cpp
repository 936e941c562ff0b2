#include "tovik/config/child_credentials.h"

#include <iostream>

#include "tovik/config/credential_variables.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::config {
namespace {

bool kept(const CredentialVariable& credential, const ChildCredentials& keeps) {
  switch (credential.use) {
    case CredentialUse::ModelToken: return keeps.model_tokens;
    case CredentialUse::GitHubToken: return keeps.model_tokens || keeps.github_sign_in;
    case CredentialUse::SnapshotStore: return keeps.snapshot_store;
    case CredentialUse::AzureIdentity: return keeps.azure_identity;
    case CredentialUse::ApiKeys:
    case CredentialUse::GrantTable:
    case CredentialUse::OtherIdentity: return false;
  }
  return false;
}

// Whether `name` holds more than white space.
bool set_in_environment(const char* name) { return !util::text::strip(util::env::get(name).value_or("")).empty(); }

}  // namespace

ChildCredentials writer_credentials() {
  if (!util::text::is_truthy(util::env::get("TOVIK_SNAPSHOT_ENABLED").value_or(""))) return {};
  if (set_in_environment("TOVIK_SNAPSHOT_CONNECTION_STRING")) return {.snapshot_store = true};
  if (set_in_environment("TOVIK_SNAPSHOT_ACCOUNT_URL")) return {.azure_identity = true};
  return {};
}

EnvChanges child_environment(const ChildCredentials& keeps) {
  EnvChanges changes;
  for (const CredentialVariable& credential : SERVER_CREDENTIAL_VARIABLES) {
    if (!kept(credential, keeps)) changes.emplace_back(std::string(credential.name), std::nullopt);
  }
  for (const auto& [name, value] : util::env::snapshot()) {
    if (is_devops_token(name) && name != keeps.devops_token_variable) changes.emplace_back(name, std::nullopt);
  }
  return changes;
}

void pass_output_on_masked(util::process::RunOptions& options) {
  options.stdout_mode = util::process::Output::Capture;
  options.stderr_mode = util::process::Output::Capture;
  // The lines went on as they came; nothing needs to be kept.
  options.keep_tail_bytes = 0;
  options.on_line = [secrets = configured_credentials()](util::process::Stream stream, std::string_view line) {
    std::ostream& out = stream == util::process::Stream::Stdout ? std::cout : std::cerr;
    out << util::text::redact(std::string(line), secrets) << '\n' << std::flush;
  };
}

}  // namespace tovik::config
