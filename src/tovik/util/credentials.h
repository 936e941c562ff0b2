#pragma once
// The environment variables that hold the server's own credentials, in the one table that every
// reader of them shares, and the masking of their values: a child process starts without any of
// them (util/process.h) and gets back only those its own job uses (config/child_credentials.h),
// whatever a child says is masked before it is kept, relayed or passed on, and the
// runtime-configuration tools neither show nor set any. Each is read from the real environment
// alone.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::util::credentials {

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

// The entry of SERVER_CREDENTIAL_VARIABLES named `name`; none when it is not one.
const CredentialVariable* server_credential(std::string_view name);

// Whether `name` holds a DevOps token (the shared one or a project's).
bool is_devops_token(std::string_view name);

// Whether `value` has the form of a storage credential, whatever variable holds it
// (AZURE_STORAGE_CONNECTION_STRING, AzureWebJobsStorage, an account URL with a signature): a
// connection string with an AccountKey, SharedAccessKey or SharedAccessSignature, or a shared
// access signature (a query with sig=), bare or in a URL.
bool has_credential_form(std::string_view value);

// Whether a child process starts without the variable: one of SERVER_CREDENTIAL_VARIABLES, a
// DevOps token, or a value that has_credential_form.
bool is_withheld(std::string_view name, std::string_view value);

// The values of every credential the environment configures, for masking: the secrets of
// SERVER_CREDENTIAL_VARIABLES (each key of a list on its own), every DevOps token, and of every
// variable a connection string whole with its account key or signature alone, and a shared access
// signature's sig. Locators are not secrets and are left out.
std::vector<std::string> configured_credentials();

// Replaces secrets in text with "[REDACTED]": each secret as written, and as a child may print it
// encoded (base64, as in a Basic authorization header, at any offset; percent-encoded; a
// signature percent-decoded). Secrets shorter than SHORTEST_MASKED characters are too short to
// hide and are left alone, as masking them would blank ordinary words. Overlapping secrets are
// masked as one, so no part of either shows.
class Mask {
 public:
  static constexpr std::size_t SHORTEST_MASKED = 4;
  // Encoded forms shorter than this would match by chance: those of shorter secrets are left out.
  static constexpr std::size_t SHORTEST_ENCODED = 8;

  // The credentials of this process's environment now (configured_credentials).
  Mask();
  explicit Mask(const std::vector<std::string>& secrets);

  // `text` with every occurrence of a secret masked.
  std::string text(std::string_view text) const;
  // The length of the longest form of a secret: a text cut this far from its end may hold the
  // start of one.
  std::size_t longest() const { return longest_; }

 private:
  std::vector<std::string> forms_;  // every form of every secret
  std::size_t longest_ = 0;
};

}  // namespace tovik::util::credentials
