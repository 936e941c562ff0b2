#include "tovik/azure/storage_client.h"

#include "tovik/azure/errors.h"
#include "tovik/azure/shared_key.h"
#include "tovik/azure/url.h"
#include "tovik/util/log.h"

namespace tovik::azure {
namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.azure"); }

}  // namespace

StorageClient::StorageClient(StorageAccount account, Service service, std::shared_ptr<TokenCredential> credential,
                             ClientOptions options)
    : account_(std::move(account)),
      service_(service),
      credential_(std::move(credential)),
      stop_(std::move(options.stop)) {
  const std::string& base = account_.endpoint(service_);
  if (base.empty()) throw AzureConfigError("no storage endpoint for this service");
  if (!account_.account_key && !account_.sas && !credential_) {
    throw AzureConfigError("no storage credential: give an account key, a SAS or a token credential");
  }
  const auto host_start = base.find("://") + 3;
  const auto path_start = base.find('/', host_start);
  endpoint_path_ = path_start == std::string::npos ? std::string() : base.substr(path_start);
}

util::http::Response StorageClient::send(const StorageCall& call) const {
  const std::string base = account_.endpoint(service_);
  const std::string shown = base + (call.path_is_private ? call.path.substr(0, call.path.find('(')) : call.path);
  if (stop_.stop_requested()) throw AzureError(call.method + " " + shown + " not sent: stopping");
  const bool table = service_ == Service::Table;
  util::http::Request request;
  request.method = call.method;
  request.headers = call.headers;
  request.headers.emplace_back("x-ms-date", rfc1123_now());
  request.headers.emplace_back("x-ms-version", std::string(table ? TABLE_API_VERSION : BLOB_API_VERSION));
  if (!call.body.empty() || call.method == "PUT" || call.method == "POST" || call.method == "MERGE") {
    request.headers.emplace_back("Content-Length", std::to_string(call.body.size()));
  }
  request.body = call.body;
  request.connect_timeout = CONNECT_TIMEOUT;
  request.read_timeout = std::chrono::milliseconds(60000);
  request.timeout = call.timeout.count() > 0 ? call.timeout : CALL_TIMEOUT;
  request.timeout_bytes_per_second = SLOWEST_PACE;
  if (stop_.stop_possible()) request.cancelled = [stop = stop_] { return stop.stop_requested(); };
  request.body_sink = call.body_sink;
  request.max_body_bytes = call.max_response_bytes;

  std::string query = form_encode(call.query);
  const std::string path = endpoint_path_ + call.path;
  if (account_.account_key) {
    const SignedRequest signed_request{call.method, path, call.query, request.headers};
    const std::string to_sign = table ? table_string_to_sign(account_.account_name, signed_request)
                                      : blob_string_to_sign(account_.account_name, signed_request);
    request.headers.emplace_back("Authorization",
                                 authorization_header(account_.account_name, *account_.account_key, to_sign));
  } else if (account_.sas) {
    query += (query.empty() ? "" : "&") + *account_.sas;
    request.sends_credentials = true;
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + credential_->get_token(STORAGE_SCOPE).token);
  }
  request.url = base + call.path + (query.empty() ? "" : "?" + query);
  try {
    auto response = util::http::send(request);
    logger().debug("%s %s -> %d", call.method, shown, response.status);
    return response;
  } catch (const util::http::HttpError& e) {
    if (e.kind() == util::http::ErrorKind::TooLarge) throw AzureAnswerTooLarge(call.method + " " + shown + ": " + e.what());
    throw AzureError(call.method + " " + shown + " failed: " + e.what());
  }
}

std::string StorageClient::resource_url(const std::string& path) const {
  const std::string url = account_.endpoint(service_) + path;
  return account_.sas && !account_.account_key ? url + "?" + *account_.sas : url;
}

AzureError status_error(const std::string& what, const util::http::Response& response, const std::string& url) {
  const std::string code = response.header("x-ms-error-code").value_or("");
  return AzureError(what + " failed: HTTP " + std::to_string(response.status) + (code.empty() ? "" : " " + code) +
                        " (" + redact_url(url) + ")",
                    response.status, code);
}

}  // namespace tovik::azure
