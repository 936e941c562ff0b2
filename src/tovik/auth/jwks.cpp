/*
 * Downloads an identity provider's key set and answers look-ups by key id from memory. key_for()
 * reads the current set without a lock and turns to mutex_ on a miss, where it may set wanted_ to
 * wake the background thread. That thread and fetch_now() both run fetch(), which swaps in a whole
 * new set or records the error. fetching_ keeps their fetches from overlapping and is cleared
 * under mutex_ when one ends. fetch() takes mutex_ itself, so it must be called with the lock
 * released.
 */
#include "tovik/auth/jwks.h"

#include <stdexcept>

#include "tovik/util/credentials.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/peer_calls.h"

namespace tovik::auth {
namespace {

util::log::Logger& jwks_logger() { return util::log::get_logger("tovik.auth.verifiers"); }

// The URL without its query or fragment, for messages.
std::string shown(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// The host of an "http://" or "https://" URL, brackets kept; empty when there is none.
std::string host_of(const std::string& url, std::size_t scheme_length) {
  // The path is cut off before the '@' is sought, so an '@' in a path is not taken for the end of
  // user info. "[::1]:8080" gives "[::1]" and "idp:8443" gives "idp".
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
  if (url.compare(0, kHttp.size(), kHttp) == 0 && util::http::is_loopback_url_host(host_of(url, kHttp.size()))) return;
  throw std::runtime_error("refusing to fetch " + shown(url) + ": only https (or http to a loopback host) is allowed");
}

nlohmann::json fetch_json_object(const std::string& url, std::chrono::milliseconds timeout,
                                 const std::stop_token& stop) {
  require_fetchable(url);
  util::http::Request request{.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}};
  util::peer::bound_as_read(request, timeout);
  request.max_body_bytes = MAX_PROVIDER_DOCUMENT_BYTES;
  if (stop.stop_possible()) request.cancelled = [&stop] { return stop.stop_requested(); };
  util::http::Response response;
  try {
    response = util::peer::tried([&](int) { return util::http::send(request); }, {.stop = stop});
  } catch (const util::http::HttpError& error) {
    // The size limit is worded from the constant, 1048576 >> 20 giving 1 MiB; other errors go
    // through the credentials mask before they join the message.
    const std::string why = error.kind() == util::http::ErrorKind::TooLarge
                                ? "document larger than " + std::to_string(MAX_PROVIDER_DOCUMENT_BYTES >> 20) + " MiB"
                                : util::credentials::Mask().text(error.what());
    throw std::runtime_error("cannot fetch " + shown(url) + ": " + why);
  }
  if (response.status != 200) {
    throw std::runtime_error("cannot fetch " + shown(url) + ": HTTP " + std::to_string(response.status));
  }
  nlohmann::json document;
  try {
    document = util::json::loads(response.body);
  } catch (const util::json::JsonError&) {
    throw std::runtime_error(shown(url) + " did not answer with JSON");
  }
  if (!document.is_object()) throw std::runtime_error(shown(url) + " did not answer with a JSON object");
  return document;
}

JwksClient::JwksClient(JwksOptions options)
    : options_(std::move(options)), keys_(std::make_shared<const KeyMap>()) {
  if (!options_.clock) options_.clock = std::chrono::steady_clock::now;
}

JwksClient::~JwksClient() {
  {
    // Set under the lock so that the thread cannot test the flag, miss the change and sleep
    // through the notice. The join waits until the lock is dropped, because the thread needs
    // mutex_ to leave its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (fetcher_.joinable()) fetcher_.join();
}

std::size_t JwksClient::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

void JwksClient::wait_idle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !fetching_; });
}

// The interval counts from the start of the last fetch, good or not. With the defaults, 10 seconds
// after it a fetch is due when no key is held (5 seconds) but not when some are (60 seconds).
bool JwksClient::due(bool none_held) const {
  if (fetching_) return false;
  if (!last_fetch_) return true;
  // Without any key every token is refused, so a failed fetch is retried sooner.
  return options_.clock() - *last_fetch_ >= (none_held ? options_.retry_interval : options_.refetch_interval);
}

bool JwksClient::retrying() const { return !last_error_.empty() && keys_.load()->empty(); }

void JwksClient::start_fetcher() {
  if (!fetcher_.joinable()) fetcher_ = std::thread([this] { background_loop(); });
}

bool JwksClient::fetch_now() {
  {
    std::unique_lock lock(mutex_);
    // Waits out a background fetch and claims the flag in the same locked section, so two fetches
    // cannot overlap.
    changed_.wait(lock, [this] { return !fetching_; });
    fetching_ = true;
  }
  fetch();
  std::lock_guard lock(mutex_);
  fetching_ = false;
  if (retrying()) start_fetcher();
  changed_.notify_all();
  return last_error_.empty();
}

std::shared_ptr<const jose::PublicKey> JwksClient::key_for(const std::string& kid) {
  const auto find = [&kid](const KeyMap& keys) -> std::shared_ptr<const jose::PublicKey> {
    const auto found = keys.find(kid);
    return found == keys.end() ? nullptr : found->second;
  };
  if (auto key = find(*keys_.load())) return key;
  std::unique_lock lock(mutex_);
  // A fetch may have ended since.
  const auto held = keys_.load();
  if (auto key = find(*held)) return key;
  if (due(held->empty())) {
    // Set now, not when the thread wakes, so that further unknown ids find due() false and
    // wait_idle() already waits for this fetch.
    fetching_ = true;
    wanted_ = true;
    start_fetcher();
    changed_.notify_all();
  }
  // An outage is reported as a runtime_error, apart from the JoseError below that blames the
  // token's key id.
  if (held->empty() && !last_error_.empty()) {
    throw std::runtime_error("signing keys unavailable (" + last_error_ + ")");
  }
  if (held->empty() && fetching_) {
    throw std::runtime_error("signing keys unavailable (a fetch of " + shown(options_.url) + " is under way)");
  }
  throw jose::JoseError("no signing key with the token's key id");
}

void JwksClient::background_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto asked = [this] { return wanted_ || stopping_; };
    // Sleeps without a limit unless retries are needed. wait_for() is false only when the interval
    // ran out with nothing asked; retrying() and due() are then checked because fetch_now() may
    // have run during the wait.
    if (!retrying()) {
      changed_.wait(lock, asked);
    } else if (!changed_.wait_for(lock, options_.retry_interval, asked) && retrying() && due(/*none_held=*/true)) {
      // Every token is refused meanwhile: the set is fetched again on the timer, token or none.
      fetching_ = true;
      wanted_ = true;
    }
    if (stopping_) return;
    if (!wanted_) continue;
    wanted_ = false;
    // Dropped for the download, so look-ups that miss are refused at once rather than blocked on
    // the network.
    lock.unlock();
    fetch();
    lock.lock();
    fetching_ = false;
    changed_.notify_all();
  }
}

void JwksClient::fetch() {
  {
    std::lock_guard lock(mutex_);
    last_fetch_ = options_.clock();
    ++fetches_;
  }
  std::string error;
  try {
    // A rotated set replaces the old one whole: withdrawn keys stop verifying.
    keys_.store(std::make_shared<const KeyMap>(fetch_keys()));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  bool none_held = false;
  {
    std::lock_guard lock(mutex_);
    last_error_ = error;
    none_held = keys_.load()->empty();
  }
  if (error.empty()) return;
  failure_lines_.log(jwks_logger(), util::log::Level::Warning, "OIDC key set could not be fetched (%s); %s", error,
                     std::string(none_held ? "tokens are refused until it is." : "the keys held stay in use."));
}

JwksClient::KeyMap JwksClient::fetch_keys() const {
  const nlohmann::json document = fetch_json_object(options_.url, options_.timeout, options_.stop);
  const auto listed = document.find("keys");
  if (listed == document.end() || !listed->is_array()) {
    throw std::runtime_error(shown(options_.url) + " has no \"keys\" list");
  }
  KeyMap keys;
  for (const nlohmann::json& jwk : *listed) {
    // One unusable entry is skipped and the others still load. Of two keys with the same id,
    // emplace() keeps the first.
    try {
      auto key = jose::PublicKey::from_jwk(jwk);
      // Keys are found by id alone; one without an id can never be chosen.
      if (!key->kid().empty()) keys.emplace(key->kid(), std::move(key));
    } catch (const jose::JoseError& error) {
      jwks_logger().debug("skipping a key of %s: %s", shown(options_.url), error.what());
    }
  }
  return keys;
}

}  // namespace tovik::auth
