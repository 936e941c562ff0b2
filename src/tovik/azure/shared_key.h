#pragma once
// Shared Key request signing, in the blob and the table variant.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::azure {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignedRequest {
  std::string method;  // "GET", "PUT", ...
  // The request URL's path as sent (percent-encoded), starting with '/'. For a
  // path-style (emulator) endpoint it begins with the account name.
  std::string path;
  // Query parameters, decoded, in any order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;  // every header sent, any case
};

// "/<account><path>" followed by "\n<name>:<values>" for each query parameter:
// names lower-cased and sorted, repeated names' values sorted and joined by ','.
std::string canonicalized_resource(std::string_view account, const SignedRequest& request);

// The blob (and queue/file) variant: the verb, eleven standard headers (an empty
// or "0" Content-Length as empty), the x-ms-* headers lower-cased and sorted
// as "name:value", then the canonicalized resource.
std::string blob_string_to_sign(std::string_view account, const SignedRequest& request);

// The table variant: verb, Content-MD5, Content-Type, the date (x-ms-date when
// present, else Date), then "/<account><path>" with only a comp parameter.
std::string table_string_to_sign(std::string_view account, const SignedRequest& request);

// Base64 of HMAC-SHA256 over `string_to_sign` keyed with the decoded account key.
std::string hmac_sha256_base64(std::string_view key, std::string_view string_to_sign);

// "SharedKey <account>:<signature>".
std::string authorization_header(std::string_view account, std::string_view key, std::string_view string_to_sign);

// The current time as RFC 1123 ("Sun, 11 Oct 2009 21:49:13 GMT").
std::string rfc1123_now();

}  // namespace tovik::azure
