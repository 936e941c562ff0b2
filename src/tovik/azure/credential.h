#pragma once
// Bearer tokens for storage from the usual identity sources, tried in order:
// a service principal's client secret in the environment, a workload identity
// token file, the managed identity endpoint, and the Azure CLI. Every endpoint
// can be replaced, so tests point them at loopback mocks. Tokens are cached
// until shortly before they expire and never appear in a log line or error.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovik::azure {

inline constexpr std::string_view STORAGE_SCOPE = "https://storage.azure.com/.default";

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  // A token valid for `scope` now. Throws CredentialError when none can be had.
  virtual AccessToken get_token(std::string_view scope) = 0;
};

// Where the chain looks. The defaults read the process environment at
// construction (AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET,
// AZURE_FEDERATED_TOKEN_FILE, AZURE_AUTHORITY_HOST, IDENTITY_ENDPOINT,
// IDENTITY_HEADER).
struct CredentialChainOptions {
  std::string tenant_id{};
  std::string client_id{};
  std::string client_secret{};
  std::string federated_token_file{};
  std::string authority_host = "https://login.microsoftonline.com";
  std::string identity_endpoint{};  // App Service / Container Apps managed identity
  std::string identity_header{};
  // The instance metadata endpoint; empty leaves it out of the chain.
  std::string imds_endpoint = "http://169.254.169.254/metadata/identity/oauth2/token";
  std::string az_program = "az";  // empty leaves the CLI out; run without this process's credentials
  std::chrono::milliseconds timeout{10000};
  // Tokens are renewed this long before they expire.
  std::chrono::seconds refresh_margin{300};

  static CredentialChainOptions from_env();
};

class DefaultAzureCredential final : public TokenCredential {
 public:
  explicit DefaultAzureCredential(CredentialChainOptions options = CredentialChainOptions::from_env());
  AccessToken get_token(std::string_view scope) override;

 private:
  std::optional<AccessToken> from_client_secret(std::string_view scope, std::vector<std::string>& why);
  std::optional<AccessToken> from_workload_identity(std::string_view scope, std::vector<std::string>& why);
  std::optional<AccessToken> from_managed_identity(std::string_view scope, std::vector<std::string>& why);
  std::optional<AccessToken> from_cli(std::string_view scope, std::vector<std::string>& why);
  AccessToken token_endpoint(const std::string& form, std::string_view source);

  CredentialChainOptions options_;
  std::mutex lock_;
  std::string cached_scope_;
  std::optional<AccessToken> cached_;
};

}  // namespace tovik::azure
