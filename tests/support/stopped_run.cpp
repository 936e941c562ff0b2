#include "support/stopped_run.h"

#include <signal.h>

#include <thread>

#include "support/process_state.h"
#include "support/operator_run.h"

namespace tovik::testing {

namespace {

// `args` started by a shell that writes its pid to `pid_file`, then runs the program in its place.
std::vector<std::string> writing_pid(std::vector<std::string> args, const std::filesystem::path& pid_file) {
  std::filesystem::remove(pid_file);
  args.insert(args.begin(), {"/bin/sh", "-c", R"(echo $$ > "$0" && exec "$@")", pid_file.string()});
  return args;
}

// Runs `args` as run_and_stop_at does; `arm` is given the options and a function that sends
// SIGTERM once (true when it was sent).
StoppedRun run_and_stop(std::vector<std::string> args, util::process::RunOptions options,
                        const std::filesystem::path& scratch,
                        const std::function<void(util::process::RunOptions&, std::function<void()>)>& arm) {
  const std::filesystem::path pid_file = scratch / "stopped_run.pid";
  args = writing_pid(std::move(args), pid_file);
  StoppedRun run;
  arm(options, [&run, &pid_file] {
    if (run.signalled) return;
    if (const auto pid = written_pid(pid_file)) run.signalled = ::kill(std::stoi(*pid), SIGTERM) == 0;
  });
  run.result = operator_run(args, options);
  return run;
}

}  // namespace

StoppedRun run_and_stop_at(std::vector<std::string> args, util::process::RunOptions options, std::string_view cue,
                           const std::filesystem::path& scratch) {
  return run_and_stop(std::move(args), std::move(options), scratch, [cue](auto& run_options, auto stop) {
    run_options.on_line = [cue, stop, relay = std::move(run_options.on_line)](util::process::Stream stream,
                                                                              std::string_view line) {
      if (relay) relay(stream, line);
      if (line.find(cue) != std::string_view::npos) stop();
    };
  });
}

StoppedRun run_and_stop_when(std::vector<std::string> args, util::process::RunOptions options,
                             std::function<bool()> ready, const std::filesystem::path& scratch) {
  return run_and_stop(std::move(args), std::move(options), scratch, [&ready](auto& run_options, auto stop) {
    run_options.cancelled = [ready, stop, cancelled = std::move(run_options.cancelled)] {
      if (ready()) stop();
      return cancelled && cancelled();
    };
  });
}

StoppedRun run_and_kill_when(std::vector<std::string> args, util::process::RunOptions options,
                             const std::function<bool()>& moment, const std::function<void()>& ended,
                             const std::filesystem::path& scratch) {
  const std::filesystem::path pid_file = scratch / "killed_run.pid";
  args = writing_pid(std::move(args), pid_file);
  StoppedRun run;
  std::thread runner([&] {
    run.result = tovik::testing::operator_run(args, options);
    ended();
  });
  if (moment()) {
    // The program itself reached the moment, so its pid was written before it started.
    if (const auto pid = written_pid(pid_file)) run.signalled = ::kill(std::stoi(*pid), SIGKILL) == 0;
  }
  runner.join();
  return run;
}

}  // namespace tovik::testing
