#include "support/stopped_run.h"

#include <signal.h>

#include "support/process_state.h"
#include "support/operator_run.h"

namespace tovik::testing {

StoppedRun run_and_stop_at(std::vector<std::string> args, util::process::RunOptions options, std::string_view cue,
                           const std::filesystem::path& scratch) {
  const std::filesystem::path pid_file = scratch / "stopped_run.pid";
  std::filesystem::remove(pid_file);
  // The shell writes its pid, then runs the program in its place under the same pid.
  args.insert(args.begin(), {"/bin/sh", "-c", R"(echo $$ > "$0" && exec "$@")", pid_file.string()});
  StoppedRun run;
  options.on_line = [&, relay = std::move(options.on_line)](util::process::Stream stream, std::string_view line) {
    if (relay) relay(stream, line);
    if (run.signalled || line.find(cue) == std::string_view::npos) return;
    if (const auto pid = written_pid(pid_file)) run.signalled = ::kill(std::stoi(*pid), SIGTERM) == 0;
  };
  run.result = tovik::testing::operator_run(args, options);
  return run;
}

}  // namespace tovik::testing
