/*
 * Checks how step_timeout() reads its environment variable: whole seconds from zero up are taken,
 * with surrounding spaces ignored, while unset, empty, negative, fractional or non-numeric values
 * give 300.
 */
#include "tovik/commands/boot/boot.h"

#include <gtest/gtest.h>

#include "tovik/util/env.h"

namespace tovik::boot {
namespace {

TEST(BootTimeouts, WholeSecondsOrTheDefault) {
  const struct {
    std::optional<std::string> value;
    int seconds;
  } cases[] = {{std::nullopt, 300}, {" 45 ", 45}, {"abc", 300}, {"", 300}, {"1.5", 300}, {"0", 0}, {"-3", 300}};
  for (const auto& c : cases) {
    util::env::ScopedVar var("TOVIK_BOOT_GRAPH_TIMEOUT", c.value);
    EXPECT_EQ(step_timeout("TOVIK_BOOT_GRAPH_TIMEOUT"), c.seconds) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tovik::boot
