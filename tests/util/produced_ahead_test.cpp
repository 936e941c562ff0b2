/*
 * Tests a maker callable that hands ints to a reader through push while the reader takes them with
 * next. One case drains everything and then meets the maker's exception; the other destroys the
 * reader's side early.
 */
#include "tovik/util/produced_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using tovik::util::ProducedAhead;

namespace {

TEST(ProducedAhead, ItemsArriveInOrderThenTheMakersError) {
  ProducedAhead<int> ahead(2, [](const auto& push) {
    for (int i = 0; i < 100; ++i) push(i);
    throw std::runtime_error("source broke");
  });
  std::vector<int> seen;
  int item = 0;
  EXPECT_THROW(
      {
        while (ahead.next(item)) seen.push_back(item);
      },
      std::runtime_error);
  // The exception must not cost queued items: all 100 pushed before the throw come out first.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ProducedAhead, AReaderThatLeavesEarlyStopsAMakerWaitingOnAFullQueue) {
  std::atomic<int> refused = 0;
  {
    ProducedAhead<int> ahead(1, [&refused](const auto& push) {
      // Endless unless told the reader has gone.
      for (int i = 0;; ++i) {
        if (!push(i)) {
          ++refused;
          return;
        }
      }
    });
    int item = -1;
    ASSERT_TRUE(ahead.next(item));
    EXPECT_EQ(item, 0);
  }
  // Read only after ahead is destroyed, because its destructor is what makes the waiting push
  // return false.
  EXPECT_EQ(refused, 1);
}

}  // namespace
