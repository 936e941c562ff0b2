/*
 * Formats system-clock instants as UTC text; the microsecond form builds on the seconds form, so
 * both floor the instant alike and agree on the second.
 */
#include "tovik/util/time.h"

#include <time.h>

#include <cstdio>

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

std::string utc_iso_micro(std::chrono::system_clock::time_point when) {
  std::string stamp = utc_stamp(when);
  stamp.pop_back();  // 'Z'
  // Measured from the floored second, so it stays within 0..999999 before 1970 too: -0.25 s is
  // second -1 plus 750000 microseconds.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when - std::chrono::floor<std::chrono::seconds>(when)).count();
  if (micros != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    stamp += fraction;
  }
  return stamp + "+00:00";
}

}  // namespace tovik::util::time
