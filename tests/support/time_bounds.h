#pragma once
// How long a test waits for an event before it calls the wait a hang. Tests wait for events, never
// for time; the bound only ends a wait that would otherwise never end. Every bound a test gives is
// one for a busy machine, and is scaled by TOVIK_TEST_TIME_SCALE (a number, 1 unless set; values
// below 1, or not numbers, count as 1) for slower ones. The Node scripts read the same setting
// (tests/support/mcp_testkit.mjs, scaledMs).

#include <chrono>
#include <functional>

namespace tovik::testing {

inline constexpr const char* TIME_SCALE_SETTING = "TOVIK_TEST_TIME_SCALE";

// `bound` times the scale.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

// Asks `ready` every `every` until it answers true or scaled(`bound`) passed; whether it did (it is
// asked once more at the end).
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace tovik::testing
