#include "tovik/authz/resolver.h"

#include <chrono>

#include "tovik/authz/table_store.h"
#include "tovik/util/log.h"

namespace tovik::authz {
namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.authz"); }

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AuthzResolver::AuthzResolver(std::shared_ptr<const GrantStore> store, int ttl_seconds, ResolverOptions options)
    : store_(std::move(store)), ttl_(ttl_seconds), options_(std::move(options)) {
  if (!options_.clock) options_.clock = monotonic_seconds;
}

AuthzResolver::~AuthzResolver() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loader_.joinable()) loader_.join();
}

bool AuthzResolver::due(double now) const {
  if (loading_) return false;
  if (retry_at_ && now < *retry_at_) return false;
  return !loaded_at_ || now - *loaded_at_ >= ttl_;
}

void AuthzResolver::attempt() {
  auto fresh = std::make_shared<GrantMap>();
  try {
    for (auto& grant : store_->load_all()) {
      auto id = std::make_pair(grant.kind, grant.key);
      (*fresh)[std::move(id)] = std::move(grant);
    }
  } catch (const std::exception& e) {
    const double now = options_.clock();
    bool had_map = false;
    {
      std::lock_guard guard(lock_);
      retry_at_ = now + options_.retry_seconds;
      last_error_ = e.what();
      had_map = loaded_at_.has_value();
    }
    if (!had_map) throw;  // fails closed: the caller denies
    failure_lines_.log(logger(), util::log::Level::Warning, "authz: refresh failed, using last-good (%s)",
                        std::string(e.what()));
    return;
  }
  map_.store(std::move(fresh));
  const double now = options_.clock();
  std::lock_guard guard(lock_);
  loaded_at_ = now;
  retry_at_.reset();
  last_error_.clear();
}

bool AuthzResolver::load_now() {
  std::lock_guard loading(load_mutex_);
  try {
    attempt();
    return true;
  } catch (const std::exception& e) {
    failure_lines_.log(logger(), util::log::Level::Warning,
                        "authz: the grant table could not be loaded (%s); callers are refused until it loads.",
                        std::string(e.what()));
    return false;
  }
}

void AuthzResolver::refresh_in_background() {
  {
    std::lock_guard guard(lock_);
    if (!due(options_.clock())) return;
    loading_ = true;
    load_wanted_ = true;
    if (!loader_.joinable()) loader_ = std::thread([this] { background_loop(); });
  }
  wake_.notify_one();
}

void AuthzResolver::background_loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return load_wanted_ || stopping_; });
    if (stopping_) return;
    load_wanted_ = false;
    guard.unlock();
    try {
      attempt();
    } catch (const std::exception& e) {
      failure_lines_.log(logger(), util::log::Level::Warning,
                          "authz: the grant table could not be loaded (%s); callers are refused until it loads.",
                          std::string(e.what()));
    }
    guard.lock();
    loading_ = false;
  }
}

Effective AuthzResolver::resolve(const std::optional<std::string>& api_key_hash,
                                 const std::optional<std::string>& subject, const std::vector<std::string>& groups) {
  if (options_.background) {
    refresh_in_background();
  } else {
    std::lock_guard loading(load_mutex_);
    bool load = false;
    {
      std::lock_guard guard(lock_);
      load = due(options_.clock());
    }
    if (load) attempt();
  }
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
  for (const auto& group : groups) take("group", group);
  return union_of(matched);
}

std::unique_ptr<AuthzResolver> build_resolver(const std::optional<AuthzConfig>& cfg) {
  const AuthzConfig config = cfg ? *cfg : AuthzConfig::from_env();
  if (!config.enabled) return nullptr;
  auto store = std::make_shared<const TableAuthzStore>(config);
  return std::make_unique<AuthzResolver>(std::move(store), config.ttl_seconds, ResolverOptions{.background = true});
}

}  // namespace tovik::authz
