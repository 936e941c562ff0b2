#include "tovik/infer/lazy_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tovik::infer {
namespace {

// A load retried in the background refers to what the loader captured; the
// model must not go while that load still runs.
TEST(LazyModel, DestructionWaitsForABackgroundLoad) {
  std::atomic<int> attempts{0};
  std::promise<void> retrying;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<LazyModel<int>> model(std::in_place, [&]() -> std::shared_ptr<int> {
    if (++attempts == 1) throw std::runtime_error("first load fails");
    retrying.set_value();
    released.wait();
    finished = true;
    return std::make_shared<int>(7);
  });
  EXPECT_THROW(model->get_without_waiting(), std::runtime_error);  // the first use loads on the caller
  EXPECT_EQ(model->get_without_waiting(), nullptr);                 // no back-off: retried in the background
  retrying.get_future().wait();
  std::thread releaser([&] { release.set_value(); });
  model.reset();
  EXPECT_TRUE(finished);
  releaser.join();
}

}  // namespace
}  // namespace tovik::infer
