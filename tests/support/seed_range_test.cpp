// TOVIK_SEEDS: a range, one seed replayed, CI's when unset, and shards that split a range whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/seed_range.h"

namespace tovik::testing {
namespace {

using Seeds = std::vector<std::uint64_t>;

// Goes through the sources of a range in turn: the caller's defaults, then a range, then a single
// seed. Replay must be on for the last alone.
TEST(SeedRange, ARangeOrOneSeedOrCisWhenUnset) {
  {
    // Clears the variable for this block, so a value set in the shell that runs the tests cannot
    // change the result.
    util::env::ScopedVar unset("TOVIK_SEEDS", std::nullopt);
    const SeedRange ci = seed_range(1, 8);
    EXPECT_EQ(ci.all(), (Seeds{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(ci.replay);
  }
  {
    util::env::ScopedVar empty("TOVIK_SEEDS", "");
    EXPECT_EQ(seed_range(1000, 1001).all(), (Seeds{1000, 1001}));
  }
  util::env::ScopedVar range("TOVIK_SEEDS", "101-104");
  EXPECT_EQ(seed_range(1, 8).all(), (Seeds{101, 102, 103, 104}));
  EXPECT_FALSE(seed_range(1, 8).replay);
  // Set over the range above while that one is still in scope, so seed_range must read the
  // variable anew at each call.
  util::env::ScopedVar one("TOVIK_SEEDS", "17");
  EXPECT_EQ(seed_range(1, 8).all(), (Seeds{17}));
  EXPECT_TRUE(seed_range(1, 8).replay);
  // A range of one seed runs it as one of many, without printing each step.
  EXPECT_FALSE(parse_seed_range("17-17").replay);
}

// Shards are chosen by remainder, so the first seed need not be a multiple of 3. "7-7" leaves
// shards 0 and 2 empty, since 7 % 3 is 1, and "13-312" gives each shard 100 seeds.
TEST(SeedRange, ShardsSplitTheRangeWholeFromAnyFirstSeed) {
  for (const auto& text : {"0-0", "7-7", "13-312", "1-12"}) {
    const SeedRange range = parse_seed_range(text);
    std::set<std::uint64_t> seen;
    std::size_t count = 0;
    for (int shard = 0; shard < 3; ++shard) {
      for (const auto seed : range.of_shard(shard, 3)) {
        seen.insert(seed);
        ++count;
      }
    }
    // The set drops repeats while count keeps them, so equality means no seed ran in two shards.
    // The size and both ends checked next then show that none is missing.
    EXPECT_EQ(count, seen.size()) << text;
    EXPECT_EQ(seen.size(), range.last - range.first + 1) << text;
    EXPECT_EQ(*seen.begin(), range.first) << text;
    EXPECT_EQ(*seen.rbegin(), range.last) << text;
  }
}

TEST(SeedRange, AnythingElseIsRefusedInOneLineNamingTheForms) {
  // Each text breaks a different rule: "5-" and "-5" leave one side empty, "9-3" runs backwards,
  // "1-2-3" has a second dash in its last number, and the final one has 20 digits where 19 are
  // allowed.
  for (const std::string text : {"x", "5-", "-5", "9-3", "1-2-3", "1,2", " 4", "+4", "99999999999999999999"}) {
    try {
      parse_seed_range(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "TOVIK_SEEDS='" + text + "': give <first>-<last> (e.g. 101-400) or one seed <n>");
    }
  }
}

}  // namespace
}  // namespace tovik::testing
