#pragma once
// Storage account settings from a connection string or an account URL.

#include <optional>
#include <string>
#include <string_view>

namespace tovik::azure {

enum class Service { Blob, Table };

struct StorageAccount {
  std::string account_name{};           // may be empty with a SAS and explicit endpoints
  std::optional<std::string> account_key{};  // decoded key bytes (Shared Key)
  std::optional<std::string> sas{};          // query text without the leading '?'
  std::string blob_endpoint{};               // without a trailing '/'
  std::string table_endpoint{};

  const std::string& endpoint(Service service) const {
    return service == Service::Blob ? blob_endpoint : table_endpoint;
  }
};

// Parses "Key=Value;..." (keys case-insensitive; values may hold '='). Endpoints
// come from BlobEndpoint/TableEndpoint, else from DefaultEndpointsProtocol
// (default https), AccountName and EndpointSuffix (default core.windows.net).
// Throws AzureConfigError, naming the offending key but never a value, for a
// segment without '=', an unknown protocol, a key that is not base64, a SAS
// without signature, a string with neither key nor SAS, a missing account
// name, and the development-storage shorthand (it implies a built-in key).
StorageAccount parse_connection_string(std::string_view text);

// Checks a SAS token (a leading '?' is dropped) and returns it; throws
// AzureConfigError when it has no "sig" parameter.
std::string checked_sas(std::string_view sas);

// An account reached by bearer token: the URL's scheme, host and path make the
// endpoint of `service`; the other service's endpoint swaps ".blob." and
// ".table." in the host. The account name is the host's first label. Throws
// AzureConfigError for a URL that is not http(s):// with a host.
StorageAccount account_from_url(std::string_view url, Service service);

// The URL without its query and fragment, for log lines and error texts.
std::string redact_url(std::string_view url);

}  // namespace tovik::azure
