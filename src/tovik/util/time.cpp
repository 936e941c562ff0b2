#include "tovik/util/time.h"

#include <time.h>

namespace tovik::util::time {

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  // floor, so a time just before a second boundary never rounds up into it
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  const ::time_t t = static_cast<::time_t>(seconds);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char buf[64];
  const std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

std::string utc_stamp() { return utc_stamp(std::chrono::system_clock::now()); }

}  // namespace tovik::util::time
