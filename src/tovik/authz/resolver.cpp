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

AuthzResolver::AuthzResolver(std::shared_ptr<const GrantStore> store, int ttl_seconds, Clock clock)
    : store_(std::move(store)),
      ttl_(ttl_seconds),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      map_(std::make_shared<const GrantMap>()) {}

void AuthzResolver::load() {
  auto fresh = std::make_shared<GrantMap>();
  for (auto& grant : store_->load_all()) {
    auto id = std::make_pair(grant.kind, grant.key);
    (*fresh)[std::move(id)] = std::move(grant);
  }
  map_.store(std::move(fresh));  // whole maps are swapped, never changed in place
  loaded_at_ = clock_();
}

void AuthzResolver::maybe_refresh() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loaded_at_) {
    load();  // fails closed: the error reaches the caller
    return;
  }
  if (clock_() - *loaded_at_ < ttl_) return;
  try {
    load();
  } catch (const std::exception& e) {
    logger().warning("authz: refresh failed, using last-good (%s)", std::string(e.what()));
  }
}

Effective AuthzResolver::resolve(const std::optional<std::string>& api_key_hash,
                                 const std::optional<std::string>& subject, const std::vector<std::string>& groups) {
  maybe_refresh();
  const auto map = map_.load();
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
  return std::make_unique<AuthzResolver>(std::move(store), config.ttl_seconds);
}

}  // namespace tovik::authz
