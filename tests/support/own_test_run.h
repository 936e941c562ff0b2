#pragma once
// One test of this test program run in a child process of its own (a second process beside the
// test's). The child runs the named test whatever share of the tests its parent runs: gtest's
// sharding settings, which a parent running one shard of the tests has, are not passed on.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/time_bounds.h"
#include "tovik/util/process.h"

namespace tovik::testing {

inline util::process::RunResult run_own_test(const std::string& test,
                                             std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                             std::chrono::milliseconds bound) {
  for (const char* sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
    env.emplace_back(sharding, std::nullopt);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return util::process::run({self, "--gtest_filter=" + test}, {.env = std::move(env), .timeout = scaled(bound)});
}

}  // namespace tovik::testing
