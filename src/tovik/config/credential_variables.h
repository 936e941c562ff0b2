#pragma once
// The environment variables that hold the server's own credentials, in the one table that every
// reader of them shares: a child process keeps only those its own job uses (child_credentials.h),
// redaction masks the values of those that are secrets, and the runtime-configuration tools
// neither show nor set any. Each is read from the real environment alone.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::config {

enum class CredentialValue {
  Secret,            // the value is the secret
  SecretList,        // a comma-separated list of secrets (API keys)
  ConnectionString,  // a storage connection string: the whole value and its account key are secrets
  Locator            // where a secret is found (a file, a local token endpoint): not masked, still withheld
};

// What a credential signs in to, which decides the children that may hold it.
enum class CredentialUse {
  ModelToken,     // a language-model provider's token or key
  GitHubToken,    // a GitHub token: GitHub Models, and the Copilot command-line tool's own sign-in
  ApiKeys,        // the keys of the server's callers: no child ever holds them
  GrantTable,     // the grant table's connection string: no child ever holds it
  SnapshotStore,  // the snapshot store's connection string: a writer that publishes snapshots
  AzureIdentity,  // the server's Azure identity as this system's credential chain reads it
  OtherIdentity   // identity forms other Azure libraries read and nothing here does: no child holds them
};

struct CredentialVariable {
  std::string_view name;
  CredentialValue value;
  CredentialUse use;
};

inline constexpr std::array<CredentialVariable, 20> SERVER_CREDENTIAL_VARIABLES = {{
    // Language-model tokens and the server's API keys (read, admin).
    {"TOVIK_GHMODELS_TOKEN", CredentialValue::Secret, CredentialUse::ModelToken},
    {"GH_TOKEN", CredentialValue::Secret, CredentialUse::GitHubToken},
    {"GITHUB_TOKEN", CredentialValue::Secret, CredentialUse::GitHubToken},
    {"TOVIK_API_KEYS", CredentialValue::SecretList, CredentialUse::ApiKeys},
    {"TOVIK_ADMIN_API_KEYS", CredentialValue::SecretList, CredentialUse::ApiKeys},
    {"TOVIK_AZURE_OPENAI_KEY", CredentialValue::Secret, CredentialUse::ModelToken},
    {"AZURE_OPENAI_API_KEY", CredentialValue::Secret, CredentialUse::ModelToken},
    // The connection strings of the grant table and of the snapshot store (account keys inside).
    {"TOVIK_AUTHZ_CONNECTION_STRING", CredentialValue::ConnectionString, CredentialUse::GrantTable},
    {"TOVIK_SNAPSHOT_CONNECTION_STRING", CredentialValue::ConnectionString, CredentialUse::SnapshotStore},
    // The server's Azure identity, in every form an Azure credential library takes it from the
    // environment: service principal, workload identity, managed identity (App Service, Arc,
    // Service Fabric, Cloud Shell). This system's own chain (azure/credential.h) reads four of them.
    {"AZURE_CLIENT_SECRET", CredentialValue::Secret, CredentialUse::AzureIdentity},
    {"AZURE_CLIENT_CERTIFICATE_PATH", CredentialValue::Locator, CredentialUse::OtherIdentity},
    {"AZURE_CLIENT_CERTIFICATE_PASSWORD", CredentialValue::Secret, CredentialUse::OtherIdentity},
    {"AZURE_PASSWORD", CredentialValue::Secret, CredentialUse::OtherIdentity},
    {"AZURE_FEDERATED_TOKEN_FILE", CredentialValue::Locator, CredentialUse::AzureIdentity},
    {"IDENTITY_ENDPOINT", CredentialValue::Locator, CredentialUse::AzureIdentity},
    {"IDENTITY_HEADER", CredentialValue::Secret, CredentialUse::AzureIdentity},
    {"IDENTITY_SERVER_THUMBPRINT", CredentialValue::Locator, CredentialUse::OtherIdentity},
    {"IMDS_ENDPOINT", CredentialValue::Locator, CredentialUse::OtherIdentity},
    {"MSI_ENDPOINT", CredentialValue::Locator, CredentialUse::OtherIdentity},
    {"MSI_SECRET", CredentialValue::Secret, CredentialUse::OtherIdentity},
}};

// The DevOps tokens: one shared, read by the server's board writes, and one per project (the prefix
// followed by the project's slug). A sync's exporter keeps its own project's, no other.
inline constexpr std::string_view SHARED_DEVOPS_TOKEN_VARIABLE = "AZURE_DEVOPS_PAT";
inline constexpr std::string_view DEVOPS_TOKEN_PREFIX = "AZURE_DEVOPS_PAT_";

// Whether `name` is one of SERVER_CREDENTIAL_VARIABLES.
bool is_server_credential(std::string_view name);

// Whether `name` holds a DevOps token (the shared one or a project's).
bool is_devops_token(std::string_view name);

// The values of every credential the environment configures, for redaction from messages and
// logs: the secrets of SERVER_CREDENTIAL_VARIABLES (each key of a list on its own, a connection
// string whole and its account key or signature alone) and every DevOps token. Locators are not
// secrets and are left out.
std::vector<std::string> configured_credentials();

// `text` with every value of configured_credentials() masked: what a child or a remote service
// said, before it reaches a log line, a reason or a reply.
std::string masked(std::string text);

}  // namespace tovik::config
