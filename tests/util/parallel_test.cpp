/*
 * Checks the helpers that spread work over threads: for_each_index by single index, for_each_slice
 * by range, and on_threads by worker number. The tests record which calls were made and on which
 * thread, then look for gaps, repeats and the exception that comes back. Callbacks that may
 * overlap guard their records with atomics or a mutex; those limited to one thread do without.
 */
#include "tovik/util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovik::util::parallel {
namespace {

TEST(Parallel, EveryIndexRunsOnceWhateverTheThreadCount) {
  struct Case {
    std::size_t n;
    unsigned threads;
  };
  // The pairs include no work at all, more threads than indices (1 with 8, 3 with 16) and a thread
  // count of 0, which must still run all 7 indices.
  for (const Case c : {Case{0, 4}, Case{1, 8}, Case{7, 0}, Case{1000, 1}, Case{1000, 4}, Case{3, 16}}) {
    std::vector<std::atomic<int>> calls(c.n);
    for_each_index(c.n, c.threads, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i], 1) << "n=" << c.n << " threads=" << c.threads << " i=" << i;
  }
}

TEST(Parallel, OneThreadRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> seen;
  // The unguarded push_back is sound because one thread means the caller's own, which is what the
  // test then checks.
  for_each_index(5, 1, [&](std::size_t) { seen.push_back(std::this_thread::get_id()); });
  on_threads(1, [&](unsigned) { seen.push_back(std::this_thread::get_id()); });
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& id : seen) EXPECT_EQ(id, caller);
}

TEST(Parallel, AFailureStopsNewIndicesAndTheFirstOneReachesTheCaller) {
  std::vector<std::size_t> ran;
  try {
    for_each_index(1000, 1, [&](std::size_t i) {
      ran.push_back(i);
      // The index is recorded before the throw, so 5 is in the list while 6 and later never start.
      if (i >= 5) throw std::runtime_error("index " + std::to_string(i));
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "index 5");
  }
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Parallel, AFailurePassesOnOnlyAfterEveryThreadHasEnded) {
  std::mutex mutex;
  std::condition_variable changed;
  bool thrown = false;
  std::atomic<int> finished{0};
  EXPECT_THROW(on_threads(4,
                          [&](unsigned t) {
                            // Needs the four workers to run at the same time: run one after
                            // another, worker 0 would wait forever for worker 2. The flag is set
                            // under the mutex, so a worker that arrives late sees it and does not
                            // wait.
                            std::unique_lock lock(mutex);
                            if (t == 2) {
                              thrown = true;
                              changed.notify_all();
                              throw std::runtime_error("worker 2");
                            }
                            // The others still run when the failure happens.
                            changed.wait(lock, [&] { return thrown; });
                            ++finished;
                          }),
               std::runtime_error);
  // Had the exception come out earlier, the count could be short and the workers would still be
  // using locals of this test.
  EXPECT_EQ(finished, 3);
}

TEST(Parallel, SlicesCoverTheRangeInOrder) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{100'000}}) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    for_each_slice(n, [&](std::size_t begin, std::size_t end) {
      std::lock_guard lock(mutex);
      slices.emplace_back(begin, end);
    }, 8, 1000);
    std::sort(slices.begin(), slices.end());
    // Even an empty range gives at least one call, with begin and end both 0.
    ASSERT_FALSE(slices.empty());
    EXPECT_EQ(slices.front().first, 0u);
    EXPECT_EQ(slices.back().second, n);
    for (std::size_t s = 1; s < slices.size(); ++s) EXPECT_EQ(slices[s].first, slices[s - 1].second);
  }
}

}  // namespace
}  // namespace tovik::util::parallel
