/*
 * Stretches test time limits by a factor from the environment and polls a condition until it holds
 * or the stretched limit passes.
 */
#include "support/time_bounds.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "tovik/util/env.h"

namespace tovik::testing {

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  double scale = 1;
  // Read through the process's one view of the environment, which tests change while others read.
  if (const auto value = util::env::get(TIME_SCALE_SETTING)) {
    char* end = nullptr;
    const double parsed = std::strtod(value->c_str(), &end);
    // Only a fully read number above 1 counts: 2.5 turns 1000 ms into 2500, while 2x or 0.5 leaves
    // 1000.
    if (end != value->c_str() && *end == '\0' && parsed > 1) scale = parsed;
  }
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(bound.count()) * scale));
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + scaled(bound);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  // Catches a condition that came true during the last sleep.
  return ready();
}

}  // namespace tovik::testing
