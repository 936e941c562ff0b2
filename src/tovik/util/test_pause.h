#pragma once
// The test seams of fixed points in a run, as a fault-injecting layer would offer them: with the
// variable set to "<key>=<folder>", reaching the point named <key> first makes <folder>/reached and
// waits (at most a minute) for <folder>/go, so that a test changes things at that very point and
// not by timing. Unset, or naming another key, it costs one look-up of the variable.

#include <string_view>

namespace tovik::util {

void pause_at(std::string_view variable, std::string_view key);

}  // namespace tovik::util
