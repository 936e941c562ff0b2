#pragma once
// The test seams of fixed points in a run, as a fault-injecting layer would offer them: with the
// variable set to "<key>=<folder>", reaching the point named <key> first makes <folder>/reached and
// waits (at most a minute) for <folder>/go, so that a test changes things at that very point and
// not by timing. Unset, or naming another key, it costs one look-up of the variable.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace tovik::util {

void pause_at(std::string_view variable, std::string_view key);

// The same seam at a point whose thread must not wait (an event loop's): looked up once, where the
// point's owner starts, it then costs nothing when unset. At the point, reach() makes
// <folder>/reached; the point then asks may_go() every kLookEvery, without holding its thread, and
// goes on when it answers true.
class Pause {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{10};

  // Set when `variable` names `key`.
  static std::optional<Pause> armed(std::string_view variable, std::string_view key);
  void reach() const;
  // Whether <folder>/go is there, or the point has been held (`held`) a minute already.
  bool may_go(std::chrono::steady_clock::duration held) const;

 private:
  explicit Pause(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace tovik::util
