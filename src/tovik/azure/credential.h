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
#include <stop_token>
#include <string>
#include <vector>

#include "tovik/util/http.h"

namespace tovik::azure {

inline constexpr std::string_view STORAGE_SCOPE = "https://storage.azure.com/.default";

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

// What ends a token request before its own bounds do: the owner stopping, or the deadline of the
// work that needs the token.
struct TokenLimits {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  // A token valid for `scope` now. Throws CredentialError when none can be had, also when `limits`
  // end the request first.
  virtual AccessToken get_token(std::string_view scope, const TokenLimits& limits) = 0;
  AccessToken get_token(std::string_view scope) { return get_token(scope, TokenLimits{}); }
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
  // The most a token endpoint may take to begin its answer (the rest of each try is bounded as
  // every read from a peer is, util/peer_calls); also the CLI's whole run.
  std::chrono::milliseconds timeout{10000};
  // Tokens are renewed this long before they expire.
  std::chrono::seconds refresh_margin{300};

  static CredentialChainOptions from_env();
};

class DefaultAzureCredential final : public TokenCredential {
 public:
  explicit DefaultAzureCredential(CredentialChainOptions options = CredentialChainOptions::from_env());
  using TokenCredential::get_token;
  AccessToken get_token(std::string_view scope, const TokenLimits& limits) override;

 private:
  std::optional<AccessToken> from_client_secret(std::string_view scope, const TokenLimits& limits,
                                                std::vector<std::string>& why);
  std::optional<AccessToken> from_workload_identity(std::string_view scope, const TokenLimits& limits,
                                                    std::vector<std::string>& why);
  std::optional<AccessToken> from_managed_identity(std::string_view scope, const TokenLimits& limits,
                                                   std::vector<std::string>& why);
  std::optional<AccessToken> from_cli(std::string_view scope, const TokenLimits& limits,
                                      std::vector<std::string>& why);
  AccessToken token_endpoint(const std::string& form, std::string_view source, const TokenLimits& limits);
  // One token request of `source`, bounded and tried again as every read from a peer is.
  util::http::Response ask(util::http::Request request, std::string_view source, const TokenLimits& limits) const;

  CredentialChainOptions options_;
  std::mutex lock_;
  std::string cached_scope_;
  std::optional<AccessToken> cached_;
};

}  // namespace tovik::azure
