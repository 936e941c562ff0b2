#include "tovik/auth/jwks.h"

#include <stdexcept>

#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace tovik::auth {
namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.auth.verifiers"); }

// The URL without its query or fragment, for messages.
std::string shown(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// The host of an "http://" or "https://" URL, brackets kept; empty when there is none.
std::string host_of(const std::string& url, std::size_t scheme_length) {
  std::string rest = url.substr(scheme_length);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

void require_fetchable(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (url.compare(0, kHttps.size(), kHttps) == 0 && !host_of(url, kHttps.size()).empty()) return;
  if (url.compare(0, kHttp.size(), kHttp) == 0 && util::http::is_loopback_host(host_of(url, kHttp.size()))) return;
  throw std::runtime_error("refusing to fetch " + shown(url) + ": only https (or http to a loopback host) is allowed");
}

nlohmann::json fetch_json_object(const std::string& url, std::chrono::milliseconds timeout) {
  require_fetchable(url);
  util::http::Request request{.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}};
  request.connect_timeout = timeout;
  request.timeout = timeout;
  std::size_t received = 0;
  std::string body;
  request.body_sink = [&](std::string_view piece) {
    received += piece.size();
    if (received > MAX_PROVIDER_DOCUMENT_BYTES) throw std::runtime_error("document larger than 1 MiB");
    body.append(piece);
  };
  util::http::Response response;
  try {
    response = util::http::send(request);
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot fetch " + shown(url) + ": " + error.what());
  }
  if (response.status != 200) {
    throw std::runtime_error("cannot fetch " + shown(url) + ": HTTP " + std::to_string(response.status));
  }
  nlohmann::json document;
  try {
    document = util::json::loads(body);
  } catch (const util::json::JsonError&) {
    throw std::runtime_error(shown(url) + " did not answer with JSON");
  }
  if (!document.is_object()) throw std::runtime_error(shown(url) + " did not answer with a JSON object");
  return document;
}

JwksClient::JwksClient(JwksOptions options) : options_(std::move(options)) {}

std::size_t JwksClient::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::shared_ptr<const jose::PublicKey> JwksClient::key_for(const std::string& kid) {
  std::lock_guard lock(mutex_);
  if (const auto found = keys_.find(kid); found != keys_.end()) return found->second;
  const auto now = std::chrono::steady_clock::now();
  if (!last_fetch_ || now - *last_fetch_ >= options_.refetch_interval) {
    fetch_locked();
    if (const auto found = keys_.find(kid); found != keys_.end()) return found->second;
  } else if (keys_.empty()) {
    throw std::runtime_error("signing keys unavailable (next fetch of " + shown(options_.url) + " not yet due)");
  }
  throw jose::JoseError("no signing key with the token's key id");
}

void JwksClient::fetch_locked() {
  last_fetch_ = std::chrono::steady_clock::now();
  ++fetches_;
  const nlohmann::json document = fetch_json_object(options_.url, options_.timeout);
  const auto listed = document.find("keys");
  if (listed == document.end() || !listed->is_array()) {
    throw std::runtime_error(shown(options_.url) + " has no \"keys\" list");
  }
  std::map<std::string, std::shared_ptr<const jose::PublicKey>> keys;
  for (const nlohmann::json& jwk : *listed) {
    try {
      auto key = jose::PublicKey::from_jwk(jwk);
      // Keys are found by id alone; one without an id can never be chosen.
      if (!key->kid().empty()) keys.emplace(key->kid(), std::move(key));
    } catch (const jose::JoseError& error) {
      logger().debug("skipping a key of %s: %s", shown(options_.url), error.what());
    }
  }
  // A rotated set replaces the old one whole: withdrawn keys stop verifying.
  keys_ = std::move(keys);
}

}  // namespace tovik::auth
