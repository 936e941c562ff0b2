/*
 * Exercises the cache that hands out one shared reranker per model name. Callers pass a factory
 * and an optional warm-up callback; the tests count calls to both through atomics, since either
 * may run on another thread. The cache outlives a single test, so each test uses a model name of
 * its own and cannot be satisfied by an entry another one left.
 */
#include "tovik/factory/reranker_cache.h"

#include "support/fake_components.h"
#include "support/time_bounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovik::factory {
namespace {

TEST(RerankerCache, OneInstancePerModelWarmedOnce) {
  auto& cache = RerankerCache::instance();
  std::atomic<int> made{0};
  std::atomic<int> warmed{0};
  auto make = [&](const std::string&) {
    ++made;
    return std::make_shared<testing::ReversingReranker>();
  };
  auto warm = [&](const std::shared_ptr<core::Reranker>&) { ++warmed; };
  const std::string model = "test/cache-once";
  auto first = cache.get_or_create(model, make, warm);
  auto second = cache.get_or_create(model, make, warm);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made.load(), 1);
  // The warm-up may still be running when get_or_create returns, so wait for it before checking
  // the count.
  EXPECT_TRUE(tovik::testing::wait_until([&] { return warmed.load() > 0; }, std::chrono::minutes(1)));
  EXPECT_EQ(warmed.load(), 1);
}

TEST(RerankerCache, FailedConstructionStoresNothing) {
  auto& cache = RerankerCache::instance();
  const std::string model = "test/cache-fails";
  auto failing = [](const std::string&) -> std::shared_ptr<core::Reranker> { throw std::runtime_error("no model"); };
  EXPECT_THROW(cache.get_or_create(model, failing, nullptr), std::runtime_error);
  // A failed build must leave no entry, or later callers would be given an empty pointer.
  EXPECT_FALSE(cache.contains(model));
}

TEST(RerankerCache, ConcurrentBuildsShareOneInstance) {
  auto& cache = RerankerCache::instance();
  std::atomic<int> made{0};
  auto make = [&](const std::string&) {
    ++made;
    return std::make_shared<testing::ReversingReranker>();
  };
  // Sized up front so that each thread writes its own element without a lock; the joins below make
  // the results readable here.
  std::vector<std::shared_ptr<core::Reranker>> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = cache.get_or_create("test/cache-race", make, nullptr); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& reranker : seen) EXPECT_EQ(reranker, seen[0]);
}

}  // namespace
}  // namespace tovik::factory
