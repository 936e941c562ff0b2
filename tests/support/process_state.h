#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tovik::testing {

// True when process `pid` no longer runs (gone, or a zombie awaiting its reaper).
inline bool process_has_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits until process `pid` has ended, asking every 20 ms; false when it still
// runs after two minutes (a hang, not a busy machine).
inline bool wait_until_ended(const std::string& pid) {
  for (int i = 0; i < 6000 && !process_has_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return process_has_ended(pid);
}

}  // namespace tovik::testing
