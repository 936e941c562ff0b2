/*
 * Holds a run at a named point until a test lets it go on, with two files in a folder as the
 * signals between them. pause_at does the whole wait on its own thread.
 */
#include "tovik/util/test_pause.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::util {

std::optional<Pause> Pause::armed(std::string_view variable, std::string_view key) {
  const auto pause = env::get(std::string(variable));
  if (!pause) return std::nullopt;
  // Split at the first '=', so the folder may contain one but the key cannot: "save=/tmp/a=b"
  // gives the folder "/tmp/a=b".
  const auto split = pause->find('=');
  if (split == std::string::npos || std::string_view(*pause).substr(0, split) != key) return std::nullopt;
  return Pause(pause->substr(split + 1));
}

void Pause::reach() const { fs::write_file(folder_ / "reached", ""); }

bool Pause::may_go(std::chrono::steady_clock::duration held) const {
  std::error_code ec;
  // With the error code, a failed look-up counts as "not there" instead of throwing.
  return held >= std::chrono::minutes(1) || std::filesystem::exists(folder_ / "go", ec);
}

void pause_at(std::string_view variable, std::string_view key) {
  const auto pause = Pause::armed(variable, key);
  if (!pause) return;
  pause->reach();
  const auto reached = std::chrono::steady_clock::now();
  while (!pause->may_go(std::chrono::steady_clock::now() - reached)) std::this_thread::sleep_for(Pause::kLookEvery);
}

}  // namespace tovik::util
