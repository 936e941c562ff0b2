#pragma once
// The seeds a generated test runs, read from one setting that every such test shares:
// TOVIK_SEEDS=<first>-<last> runs those, TOVIK_SEEDS=<n> replays one and the test prints each step
// as it goes; unset (or empty), the test runs CI's seeds. The Node tests read it through
// seed_range.mjs, the same way.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/util/env.h"

namespace tovik::testing {

struct SeedRange {
  std::uint64_t first = 1;
  std::uint64_t last = 1;
  bool replay = false;  // one seed named: print each step as it goes

  // The seeds that fall to shard `shard` of `shards` (every shard-th seed), so shards run side by side.
  std::vector<std::uint64_t> of_shard(int shard, int shards) const {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = first; seed <= last; ++seed) {
      if (seed % static_cast<std::uint64_t>(shards) == static_cast<std::uint64_t>(shard)) seeds.push_back(seed);
    }
    return seeds;
  }
  std::vector<std::uint64_t> all() const { return of_shard(0, 1); }
};

// "<first>-<last>" or "<n>"; anything else is refused in one line naming the forms it takes.
inline SeedRange parse_seed_range(const std::string& text) {
  const auto refused = [&text] {
    return std::invalid_argument("TOVIK_SEEDS='" + text + "': give <first>-<last> (e.g. 101-400) or one seed <n>");
  };
  const auto number = [&refused](const std::string& digits) {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
      throw refused();
    }
    return static_cast<std::uint64_t>(std::stoull(digits));
  };
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    const std::uint64_t one = number(text);
    return {one, one, true};
  }
  const SeedRange range{number(text.substr(0, dash)), number(text.substr(dash + 1)), false};
  if (range.last < range.first) throw refused();
  return range;
}

// What TOVIK_SEEDS names, or [ci_first, ci_last] when it is unset or empty.
inline SeedRange seed_range(std::uint64_t ci_first, std::uint64_t ci_last) {
  const auto text = util::env::get("TOVIK_SEEDS");
  if (!text || text->empty()) return {ci_first, ci_last, false};
  return parse_seed_range(*text);
}

}  // namespace tovik::testing
