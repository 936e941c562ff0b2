#pragma once
// A model loaded on first use under a lock. A failed load stores nothing and
// the next use tries again; concurrent first uses load once.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tovik::infer {

template <class Model>
class LazyModel {
 public:
  using Loader = std::function<std::shared_ptr<Model>()>;

  explicit LazyModel(Loader loader) : loader_(std::move(loader)) {}

  // The model, loading it when no load has succeeded yet. The loader's
  // exception passes through unchanged.
  std::shared_ptr<Model> get() {
    std::lock_guard lock(mutex_);
    if (!model_) model_ = loader_();
    return model_;
  }

  bool loaded() const {
    std::lock_guard lock(mutex_);
    return model_ != nullptr;
  }

 private:
  Loader loader_;
  mutable std::mutex mutex_;
  std::shared_ptr<Model> model_;
};

}  // namespace tovik::infer
