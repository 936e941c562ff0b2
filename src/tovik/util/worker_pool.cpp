/*
 * Worker threads share one bounded queue under a single mutex, with one condition variable each
 * for new work, free space and idleness. Submitters add at the back, workers take from the front
 * and run jobs outside the lock; the destructor lets the queue drain before joining.
 */
#include "tovik/util/worker_pool.h"

#include <algorithm>

namespace tovik::util {

// Zero is raised to one for both: without a worker nothing would run, and with no queue space
// submit() would wait forever.
WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(std::max<std::size_t>(1, max_queued)) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    space_ready_.wait(lock, [this] { return queue_.size() < max_queued_; });
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

bool WorkerPool::try_submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  return true;
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the lock that covers the pop, so wait_idle() cannot see an empty queue while
      // a job is about to run.
      ++running_;
    }
    space_ready_.notify_one();
    try {
      job();
    } catch (...) {
    }
    // What the job captured goes before it counts as finished: a caller of wait_idle() may destroy
    // what those captures point into as soon as it returns.
    job = nullptr;
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace tovik::util
