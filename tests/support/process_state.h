#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/time_bounds.h"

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

// True when process `pid` waits to take a lock another process holds (a blocked flock or fcntl
// lock, as /proc/locks lists it).
inline bool process_waits_for_a_lock(const std::string& pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, type, mode, access, holder;
    if (fields >> number >> arrow >> type >> mode >> access >> holder && arrow == "->" && holder == pid) return true;
  }
  return false;
}

// The id of a process that has ended and been waited for: a writer that is certainly gone.
inline std::string ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

// The process id a script wrote to `file` (`echo $! > file`), once its line is
// written whole: nothing while the file is missing, empty or part-written, so a
// test never acts on a cut-off number that names another process.
inline std::optional<std::string> written_pid(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < 2 || !text.ends_with('\n')) return std::nullopt;
  text.pop_back();
  return text;
}

// Waits until process `pid` has ended, asking every 20 ms; false when it still
// runs after two minutes (a hang, not a busy machine; scaled, see time_bounds.h).
inline bool wait_until_ended(const std::string& pid) {
  return wait_until([&pid] { return process_has_ended(pid); }, std::chrono::minutes(2), std::chrono::milliseconds(20));
}

}  // namespace tovik::testing
