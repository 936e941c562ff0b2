#pragma once

// Fetching an identity provider's documents (discovery and key set) and the key set cache.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>

#include "tovik/auth/jose.h"

namespace tovik::auth {

// Largest provider document read.
inline constexpr std::size_t MAX_PROVIDER_DOCUMENT_BYTES = 1024 * 1024;

// GETs `url` and returns its body as a JSON object. Signing keys must not be open to tampering on
// the way, so only https is used, or plain http to a loopback host. Redirects are not followed.
// Throws std::runtime_error with a one-line message naming `url` (its query dropped) otherwise:
// refused scheme, no answer in `timeout`, a status other than 200, or a body that is not a JSON
// object.
nlohmann::json fetch_json_object(const std::string& url, std::chrono::milliseconds timeout);

// Throws std::runtime_error naming `url` unless fetch_json_object may fetch it (https, or plain
// http to a loopback host).
void require_fetchable(const std::string& url);

struct JwksOptions {
  std::string url{};
  std::chrono::milliseconds timeout{10'000};
  // After a fetch (good or not), the set is fetched again for an unknown key id only once this
  // much time has passed, so tokens with made-up key ids cannot make every request go out.
  std::chrono::milliseconds refetch_interval{60'000};
  // While no key is held because fetching failed, the next fetch may come this soon instead.
  std::chrono::milliseconds retry_interval{5'000};
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// The provider's key set, fetched on first use and kept. Thread-safe.
class JwksClient {
 public:
  explicit JwksClient(JwksOptions options);

  // The key whose "kid" is `kid`. Fetches the set when none is held yet, or when the id is unknown
  // and the last fetch is older than the refetch interval (the retry interval while no key is
  // held). Throws jose::JoseError when there is no
  // such key, and std::runtime_error when the set cannot be fetched.
  std::shared_ptr<const jose::PublicKey> key_for(const std::string& kid);
  // Number of fetches tried so far.
  std::size_t fetches() const;

 private:
  using KeyMap = std::map<std::string, std::shared_ptr<const jose::PublicKey>>;
  std::shared_ptr<const jose::PublicKey> find(const std::string& kid) const;
  // Called with fetch_mutex_ held.
  KeyMap fetch();

  JwksOptions options_;
  // Held for a fetch, so that one runs at a time; look-ups of known keys never wait for it.
  mutable std::mutex fetch_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::size_t fetches_ = 0;
  mutable std::shared_mutex keys_mutex_;
  KeyMap keys_;
};

}  // namespace tovik::auth
