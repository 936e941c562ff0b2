/*
 * Answers permission lookups from an in-memory grant map and decides when that map is read again.
 * A lookup first checks whether the map is due; in background mode it wakes the loading thread and
 * goes on, otherwise it loads the map itself under load_mutex_. Each load builds a new map aside,
 * publishes it through the atomic map_, then records its times under lock_. Where both mutexes are
 * needed, load_mutex_ is taken before lock_, and neither thread nor caller holds lock_ while the
 * store is read.
 */
#include "tovik/authz/resolver.h"

#include <algorithm>
#include <chrono>

#include "tovik/authz/table_store.h"
#include "tovik/util/log.h"

namespace tovik::authz {
namespace {

util::log::Logger& resolver_logger() { return util::log::get_logger("tovik.authz"); }

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AuthzResolver::AuthzResolver(std::shared_ptr<const GrantStore> store, int ttl_seconds, ResolverOptions options)
    : store_(std::move(store)), ttl_(ttl_seconds), options_(std::move(options)) {
  if (!options_.clock) options_.clock = monotonic_seconds;
  // Both stop sources share one state, so a request on either reaches the store's token. If `stop`
  // was already requested, the callback runs right here in the constructor.
  if (options_.ending.stop_possible()) stop_ends_loads_.emplace(options_.stop, EndLoads{options_.ending});
}

// The order matters: the flag is set under lock_ so the thread cannot miss it between testing its
// condition and falling asleep, the stop request ends a table call in progress, and only then does
// the join wait.
AuthzResolver::~AuthzResolver() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  if (options_.ending.stop_possible()) options_.ending.request_stop();
  wake_.notify_all();
  if (loader_.joinable()) loader_.join();
}

// With a time to live of 60, a map whose load began at 100 is due at 160. If that reload fails at
// 162 with a pause of 5, nothing is due until 167. The pause also holds while no map has loaded.
bool AuthzResolver::due(double now) const {
  if (loading_) return false;
  if (retry_at_ && now < *retry_at_) return false;
  return !loaded_at_ || now - *loaded_at_ >= ttl_;
}

std::optional<double> AuthzResolver::seconds_until_due(double now) const {
  if (!loaded_at_) return std::nullopt;
  double at = *loaded_at_ + ttl_;
  if (retry_at_) at = std::max(at, *retry_at_);
  return std::max(0.0, at - now);
}

void AuthzResolver::attempt() {
  // The copy is as old as the moment its reading began.
  const double started = options_.clock();
  auto fresh = std::make_shared<GrantMap>();
  try {
    for (auto& grant : store_->load_all()) {
      // The pair is copied out before the row is moved, as the move would empty its strings. Of
      // two rows with the same kind and key, the later one wins.
      auto id = std::make_pair(grant.kind, grant.key);
      (*fresh)[std::move(id)] = std::move(grant);
    }
  } catch (const std::exception& e) {
    const double now = options_.clock();
    bool had_map = false;
    {
      std::lock_guard guard(lock_);
      // Counted from the end of the failed load, not its start, so a slow failure still gets the
      // full pause.
      retry_at_ = now + options_.retry_seconds;
      last_error_ = e.what();
      had_map = loaded_at_.has_value();
    }
    if (!had_map) throw;  // fails closed: the caller denies
    failure_lines_.log(resolver_logger(), util::log::Level::Warning, "authz: refresh failed, using last-good (%s)",
                        std::string(e.what()));
    return;
  }
  map_.store(std::move(fresh));
  std::lock_guard guard(lock_);
  loaded_at_ = started;
  retry_at_.reset();
  last_error_.clear();
}

bool AuthzResolver::attempt_or_warn() {
  try {
    attempt();
    return true;
  } catch (const std::exception& e) {
    failure_lines_.log(resolver_logger(), util::log::Level::Warning,
                        "authz: the grant table could not be loaded (%s); callers are refused until it loads.",
                        std::string(e.what()));
    return false;
  }
}

bool AuthzResolver::load_now() {
  // The load ignores due() and so also the pause after a failure; load_mutex_ keeps it apart from
  // callers that load themselves.
  bool loaded = false;
  {
    std::lock_guard loading(load_mutex_);
    loaded = attempt_or_warn();
  }
  if (options_.background) {
    std::lock_guard guard(lock_);
    start_loader();
  }
  return loaded;
}

bool AuthzResolver::load_within(std::chrono::milliseconds bound, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock guard(lock_);
  // Set before the thread wakes, so that due() turns requests away meanwhile and the wait below
  // has a flag to watch. background_loop clears it when the load ends, whether that succeeded or
  // not.
  loading_ = true;
  load_wanted_ = true;
  start_loader();
  wake_.notify_all();
  // Looked at a few times a second, so a stop is seen at once.
  while (loading_ && !stopping_ && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    finished_.wait_for(guard, std::chrono::milliseconds(200));
  }
  return loaded();
}

void AuthzResolver::start_loader() {
  if (!loader_.joinable()) loader_ = std::thread([this] { background_loop(); });
}

void AuthzResolver::refresh_in_background() {
  {
    std::lock_guard guard(lock_);
    // The check and the claim on loading_ share one hold of lock_, so of many requests that find
    // the map due at once, one asks for the load.
    if (!due(options_.clock())) return;
    loading_ = true;
    load_wanted_ = true;
    start_loader();
  }
  wake_.notify_one();
}

void AuthzResolver::background_loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    // Sleeps until a caller wants a load, the resolver ends, or the map held falls due.
    const auto wait = seconds_until_due(options_.clock());
    const auto woken = [this] { return load_wanted_ || stopping_; };
    if (wait) {
      // Looks again at least hourly, whatever the time to live.
      wake_.wait_for(guard, std::chrono::duration<double>(std::min(*wait, 3600.0)), woken);
    } else {
      wake_.wait(guard, woken);
    }
    if (stopping_) return;
    // Reached when the wait ran out rather than by a request. The hourly cap may have cut the
    // sleep short, or the times may have moved, so the age is checked again before the load is
    // claimed.
    if (!load_wanted_) {
      if (!due(options_.clock())) continue;
      loading_ = true;
    }
    load_wanted_ = false;
    // Released for the whole load, so that lookups needing lock_ for their due check are not held
    // up by the table.
    guard.unlock();
    attempt_or_warn();
    guard.lock();
    loading_ = false;
    finished_.notify_all();
  }
}

Effective AuthzResolver::resolve(const std::optional<std::string>& api_key_hash,
                                 const std::optional<std::string>& subject, const std::vector<std::string>& groups) {
  if (options_.background) {
    refresh_in_background();
  } else {
    // Held across both the check and the load: a caller that waited here finds the fresh map no
    // longer due and goes on without loading again.
    std::lock_guard loading(load_mutex_);
    bool load = false;
    {
      std::lock_guard guard(lock_);
      load = due(options_.clock());
    }
    if (load) attempt();
  }
  // This shared pointer keeps the map alive for the whole lookup, even if a reload publishes
  // another one meanwhile.
  const auto map = map_.load();
  if (!map) {
    std::lock_guard guard(lock_);
    throw GrantMapUnavailable("no grant map loaded yet" + (last_error_.empty() ? std::string() : " (" + last_error_ + ")"));
  }
  std::vector<Grant> matched;
  const auto take = [&](std::string_view kind, const std::string& key) {
    const auto it = map->find({std::string(kind), key});
    if (it != map->end() && it->second.enabled) matched.push_back(it->second);
  };
  if (api_key_hash && !api_key_hash->empty()) take("apikey", *api_key_hash);
  if (subject && !subject->empty()) take("user", *subject);
  // A group listed twice adds its row twice, which changes nothing in a union. When nothing
  // matched, the result is the denied value, not an error.
  for (const auto& group : groups) take("group", group);
  return union_of(matched);
}

std::unique_ptr<AuthzResolver> build_resolver(const std::optional<AuthzConfig>& cfg, std::stop_token stop) {
  const AuthzConfig config = cfg ? *cfg : AuthzConfig::from_env();
  if (!config.enabled) return nullptr;
  // The table's calls end on `stop`, and as the resolver ends: a start that ends by itself does
  // not wait on a load the table holds up.
  std::stop_source ending;
  // The table is created as the first load begins, within its deadline: a start that waits for
  // that load waits for nothing else of the table.
  auto store = std::make_shared<const TableAuthzStore>(config, azure::ClientOptions{.stop = ending.get_token()},
                                                       TableCreation::AtFirstLoad);
  // The store took its token from `ending` before the move, and both refer to the same stop state.
  // No load starts here; the first comes from load_now, load_within or a lookup.
  return std::make_unique<AuthzResolver>(
      std::move(store), config.ttl_seconds,
      ResolverOptions{.background = true, .ending = std::move(ending), .stop = std::move(stop)});
}

}  // namespace tovik::authz
