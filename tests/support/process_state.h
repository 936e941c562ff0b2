#pragma once

#include <fstream>
#include <string>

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

}  // namespace tovik::testing
