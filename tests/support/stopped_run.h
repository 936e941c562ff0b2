#pragma once
// A command run until it says a given thing, then told to stop (SIGTERM), for tests of how it
// stops: its exit status and everything it wrote up to its end.

#include <filesystem>
#include <functional>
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

// The same, with SIGTERM sent once `ready` answers true; it is asked every few milliseconds while
// the program runs (a test's own state, such as a request a relay holds).
StoppedRun run_and_stop_when(std::vector<std::string> args, util::process::RunOptions options,
                             std::function<bool()> ready, const std::filesystem::path& scratch);

// Runs `args` as run_and_stop_at does, and kills the program (SIGKILL) once `moment` returns true.
// `moment` is called once, on the caller's thread, while the program runs; `ended` is called as soon
// as the program ended, so that a `moment` that waits for something can give up (return false).
StoppedRun run_and_kill_when(std::vector<std::string> args, util::process::RunOptions options,
                             const std::function<bool()>& moment, const std::function<void()>& ended,
                             const std::filesystem::path& scratch);

}  // namespace tovik::testing
