#pragma once
// One reranker per model name for the whole process, warmed in the background.
//
// The cache is a leaked singleton: a warm-up thread may still be loading a model
// while the process exits, which must not wait for it, nor may it touch a
// destroyed map. Its warm-up threads are owned by the cache all the same.

#include "tovik/core/protocols.h"
#include "tovik/util/background_threads.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovik::factory {

class RerankerCache {
 public:
  using Make = std::function<std::shared_ptr<core::Reranker>(const std::string& model_name)>;
  using Warm = std::function<void(const std::shared_ptr<core::Reranker>&)>;

  static RerankerCache& instance();

  // The cached reranker of `model_name`; on a miss, `make` builds it, it is
  // stored, and one background thread runs `warm` on it. A failing `make` stores nothing.
  std::shared_ptr<core::Reranker> get_or_create(const std::string& model_name, const Make& make, const Warm& warm);

  bool contains(const std::string& model_name) const;

 private:
  RerankerCache() = default;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<core::Reranker>> entries_;
  util::BackgroundThreads warm_ups_;
};

}  // namespace tovik::factory
