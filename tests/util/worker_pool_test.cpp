#include "tovik/util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovik::util {
namespace {

// The HTTP transport's jobs hold its connections; once wait_idle() returns the transport tears
// down what those connections point into, so a job's captures must be gone by then.
TEST(WorkerPool, WaitIdleReturnsOnlyOnceAFinishedJobsCapturesAreReleased) {
  std::mutex mutex;
  std::condition_variable changed;
  bool job_ran = false;
  bool idle_returned = false;
  bool released = false;

  // Its destructor holds the worker until wait_idle() has returned, or for a bounded while when
  // wait_idle() rightly waits for it: a pool that counts the job finished before releasing it
  // is caught every time, a sound one is never failed.
  struct Capture {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& idle_returned;
    bool& released;
    ~Capture() {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return idle_returned; });
      released = true;
      changed.notify_all();
    }
  };

  WorkerPool pool(1, 4);
  pool.submit([capture = std::shared_ptr<Capture>(new Capture{mutex, changed, idle_returned, released}), &mutex,
               &changed, &job_ran] {
    std::lock_guard lock(mutex);
    job_ran = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return job_ran; });
  }
  pool.wait_idle();
  std::unique_lock lock(mutex);
  const bool released_when_idle = released;
  idle_returned = true;
  changed.notify_all();
  changed.wait(lock, [&] { return released; });
  EXPECT_TRUE(released_when_idle);
}

TEST(WorkerPool, RunsEveryJobAndSurvivesOneThatThrows) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, 2);
    pool.submit([] { throw std::runtime_error("fails"); });
    for (int i = 0; i < 50; ++i) pool.submit([&ran] { ++ran; });
    pool.wait_idle();
    EXPECT_EQ(ran.load(), 50);
    for (int i = 0; i < 5; ++i) pool.submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 55) << "the destructor runs what was queued";
}

}  // namespace
}  // namespace tovik::util
