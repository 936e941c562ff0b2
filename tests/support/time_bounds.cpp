#include "support/time_bounds.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace tovik::testing {

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  double scale = 1;
  if (const char* value = std::getenv(TIME_SCALE_SETTING)) {
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (end != value && *end == '\0' && parsed > 1) scale = parsed;
  }
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(bound.count()) * scale));
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + scaled(bound);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace tovik::testing
