#include "tovik/util/stop_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tovik::util::stop_signals {
namespace {

// Each case runs in a child process of its own: the watcher blocks the stop
// signals for good, and a signal sent to the test process would reach any
// thread that does not block them.

// Exit codes of the child: 0 when all held.
enum Outcome { kHeld = 0, kCalledTwice = 3, kWrongSignal = 4, kCalledWithoutSignal = 5 };

// The child is a fresh run of this binary rather than a fork: other tests of the
// same process may have left threads running (a fork copies none of them, but
// may copy a lock one of them held).
class StopSignalWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    style_before_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // The flag is the whole program's: the tests after these find it as they would alone.
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_before_); }

 private:
  std::string style_before_;
};

TEST_F(StopSignalWatcher, CallsBackOnceForTheFirstSignalAndJoinsOnDestruction) {
  EXPECT_EXIT(
      {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        int taken = 0;
        {
          const Watcher watcher([&](int signal_number) {
            std::lock_guard lock(mutex);
            ++calls;
            taken = signal_number;
            changed.notify_all();
          });
          ::kill(::getpid(), SIGTERM);
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return calls > 0; });
          lock.unlock();
          ::kill(::getpid(), SIGINT);  // stays pending: the watcher has ended
        }
        std::_Exit(calls != 1 ? kCalledTwice : taken != SIGTERM ? kWrongSignal : kHeld);
      },
      ::testing::ExitedWithCode(kHeld), "");
}

TEST_F(StopSignalWatcher, TakesASignalThatCameBeforeItStarted) {
  EXPECT_EXIT(
      {
        block();
        ::kill(::getpid(), SIGINT);
        std::mutex mutex;
        std::condition_variable changed;
        int taken = 0;
        const Watcher watcher([&](int signal_number) {
          std::lock_guard lock(mutex);
          taken = signal_number;
          changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return taken != 0; });
        std::_Exit(taken == SIGINT ? kHeld : kWrongSignal);
      },
      ::testing::ExitedWithCode(kHeld), "");
}

TEST_F(StopSignalWatcher, EndsWithoutASignalWhenDestroyed) {
  EXPECT_EXIT(
      {
        int calls = 0;
        { const Watcher watcher([&](int) { ++calls; }); }
        std::_Exit(calls == 0 ? kHeld : kCalledWithoutSignal);
      },
      ::testing::ExitedWithCode(kHeld), "");
}

TEST_F(StopSignalWatcher, EndProcessByDiesOfTheSignalFromTheWatcher) {
  EXPECT_EXIT(
      {
        const Watcher watcher([](int signal_number) { end_process_by(signal_number); });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(StopSignalWatcher, ASecondSignalEndsTheProcessWhenAsked) {
  EXPECT_EXIT(
      {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        const Watcher watcher(
            [&](int) {
              std::lock_guard lock(mutex);
              stopping = true;
              changed.notify_all();
            },
            SecondSignal::EndsProcess);
        ::kill(::getpid(), SIGTERM);
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopping; });
        }
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// The router is made before anything else; what a stop does is settled later, and until then a
// stop ends the process as the signal's default would.
TEST_F(StopSignalWatcher, ARouterEndsTheProcessByTheSignalWhileNothingIsRouted) {
  EXPECT_EXIT(
      {
        Router stops;
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(StopSignalWatcher, ARoutedSignalCallsTheRouteAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        Router stops;
        std::mutex mutex;
        std::condition_variable changed;
        int taken = 0;
        {
          const auto route = stops.route_to([&](int signal_number) {
            std::lock_guard lock(mutex);
            taken = signal_number;
            changed.notify_all();
          });
          // A thread started now inherits the blocked signals and never takes one.
          std::thread bystander([] { ::kill(::getpid(), SIGINT); });
          bystander.join();
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return taken != 0; });
        }
        std::_Exit(taken == SIGINT ? kHeld : kWrongSignal);
      },
      ::testing::ExitedWithCode(kHeld), "");
}

}  // namespace
}  // namespace tovik::util::stop_signals
