#pragma once
// The environment variables that hold the server's own credentials, in the one table that every
// reader of them shares: the DevOps exporter starts without any of them, redaction masks the values
// of those that are secrets, and the runtime-configuration tools neither show nor set any. Each is
// read from the real environment alone.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::config {

enum class CredentialValue {
  Secret,      // the value is the secret
  SecretList,  // a comma-separated list of secrets (API keys)
  Locator      // where a secret is found (a file, a local token endpoint): not masked, still withheld
};

struct CredentialVariable {
  std::string_view name;
  CredentialValue value;
};

inline constexpr std::array<CredentialVariable, 20> SERVER_CREDENTIAL_VARIABLES = {{
    // Language-model tokens and the server's API keys (read, admin).
    {"TOVIK_GHMODELS_TOKEN", CredentialValue::Secret},
    {"GH_TOKEN", CredentialValue::Secret},
    {"GITHUB_TOKEN", CredentialValue::Secret},
    {"TOVIK_API_KEYS", CredentialValue::SecretList},
    {"TOVIK_ADMIN_API_KEYS", CredentialValue::SecretList},
    {"TOVIK_AZURE_OPENAI_KEY", CredentialValue::Secret},
    {"AZURE_OPENAI_API_KEY", CredentialValue::Secret},
    // The connection strings of the grant table and of the snapshot store (account keys inside).
    {"TOVIK_AUTHZ_CONNECTION_STRING", CredentialValue::Secret},
    {"TOVIK_SNAPSHOT_CONNECTION_STRING", CredentialValue::Secret},
    // The server's Azure identity, in every form an Azure credential library takes it from the
    // environment: service principal, workload identity, managed identity (App Service, Arc,
    // Service Fabric, Cloud Shell).
    {"AZURE_CLIENT_SECRET", CredentialValue::Secret},
    {"AZURE_CLIENT_CERTIFICATE_PATH", CredentialValue::Locator},
    {"AZURE_CLIENT_CERTIFICATE_PASSWORD", CredentialValue::Secret},
    {"AZURE_PASSWORD", CredentialValue::Secret},
    {"AZURE_FEDERATED_TOKEN_FILE", CredentialValue::Locator},
    {"IDENTITY_ENDPOINT", CredentialValue::Locator},
    {"IDENTITY_HEADER", CredentialValue::Secret},
    {"IDENTITY_SERVER_THUMBPRINT", CredentialValue::Locator},
    {"IMDS_ENDPOINT", CredentialValue::Locator},
    {"MSI_ENDPOINT", CredentialValue::Locator},
    {"MSI_SECRET", CredentialValue::Secret},
}};

// The DevOps tokens: one shared, and one per project (the prefix followed by the project's slug).
// A sync's exporter keeps the shared one and its own project's, no other.
inline constexpr std::string_view SHARED_DEVOPS_TOKEN_VARIABLE = "AZURE_DEVOPS_PAT";
inline constexpr std::string_view DEVOPS_TOKEN_PREFIX = "AZURE_DEVOPS_PAT_";

// Whether `name` is one of SERVER_CREDENTIAL_VARIABLES.
bool is_server_credential(std::string_view name);

// Whether `name` holds a DevOps token (the shared one or a project's).
bool is_devops_token(std::string_view name);

// The values of every credential the environment configures, for redaction from messages and
// logs: the secrets of SERVER_CREDENTIAL_VARIABLES (each key of a list on its own) and every
// DevOps token. Locators are not secrets and are left out.
std::vector<std::string> configured_credentials();

}  // namespace tovik::config
