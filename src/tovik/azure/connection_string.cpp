/*
 * Turns a connection string or an account URL into a StorageAccount whose endpoints carry no
 * trailing slash. The connection string is first split into a map with lower-cased keys, and
 * credentials are settled before endpoints, because building an endpoint falls back on the account
 * name. The URL path fills in no credentials and derives the second service's endpoint from the
 * first. Both paths reject bad input with AzureConfigError, whose texts name a setting or a
 * position and leave out what was given, since that may be a secret.
 */
#include "tovik/azure/connection_string.h"

#include <algorithm>
#include <map>

#include "tovik/azure/errors.h"
#include "tovik/util/base64.h"
#include "tovik/util/text.h"

namespace tovik::azure {
namespace {

std::string trim(std::string_view text) { return std::string(util::text::strip(text)); }

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool has_http_scheme(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Every query parameter name of a SAS, lower-cased.
bool sas_has_signature(std::string_view sas) {
  std::size_t start = 0;
  // With no further '&', end is sas.size() and start moves one past it, which ends the loop. An
  // empty token gets one pass over an empty part and yields false.
  while (start <= sas.size()) {
    const auto end = std::min(sas.find('&', start), sas.size());
    const std::string_view part = sas.substr(start, end - start);
    const auto eq = part.find('=');
    // The name matches in any case but needs a value: in "sv=1&sig=abc" the second part has eq = 3
    // and size 7, so it counts, while "sig=" (4 < 4) does not.
    if (eq != std::string_view::npos && util::text::ascii_lower(part.substr(0, eq)) == "sig" && eq + 1 < part.size()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string checked_sas(std::string_view sas) {
  std::string token = trim(sas);
  // Only one '?' is dropped, so that the token can be appended to a query as it stands.
  if (!token.empty() && token.front() == '?') token.erase(0, 1);
  if (!sas_has_signature(token)) throw AzureConfigError("shared access signature has no signature (sig parameter)");
  return token;
}

StorageAccount parse_connection_string(std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  int index = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find(';', start), text.size());
    const std::string segment = trim(text.substr(start, end - start));
    start = end + 1;
    // Counted before empty segments are skipped, so the number in the error is the position in the
    // text: in ";;bad" it is 3.
    ++index;
    if (segment.empty()) continue;
    // Splitting at the first '=' keeps later ones in the value, as base64 padding and SAS
    // parameters need.
    const auto eq = segment.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw AzureConfigError("malformed storage connection string: segment " + std::to_string(index) +
                             " is not Key=Value");
    }
    // A key given twice keeps its last value.
    values[util::text::ascii_lower(trim(segment.substr(0, eq)))] = trim(segment.substr(eq + 1));
  }
  if (values.empty()) throw AzureConfigError("malformed storage connection string: it is empty");
  // The key's mere presence is refused, whatever its value.
  if (values.contains("usedevelopmentstorage")) {
    throw AzureConfigError(
        "storage connection string: UseDevelopmentStorage is not supported; give the emulator's endpoint, "
        "account name and key explicitly");
  }
  const auto value = [&values](const char* key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };

  StorageAccount account;
  account.account_name = value("accountname");
  // An empty AccountKey counts as absent, so a SAS beside it can still serve.
  if (const std::string key = value("accountkey"); !key.empty()) {
    auto decoded = util::base64::decode(key);
    if (!decoded || decoded->empty()) throw AzureConfigError("storage connection string: AccountKey is not base64");
    account.account_key = std::move(*decoded);
  }
  // Unlike AccountKey, a SharedAccessSignature that is present but empty is an error, because
  // checked_sas finds no signature in it. When both credentials are given, both are kept.
  if (values.contains("sharedaccesssignature")) account.sas = checked_sas(value("sharedaccesssignature"));
  if (!account.account_key && !account.sas) {
    throw AzureConfigError("storage connection string: it has neither AccountKey nor SharedAccessSignature");
  }
  // Shared Key requests name the account they are signed for, so explicit endpoints don't make up
  // for a missing name here.
  if (account.account_key && account.account_name.empty()) {
    throw AzureConfigError("storage connection string: AccountKey needs AccountName");
  }

  std::string protocol = util::text::ascii_lower(value("defaultendpointsprotocol"));
  if (protocol.empty()) protocol = "https";
  if (protocol != "https" && protocol != "http") {
    throw AzureConfigError("storage connection string: DefaultEndpointsProtocol must be https or http");
  }
  std::string suffix = value("endpointsuffix");
  if (suffix.empty()) suffix = "core.windows.net";
  const auto endpoint = [&](const char* key, const char* service) -> std::string {
    std::string explicit_endpoint = without_trailing_slash(value(key));
    if (!explicit_endpoint.empty()) {
      if (!has_http_scheme(explicit_endpoint)) {
        throw AzureConfigError(std::string("storage connection string: ") +
                               (std::string_view(key) == "blobendpoint" ? "BlobEndpoint" : "TableEndpoint") +
                               " must start with https:// or http://");
      }
      return explicit_endpoint;
    }
    // Reached only with a SAS, since a key without a name was refused above. One service may then
    // stay without an endpoint; the check below refuses only when both do.
    if (account.account_name.empty()) return {};
    return protocol + "://" + account.account_name + "." + service + "." + suffix;
  };
  account.blob_endpoint = endpoint("blobendpoint", "blob");
  account.table_endpoint = endpoint("tableendpoint", "table");
  if (account.blob_endpoint.empty() && account.table_endpoint.empty()) {
    throw AzureConfigError("storage connection string: it names no AccountName and no endpoint");
  }
  return account;
}

StorageAccount account_from_url(std::string_view url, Service service) {
  const std::string clean = without_trailing_slash(redact_url(trim(url)));
  const auto scheme_end = clean.find("://");
  // The scheme test must come first: without "://" scheme_end is npos and the sum would wrap
  // around.
  if (!has_http_scheme(clean) || scheme_end + 3 >= clean.size()) {
    throw AzureConfigError("storage account URL must start with https:// and name a host");
  }
  const auto host_start = scheme_end + 3;
  const auto host_end = std::min(clean.find('/', host_start), clean.size());
  const std::string host = clean.substr(host_start, host_end - host_start);
  StorageAccount account;
  account.account_name = host.substr(0, host.find('.'));
  const auto swap = [&](std::string_view from, std::string_view to) {
    std::string other = clean;
    // Only a match that starts within the host is replaced, so a path holding ".blob." stays as it
    // is. A host without the label leaves both services on the same endpoint.
    if (const auto at = other.find(from, host_start); at != std::string::npos && at < host_end) {
      other.replace(at, from.size(), to);
    }
    return other;
  };
  account.blob_endpoint = service == Service::Blob ? clean : swap(".table.", ".blob.");
  account.table_endpoint = service == Service::Table ? clean : swap(".blob.", ".table.");
  return account;
}

std::string redact_url(std::string_view url) {
  // With neither character present cut is npos, and substr returns the whole URL.
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace tovik::azure
