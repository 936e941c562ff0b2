#pragma once
// A command run until it says a given thing, then told to stop (SIGTERM), for tests of how it
// stops: its exit status and everything it wrote up to its end.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/util/process.h"

namespace tovik::testing {

struct StoppedRun {
  bool signalled = false;           // the cue came, and SIGTERM was sent
  util::process::RunResult result;  // status: the exit code, or -N when signal N ended it
};

// Runs `args` (args[0] the program) as operator_run does with `options`, sends the program
// SIGTERM once a line of its output holds `cue`, and waits for it to end (within options.timeout,
// when set). `scratch` is a folder of the caller's where the program's pid is written.
StoppedRun run_and_stop_at(std::vector<std::string> args, util::process::RunOptions options, std::string_view cue,
                           const std::filesystem::path& scratch);

}  // namespace tovik::testing
