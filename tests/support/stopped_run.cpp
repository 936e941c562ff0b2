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

}  // namespace

StoppedRun run_and_stop_at(std::vector<std::string> args, util::process::RunOptions options, std::string_view cue,
                           const std::filesystem::path& scratch) {
  const std::filesystem::path pid_file = scratch / "stopped_run.pid";
  args = writing_pid(std::move(args), pid_file);
  StoppedRun run;
  options.on_line = [&, relay = std::move(options.on_line)](util::process::Stream stream, std::string_view line) {
    if (relay) relay(stream, line);
    if (run.signalled || line.find(cue) == std::string_view::npos) return;
    if (const auto pid = written_pid(pid_file)) run.signalled = ::kill(std::stoi(*pid), SIGTERM) == 0;
  };
  run.result = tovik::testing::operator_run(args, options);
  return run;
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
