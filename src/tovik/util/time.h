#pragma once

// Time stamps in the one text form the system stores and shows.

#include <chrono>
#include <string>

namespace tovik::util::time {

// `when` in UTC as "%Y-%m-%dT%H:%M:%SZ" (seconds, fraction dropped), e.g.
// "2026-12-14T09:26:41Z".
std::string utc_stamp(std::chrono::system_clock::time_point when);

// utc_stamp of the current time.
std::string utc_stamp();

// `when` in UTC as ISO 8601 with microseconds and offset,
// "2026-12-14T09:26:41.123456+00:00"; the fraction is left out when zero.
std::string utc_iso_micro(std::chrono::system_clock::time_point when);

}  // namespace tovik::util::time
