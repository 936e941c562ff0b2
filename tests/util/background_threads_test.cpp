/*
 * Checks that destroying a BackgroundThreads blocks until its running work has ended, and that
 * work which throws neither brings the process down nor keeps later work from starting.
 */
#include "tovik/util/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tovik::util {
namespace {

TEST(BackgroundThreads, GoingWaitsForTheWorkStillRunning) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<BackgroundThreads> owner(std::in_place);
  owner->start([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  EXPECT_EQ(owner->running(), 1u);
  // reset() on the next line blocks until the work ends, so the release has to come from another
  // thread: a set_value() placed after reset() on this one would never be reached.
  std::thread releaser([&] { release.set_value(); });
  owner.reset();
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(BackgroundThreads, AFailingPieceOfWorkEndsAloneAndEndedThreadsAreReaped) {
  BackgroundThreads owner;
  std::promise<void> failed;
  owner.start([&] {
    failed.set_value();
    throw std::runtime_error("load failed");
  });
  failed.get_future().wait();
  while (owner.running() != 0) std::this_thread::yield();  // the thread marks its end after the work
  std::promise<void> ran;
  owner.start([&] { ran.set_value(); });
  ran.get_future().wait();
}

}  // namespace
}  // namespace tovik::util
