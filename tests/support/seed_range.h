#pragma once
// The seeds one shard of a generated test runs: those of "first-last" (or one "n") that fall to the
// shard, or of [first, last] when no range is given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik::testing {

inline std::vector<std::uint64_t> shard_seeds(const std::optional<std::string>& range, std::uint64_t first,
                                              std::uint64_t last, int shard, int shards) {
  if (range && !range->empty()) {
    const auto dash = range->find('-');
    first = std::stoull(range->substr(0, dash));
    last = dash == std::string::npos ? first : std::stoull(range->substr(dash + 1));
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    if (seed % static_cast<std::uint64_t>(shards) == static_cast<std::uint64_t>(shard)) seeds.push_back(seed);
  }
  return seeds;
}

}  // namespace tovik::testing
