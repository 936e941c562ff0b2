#pragma once
// Signed requests to one storage service of one account, over util/http.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/azure/client_options.h"
#include "tovik/azure/connection_string.h"
#include "tovik/azure/credential.h"
#include "tovik/azure/errors.h"
#include "tovik/util/http.h"

namespace tovik::azure {

// The x-ms-version each service is spoken with.
inline constexpr std::string_view BLOB_API_VERSION = "2021-08-06";
inline constexpr std::string_view TABLE_API_VERSION = "2019-02-02";

struct StorageCall {
  std::string method = "GET";
  // Below the endpoint, starting with '/', already percent-encoded.
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query{};  // decoded
  util::http::Headers headers{};
  std::string body{};
  // Log lines and errors name the path only up to its first '(' (table entity
  // paths carry row keys, which may be key hashes).
  bool path_is_private = false;
  // A write's whole exchange, before the time its size adds; 0: util::peer::WRITE_TIMEOUT.
  std::chrono::milliseconds timeout{0};
  // When set, a 2xx answer's body is handed to it piece by piece instead of
  // being kept in the response (large downloads).
  std::function<void(std::string_view)> body_sink{};
  // The most of a success answer's body read (kept, or handed to the sink); more, or a head that
  // announces more, fails the call (AzureAnswerTooLarge). 0: for a read MAX_ANSWER_BYTES without a
  // sink, no bound with one; for a write MAX_WRITE_ANSWER_BYTES.
  std::size_t max_response_bytes = 0;
  // A write that may be sent again as a read is (a block's upload: the same id and bytes again).
  bool repeatable = false;
  // Whether a success answer kept whole is all there (a listing whose end came): one that is not
  // counts as cut off on the way, and is tried again as such.
  std::function<bool(const util::http::Response&)> whole{};
  // When set, the call ends there, tries and pauses included (the deadline of the work it is part
  // of), and so does a token it needs.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// Every call ends, by the rule of util/peer_calls: a write (PUT, POST, MERGE, DELETE) within its
// timeout and the time its bytes buy, tried once unless it is repeatable; a read (GET, HEAD:
// downloads, listings, properties, table queries) with its answer's head within a minute and its
// body at the slowest pace after that, tried again after a time-out, a cut-off answer, 408, 429 or
// 5xx, a download only while nothing of it was handed on. A service that cannot be reached at all
// is not waited for. A stop ends any call within about a second, back-off and token included. A
// client given a shared deadline (ClientOptions) ends each call by it, and asks its service no more
// once one of its reads timed out.
// The most of an answer that is not streamed to a sink kept in memory, unless the call bounds it.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;
// A write's answer carries no body its caller reads (its news is in its head): this much of one is
// taken, and a service that floods it is cut off there.
inline constexpr std::size_t MAX_WRITE_ANSWER_BYTES = 64u << 10;

class StorageClient {
 public:
  // Authenticates with the account key when there is one, else with the SAS,
  // else with bearer tokens from `credential`. Throws AzureConfigError when the
  // service has no endpoint or no way to authenticate is given.
  StorageClient(StorageAccount account, Service service, std::shared_ptr<TokenCredential> credential = nullptr,
                ClientOptions options = {});

  // Sends the call signed and returns the service's response, whatever its
  // status. Throws AzureError (status 0) when no response arrives (in time) or the client is
  // stopping, AzureAnswerTooLarge when a success answer passes the call's bound, and
  // CredentialError when no token can be had. Never puts a secret in a message.
  util::http::Response send(const StorageCall& call) const;
  // Whether `call` may be sent again after a failed try: a read, or a write marked repeatable.
  static bool repeatable(const StorageCall& call);

  Service service() const { return service_; }
  // The endpoint without query, for messages.
  const std::string& endpoint() const { return account_.endpoint(service_); }
  // The URL of `path` (below the endpoint, percent-encoded) as another request
  // of the service names it (a copy source): with the SAS when the account
  // authenticates by one. Holds a secret then; never log it.
  std::string resource_url(const std::string& path) const;

 private:
  // One try of the call, signed afresh, ending by `deadline`; its body pieces go to `sink` (when
  // the call has one). Throws util::http::HttpError, or AzureError when stopping.
  util::http::Response send_once(const StorageCall& call, const std::string& shown,
                                 const std::function<void(std::string_view)>& sink,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) const;

  StorageAccount account_;
  Service service_;
  std::shared_ptr<TokenCredential> credential_;
  std::stop_token stop_;
  std::shared_ptr<util::peer::SharedDeadline> shared_deadline_;
  std::string endpoint_path_;  // the endpoint URL's path ("" or "/devstoreaccount1")
};

// An error status as AzureError: "<what> failed: HTTP <status> <code> (<url without query>)".
AzureError status_error(const std::string& what, const util::http::Response& response, const std::string& url);

}  // namespace tovik::azure
