#pragma once
// Items made by a thread of its own a bounded number ahead of the one reading
// them, so that making and using them run side by side without the maker
// running away with memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tovik::util {

template <typename T>
class ProducedAhead {
 public:
  // Hands one item to the reader, waiting while `capacity` items wait already;
  // false once the reader has gone (the maker should then stop).
  using Push = std::function<bool(T)>;

  // Starts `make` on its own thread. What it throws comes out of next() after
  // the items it made before.
  ProducedAhead(std::size_t capacity, std::function<void(const Push&)> make) : capacity_(capacity) {
    thread_ = std::thread([this, make = std::move(make)] {
      std::exception_ptr error;
      try {
        make([this](T item) { return push(std::move(item)); });
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      error_ = error;
      done_ = true;
      changed_.notify_all();
    });
  }
  // Tells the maker the reader has gone and waits for its thread.
  ~ProducedAhead() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  ProducedAhead(const ProducedAhead&) = delete;
  ProducedAhead& operator=(const ProducedAhead&) = delete;

  // The next item; false once the maker returned and every item was read.
  // Rethrows what the maker threw.
  bool next(T& item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !items_.empty() || done_; });
    if (items_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  bool push(T item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return items_.size() < capacity_ || stopped_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool done_ = false;
  bool stopped_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace tovik::util
