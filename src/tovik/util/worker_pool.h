#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovik::util {

// A fixed number of threads running submitted jobs in order of submission. The queue is bounded
// too: submit() waits while it is full, which pushes back on a client that floods requests.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  // Runs every job already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Jobs must not throw; an escaping exception is swallowed so the worker survives.
  void submit(std::function<void()> job);
  // Queues the job unless the queue is full; false then, and the job is dropped.
  bool try_submit(std::function<void()> job);
  // Waits until every submitted job has finished and what it captured is released.
  void wait_idle();

 private:
  void run();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable space_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tovik::util
