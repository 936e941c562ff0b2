#pragma once
// A caller's effective permissions from an in-memory copy of the whole grant
// map, reloaded once it is older than the time to live. The first load fails
// closed (callers are refused until a map has loaded); a later failing reload
// keeps the last map that loaded, with a warning. After a failed load the next
// attempt waits a while, so an outage of the table costs one attempt per
// interval rather than one per request. A map's age counts from the moment its
// load began.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/load_bounds.h"
#include "tovik/authz/store.h"
#include "tovik/util/log.h"

namespace tovik::authz {

// No grant map has loaded yet, and none is being tried right now; the text says why.
class GrantMapUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ResolverOptions {
  using Clock = std::function<double()>;  // seconds
  // Empty: the monotonic clock.
  Clock clock{};
  // Loads run on a thread of the resolver's own and callers never wait for the table: they are
  // answered from the map held, or refused while none has loaded. Once a map has loaded, that
  // thread also reloads it when it falls due, request or none, so a removed or disabled row stops
  // counting at most one time to live and one load after it changed. Off, the caller that finds
  // the map due loads it, and concurrent callers wait for that load.
  bool background = false;
  // After a failed load, no other starts for this long.
  double retry_seconds = static_cast<double>(GRANT_RETRY_PAUSE.count());
  // Requested as the resolver ends, before it waits for a load in progress, and whenever `stop` is:
  // a store whose calls end on its token is never waited on while its table is slow to answer.
  std::stop_source ending{std::nostopstate};
  std::stop_token stop{};
};

class AuthzResolver {
 public:
  using Clock = ResolverOptions::Clock;

  // Nothing is loaded yet.
  AuthzResolver(std::shared_ptr<const GrantStore> store, int ttl_seconds, ResolverOptions options = {});
  // Stops the loading thread, ending a load in progress (options' `ending`) and waiting for it.
  ~AuthzResolver();
  AuthzResolver(const AuthzResolver&) = delete;
  AuthzResolver& operator=(const AuthzResolver&) = delete;

  // The union of the enabled rows matching the key hash, the subject and each
  // group (empty texts look nothing up). While no map has loaded it throws:
  // the store's own error when this call tried the load, else
  // GrantMapUnavailable.
  Effective resolve(const std::optional<std::string>& api_key_hash = std::nullopt,
                    const std::optional<std::string>& subject = std::nullopt,
                    const std::vector<std::string>& groups = {});

  // Loads the map on the calling thread now, whatever its age (the server does this once before
  // it serves). False, with the reason logged, when the load failed. In the background mode the
  // resolver's thread keeps the map fresh from here on.
  bool load_now();

  // Background mode: starts a load on the resolver's thread and waits for it at most `bound`, or
  // until `stop`; the load goes on after that, and callers are refused until it succeeds. Whether a
  // map has loaded by then.
  bool load_within(std::chrono::milliseconds bound, const std::stop_token& stop);

  // Whether a map has loaded.
  bool loaded() const { return map_.load() != nullptr; }

 private:
  using GrantMap = std::map<std::pair<std::string, std::string>, Grant>;

  // Whether a load should start now; called with lock_ held.
  bool due(double now) const;
  // Seconds from `now` until the map held falls due; none while no map has loaded (callers start
  // those loads). Called with lock_ held.
  std::optional<double> seconds_until_due(double now) const;
  // Starts the loading thread unless it runs; called with lock_ held.
  void start_loader();
  // Runs one load and records its outcome; rethrows a failure while no map has loaded.
  void attempt();
  // attempt(), with a warning instead of the failure of a first load; true when a map loaded or
  // the last one was kept.
  bool attempt_or_warn();
  void refresh_in_background();
  void background_loop();

  // Passes a stop on to the options' `ending`.
  struct EndLoads {
    std::stop_source ending;
    void operator()() { ending.request_stop(); }
  };

  std::shared_ptr<const GrantStore> store_;
  const double ttl_;
  ResolverOptions options_;
  std::optional<std::stop_callback<EndLoads>> stop_ends_loads_;

  // Whole maps are swapped, never changed in place, so lookups take no lock; null until a load
  // succeeded.
  std::atomic<std::shared_ptr<const GrantMap>> map_;

  mutable std::mutex lock_;  // the bookkeeping below
  std::optional<double> loaded_at_;
  std::optional<double> retry_at_;  // set by a failed load
  std::string last_error_;
  bool loading_ = false;

  std::mutex load_mutex_;  // one load at a time when callers load themselves

  std::condition_variable wake_;  // with lock_: a load is wanted, or the resolver ends
  std::condition_variable finished_;  // with lock_: a background load ended
  bool load_wanted_ = false;
  bool stopping_ = false;
  std::thread loader_;

  // An outage repeats the same failure for as long as it lasts.
  util::log::RepeatLimiter failure_lines_;
};

// The resolver the HTTP server uses: none when the grant map is switched off
// (nothing is contacted), else one over the configured table that reloads in
// the background; the table is created as its first load begins. Its table calls end once `stop`
// is requested, and when it ends. Throws when the switch is on but no table is configured.
std::unique_ptr<AuthzResolver> build_resolver(const std::optional<AuthzConfig>& cfg = std::nullopt,
                                              std::stop_token stop = {});

// Seconds of the monotonic clock.
double monotonic_seconds();

}  // namespace tovik::authz
