#include "tovik/util/test_pause.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::util {

void pause_at(std::string_view variable, std::string_view key) {
  const auto pause = env::get(std::string(variable));
  if (!pause) return;
  const auto split = pause->find('=');
  if (split == std::string::npos || std::string_view(*pause).substr(0, split) != key) return;
  const std::filesystem::path folder = pause->substr(split + 1);
  std::error_code ec;
  fs::write_file(folder / "reached", "");
  for (int waited = 0; waited < 6000 && !std::filesystem::exists(folder / "go", ec); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovik::util
