#pragma once

// Fetching an identity provider's documents (discovery and key set) and the key set cache.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tovik/auth/jose.h"
#include "tovik/util/log.h"

namespace tovik::auth {

// Largest provider document read.
inline constexpr std::size_t MAX_PROVIDER_DOCUMENT_BYTES = 1024 * 1024;

// GETs `url` and returns its body as a JSON object. Signing keys must not be open to tampering on
// the way, so only https is used, or plain http to a loopback host. Redirects are not followed. The
// request is bounded and tried again as every read from a peer is (util/peer_calls), its answer due
// to begin within `timeout`. Throws std::runtime_error with a one-line message naming `url` (its
// query dropped) otherwise: refused scheme, no answer in time, a status other than 200, or a body
// that is not a JSON object; also once `stop` is requested, within about a second.
nlohmann::json fetch_json_object(const std::string& url, std::chrono::milliseconds timeout,
                                 const std::stop_token& stop = {});

// Throws std::runtime_error naming `url` unless fetch_json_object may fetch it (https, or plain
// http to a loopback host).
void require_fetchable(const std::string& url);

struct JwksOptions {
  std::string url{};
  std::chrono::milliseconds timeout{10'000};
  // Once requested, a fetch under way ends within about a second (the owner is stopping).
  std::stop_token stop{};
  // After a fetch (good or not), the set is fetched again for an unknown key id only once this
  // much time has passed, so tokens with made-up key ids cannot make every request go out.
  std::chrono::milliseconds refetch_interval{60'000};
  // While no key is held because fetching failed, the next fetch may come this soon instead, and
  // comes on this timer whether or not a token asks for one.
  std::chrono::milliseconds retry_interval{5'000};
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// The provider's key set, held in memory. Look-ups never wait for the provider: the set is fetched
// once on the calling thread by fetch_now() (at start-up), and every later fetch runs on a thread
// of the client's own while tokens with an unknown key id are refused. A failed fetch keeps the
// keys held; while none is held because fetching failed, that thread fetches again every retry
// interval until a fetch succeeds, so the first token after the provider is back verifies.
// Thread-safe.
class JwksClient {
 public:
  explicit JwksClient(JwksOptions options);
  // Waits for a fetch in progress (bounded by the time-out), then ends the fetching thread.
  ~JwksClient();
  JwksClient(const JwksClient&) = delete;
  JwksClient& operator=(const JwksClient&) = delete;

  // Fetches the set on the calling thread; false, with the reason logged, when that failed (the
  // retries on the timer then begin).
  bool fetch_now();
  // The key whose "kid" is `kid`. An unknown id starts a fetch in the background when one is due
  // (the refetch interval after the last fetch; the retry interval while no key is held) and is
  // refused at once, also while a fetch is under way. Throws jose::JoseError when no key held has
  // the id, and std::runtime_error when no key is held because fetching failed.
  std::shared_ptr<const jose::PublicKey> key_for(const std::string& kid);
  // Number of fetches started so far.
  std::size_t fetches() const;
  // Waits until no fetch is running or about to run.
  void wait_idle() const;

 private:
  using KeyMap = std::map<std::string, std::shared_ptr<const jose::PublicKey>>;
  // Whether a fetch may start now; called with mutex_ held.
  bool due(bool none_held) const;
  // Whether no key is held because the last fetch failed: the timer's retries run. Called with
  // mutex_ held.
  bool retrying() const;
  // Starts the fetching thread unless it runs; called with mutex_ held.
  void start_fetcher();
  // Runs one fetch and records its outcome; never throws.
  void fetch();
  KeyMap fetch_keys() const;
  void background_loop();

  JwksOptions options_;
  // Whole sets are swapped, never changed in place, so look-ups take no lock; never null.
  std::atomic<std::shared_ptr<const KeyMap>> keys_;

  mutable std::mutex mutex_;  // the bookkeeping below
  mutable std::condition_variable changed_;  // with mutex_: a fetch is wanted, ended, or the client ends
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::string last_error_;  // of the last fetch; empty when it succeeded
  std::size_t fetches_ = 0;
  bool fetching_ = false;  // a fetch is wanted or running
  bool wanted_ = false;    // the fetching thread is to start one
  bool stopping_ = false;
  std::thread fetcher_;

  // An outage repeats the same failure for as long as it lasts.
  util::log::RepeatLimiter failure_lines_;
};

}  // namespace tovik::auth
