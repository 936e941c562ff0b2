#include "tovik/factory/reranker_cache.h"

namespace tovik::factory {

RerankerCache& RerankerCache::instance() {
  static auto* cache = new RerankerCache();  // never destroyed, see header
  return *cache;
}

std::shared_ptr<core::Reranker> RerankerCache::get_or_create(const std::string& model_name, const Make& make,
                                                             const Warm& warm) {
  std::shared_ptr<core::Reranker> created;
  {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(model_name); found != entries_.end()) return found->second;
    created = make(model_name);
    entries_.emplace(model_name, created);
  }
  if (warm) {
    // The work owns its reranker, so it outlives any system that dropped it. A failed warm-up stores
    // nothing; the first real query loads again.
    warm_ups_.start([warm, created] { warm(created); });
  }
  return created;
}

bool RerankerCache::contains(const std::string& model_name) const {
  std::lock_guard lock(mutex_);
  return entries_.count(model_name) > 0;
}

}  // namespace tovik::factory
