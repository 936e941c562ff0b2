#pragma once
// A model loaded on first use under a lock. Concurrent first uses load once.
// A failed load stores no model; with a back-off, the failure is remembered and
// no new load is tried until the back-off has passed.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "tovik/util/background_threads.h"

namespace tovik::infer {

template <class Model>
class LazyModel {
 public:
  using Loader = std::function<std::shared_ptr<Model>()>;
  using Clock = std::chrono::steady_clock;

  explicit LazyModel(Loader loader, Clock::duration retry_after = Clock::duration::zero())
      : state_(std::make_shared<State>(std::move(loader), retry_after)) {}

  // The model, loading it when no load has succeeded yet (waiting for a load
  // in progress). Within the back-off of a failed load its exception is thrown
  // again without a new attempt; otherwise the loader's exception passes
  // through unchanged.
  std::shared_ptr<Model> get() { return state_->load(); }

  // Never waits for a load: the loaded model; nothing while another thread
  // loads; the remembered failure thrown again within the back-off. After the
  // back-off a new load starts on a background thread and nothing comes back.
  // Only the very first use, before any attempt, loads on the calling thread.
  // Destroying the model waits for a background load still running.
  std::shared_ptr<Model> get_without_waiting() {
    std::unique_lock loading(state_->load_mutex, std::try_to_lock);
    if (!loading.owns_lock()) return nullptr;
    bool tried = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->model) return state_->model;
      if (state_->failure && state_->backing_off()) std::rethrow_exception(state_->failure);
      tried = state_->failure != nullptr;
    }
    loading.unlock();
    if (!tried) return state_->load();
    // A failure is remembered for the callers; the loader reports its own.
    background_loads_.start([state = state_] { state->load(); });
    return nullptr;
  }

  bool loaded() const {
    std::lock_guard lock(state_->mutex);
    return state_->model != nullptr;
  }

 private:
  // Shared with the background loads.
  struct State {
    State(Loader l, Clock::duration r) : loader(std::move(l)), retry_after(r) {}

    std::shared_ptr<Model> load() {
      std::lock_guard loading(load_mutex);
      {
        std::lock_guard lock(mutex);
        if (model) return model;
        if (failure && backing_off()) std::rethrow_exception(failure);
      }
      try {
        auto loaded = loader();
        std::lock_guard lock(mutex);
        failure = nullptr;
        return model = std::move(loaded);
      } catch (...) {
        std::lock_guard lock(mutex);
        failure = std::current_exception();
        failed_at = Clock::now();
        throw;
      }
    }
    // Requires `mutex`.
    bool backing_off() const { return retry_after > Clock::duration::zero() && Clock::now() - failed_at < retry_after; }

    Loader loader;
    Clock::duration retry_after;
    std::mutex load_mutex;  // held for the whole of a load
    mutable std::mutex mutex;
    std::shared_ptr<Model> model;
    std::exception_ptr failure;
    Clock::time_point failed_at;
  };

  std::shared_ptr<State> state_;
  util::BackgroundThreads background_loads_;  // declared last: ends first
};

}  // namespace tovik::infer
