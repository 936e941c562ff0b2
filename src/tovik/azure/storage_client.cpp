/*
 * Sends storage calls over HTTP, with authentication, time bounds and repeated tries. send works
 * out the deadline and the number of tries, then runs send_once for each try, which builds, signs
 * and sends a new request. Transport failures come back as AzureError, while an answer with an
 * error status is returned as a response that status_error can turn into an exception. Clients
 * given the same shared deadline also share its record of endpoints that were given up.
 */
#include "tovik/azure/storage_client.h"

#include "tovik/azure/errors.h"
#include "tovik/azure/shared_key.h"
#include "tovik/azure/url.h"
#include "tovik/util/log.h"
#include "tovik/util/peer_calls.h"

namespace tovik::azure {
namespace {

util::log::Logger& storage_client_logger() { return util::log::get_logger("tovik.azure"); }

constexpr const char* kSharedDeadlinePassed = "the deadline of the work it is part of has passed";

}  // namespace

StorageClient::StorageClient(StorageAccount account, Service service, std::shared_ptr<TokenCredential> credential,
                             ClientOptions options)
    : account_(std::move(account)),
      service_(service),
      credential_(std::move(credential)),
      stop_(std::move(options.stop)),
      shared_deadline_(std::move(options.shared_deadline)) {
  const std::string& base = account_.endpoint(service_);
  if (base.empty()) throw AzureConfigError("no storage endpoint for this service");
  if (!account_.account_key && !account_.sas && !credential_) {
    throw AzureConfigError("no storage credential: give an account key, a SAS or a token credential");
  }
  const auto host_start = base.find("://") + 3;
  const auto path_start = base.find('/', host_start);
  endpoint_path_ = path_start == std::string::npos ? std::string() : base.substr(path_start);
}

// A write whose answer was lost may still have been applied, so it is sent again only if the
// caller declared that harmless.
bool StorageClient::repeatable(const StorageCall& call) {
  return call.method == "GET" || call.method == "HEAD" || call.repeatable;
}

util::http::Response StorageClient::send(const StorageCall& call) const {
  const std::string base = account_.endpoint(service_);
  // A private path is cut at its first parenthesis for logs and errors:
  // "/orders(PartitionKey='a')" is shown as "/orders". Without a parenthesis the whole path stays.
  const std::string shown = base + (call.path_is_private ? call.path.substr(0, call.path.find('(')) : call.path);
  std::uint64_t handed_on = 0;
  std::function<void(std::string_view)> counted;
  if (call.body_sink) {
    counted = [&](std::string_view piece) {
      // Counted before the caller's sink runs, so a piece on which the sink throws still rules out
      // another try. The count spans all tries of this call.
      handed_on += piece.size();
      call.body_sink(piece);
    };
  }
  std::optional<std::chrono::steady_clock::time_point> deadline = call.deadline;
  if (shared_deadline_) {
    // Asked before the deadline check, so that the more specific reason reaches the error message.
    if (const auto why = shared_deadline_->given_up(base)) {
      throw AzureError(call.method + " " + shown + " not sent: " + *why);
    }
    if (shared_deadline_->passed()) {
      throw AzureError(call.method + " " + shown + " not sent: " + kSharedDeadlinePassed);
    }
    deadline = util::peer::earliest(deadline, shared_deadline_->until());
  }
  const util::peer::Tries tries{
      .attempts = repeatable(call) ? util::peer::ATTEMPTS : 1,
      // A download is tried again only while nothing of it was handed on.
      .may_repeat = [&handed_on] { return handed_on == 0; },
      .on_retry =
          [&](const std::string& why, std::chrono::milliseconds wait, int next) {
            storage_client_logger().warning("storage: %s %s did not succeed (%s) \u2014 trying again in %.1f s (try %d of %d).",
                             call.method, shown, why, std::chrono::duration<double>(wait).count(), next,
                             util::peer::ATTEMPTS);
          },
      .deadline = deadline,
      .stop = stop_};
  try {
    auto response = util::peer::tried([&](int) { return send_once(call, shown, counted, deadline); }, tries);
    storage_client_logger().debug("%s %s -> %d", call.method, shown, response.status);
    return response;
  } catch (const util::http::HttpError& e) {
    // Only transport errors are translated here; a CredentialError or the "stopping" error from
    // send_once passes through unchanged.
    if (e.kind() == util::http::ErrorKind::TooLarge) throw AzureAnswerTooLarge(call.method + " " + shown + ": " + e.what());
    // A read whose answer never began: the service is silent, not slow to send one blob.
    if (shared_deadline_ && e.kind() == util::http::ErrorKind::Timeout && !e.answer_began() &&
        (call.method == "GET" || call.method == "HEAD")) {
      // Recorded under the same key that given_up is asked with at the top of send.
      shared_deadline_->give_up(base, base + " did not answer a read in time (" + e.what() + ")");
    }
    throw AzureError(call.method + " " + shown + " failed: " + e.what());
  }
}

util::http::Response StorageClient::send_once(const StorageCall& call, const std::string& shown,
                                              const std::function<void(std::string_view)>& sink,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) const {
  const std::string base = account_.endpoint(service_);
  // Checked on each try, so a stop during the wait between two tries prevents the next request.
  if (stop_.stop_requested()) throw AzureError(call.method + " " + shown + " not sent: stopping");
  const bool table = service_ == Service::Table;
  util::http::Request request;
  request.method = call.method;
  request.headers = call.headers;
  // The date is taken anew for each try. It and Content-Length must be in place before signing,
  // because the signature covers them.
  request.headers.emplace_back("x-ms-date", rfc1123_now());
  request.headers.emplace_back("x-ms-version", std::string(table ? TABLE_API_VERSION : BLOB_API_VERSION));
  if (!call.body.empty() || call.method == "PUT" || call.method == "POST" || call.method == "MERGE") {
    request.headers.emplace_back("Content-Length", std::to_string(call.body.size()));
  }
  request.body = call.body;
  const bool read = call.method == "GET" || call.method == "HEAD";
  if (read) {
    util::peer::bound_as_read(request);
  } else {
    util::peer::bound_as_write(request, call.timeout.count() > 0 ? call.timeout : util::peer::WRITE_TIMEOUT);
  }
  request.deadline = deadline;
  if (stop_.stop_possible()) request.cancelled = [stop = stop_] { return stop.stop_requested(); };
  request.body_sink = sink;
  // The call's own limit comes first. Without one, a PUT gets MAX_WRITE_ANSWER_BYTES even with a
  // sink, a GET with a sink gets 0, and a GET without one gets MAX_ANSWER_BYTES.
  request.max_body_bytes = call.max_response_bytes > 0 ? call.max_response_bytes
                           : !read                    ? MAX_WRITE_ANSWER_BYTES
                           : sink                     ? 0
                                                      : MAX_ANSWER_BYTES;

  std::string query = form_encode(call.query);
  // The signature needs the full path as sent, while the URL below adds only call.path because
  // `base` already contains the endpoint's path.
  const std::string path = endpoint_path_ + call.path;
  if (account_.account_key) {
    const SignedRequest signed_request{call.method, path, call.query, request.headers};
    const std::string to_sign = table ? table_string_to_sign(account_.account_name, signed_request)
                                      : blob_string_to_sign(account_.account_name, signed_request);
    request.headers.emplace_back("Authorization",
                                 authorization_header(account_.account_name, *account_.account_key, to_sign));
  } else if (account_.sas) {
    // An account key takes precedence over a SAS. The SAS is appended as it stands, after
    // form_encode, so it is not encoded a second time.
    query += (query.empty() ? "" : "&") + *account_.sas;
    request.sends_credentials = true;
  } else {
    // The token request gets the same stop and deadline as the call, so waiting for a token cannot
    // outlast the work that needs it.
    const TokenLimits limits{.stop = stop_, .deadline = deadline};
    request.headers.emplace_back("Authorization", "Bearer " + credential_->get_token(STORAGE_SCOPE, limits).token);
  }
  request.url = base + call.path + (query.empty() ? "" : "?" + query);
  auto response = util::http::send(request);
  // Only a 2xx answer is tested for completeness; an error answer goes back as it is. Throwing
  // HttpError makes a truncated answer fail the try like a transport error.
  if (call.whole && response.status >= 200 && response.status < 300 && !call.whole(response)) {
    throw util::http::HttpError(util::http::ErrorKind::Cut, "the answer ended before its end came");
  }
  return response;
}

// With a SAS in use the result contains it, so the URL is itself a credential. `path` must not
// have a query, since "?" is added here.
std::string StorageClient::resource_url(const std::string& path) const {
  const std::string url = account_.endpoint(service_) + path;
  return account_.sas && !account_.account_key ? url + "?" + *account_.sas : url;
}

// Returns the error for the caller to throw, with a message such as "put failed: HTTP 409
// BlobAlreadyExists (...)". The URL goes through redact_url because one from resource_url may
// contain the SAS.
AzureError status_error(const std::string& what, const util::http::Response& response, const std::string& url) {
  const std::string code = response.header("x-ms-error-code").value_or("");
  return AzureError(what + " failed: HTTP " + std::to_string(response.status) + (code.empty() ? "" : " " + code) +
                        " (" + redact_url(url) + ")",
                    response.status, code);
}

}  // namespace tovik::azure
