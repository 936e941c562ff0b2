#pragma once
// A caller's effective permissions from an in-memory copy of the whole grant
// map, reloaded on the first call after the time to live. The first load
// fails closed (its error reaches the caller, who denies); a later failing
// reload keeps the last map that loaded, with a warning.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/store.h"

namespace tovik::authz {

class AuthzResolver {
 public:
  using Clock = std::function<double()>;  // seconds

  // Nothing is loaded yet. `clock` defaults to the monotonic clock.
  AuthzResolver(std::shared_ptr<const GrantStore> store, int ttl_seconds, Clock clock = {});

  // The union of the enabled rows matching the key hash, the subject and each
  // group (empty texts look nothing up). Throws the store's error while no
  // load has succeeded yet.
  Effective resolve(const std::optional<std::string>& api_key_hash = std::nullopt,
                    const std::optional<std::string>& subject = std::nullopt,
                    const std::vector<std::string>& groups = {});

 private:
  using GrantMap = std::map<std::pair<std::string, std::string>, Grant>;

  void maybe_refresh();
  void load();

  std::shared_ptr<const GrantStore> store_;
  double ttl_;
  Clock clock_;
  std::mutex lock_;  // one reload at a time
  std::atomic<std::shared_ptr<const GrantMap>> map_;
  std::optional<double> loaded_at_;  // guarded by lock_
};

// The resolver the HTTP server uses: none when the grant map is switched off
// (nothing is contacted), else one over the configured table. Throws when the
// switch is on but no table is configured.
std::unique_ptr<AuthzResolver> build_resolver(const std::optional<AuthzConfig>& cfg = std::nullopt);

// Seconds of the monotonic clock.
double monotonic_seconds();

}  // namespace tovik::authz
