#pragma once

// Child processes started from an argument vector (never through a shell),
// with captured or passed-on output, a line relay, a controlled environment
// and a deadline that ends the child's whole process group. A child never
// holds this process's credentials unless they are given back to it by name,
// and what it writes comes back with every one of them masked
// (util/credentials.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::util::process {

// A request that cannot be run at all (an empty argument vector).
class ProcessError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// For callers that report a child ended at its deadline as an error.
class TimeoutExpired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kTimeoutStatus = 124;
inline constexpr int kLaunchFailureStatus = 127;

enum class Output {
  Capture,  // into RunResult::out / err (and the line relay)
  PassOn,   // each line on to this process's stream of the same kind as it arrives (and the line relay)
  Discard   // /dev/null
};

enum class Stream { Stdout, Stderr };

struct RunOptions {
  // Standard input: these bytes, else /dev/null (or this process's own
  // standard input when inherit_stdin is set).
  std::optional<std::string> stdin_data{};
  bool inherit_stdin = false;
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // Called on the calling thread with each line of a captured or passed-on
  // stream as it arrives, without its line break (\n, \r\n or \r),
  // ill-formed UTF-8 replaced by U+FFFD. A last line without a break is passed
  // at the end. Every line, here, in RunResult and passed on, has every
  // credential this process knows masked (credentials::Mask) before anything
  // keeps or cuts it; a last line that a deadline, a cancel or
  // max_output_bytes cut short is dropped, as it may end inside a secret.
  std::function<void(Stream, std::string_view)> on_line{};
  // The child's environment: this process's (util::env) without the variables
  // credentials::is_withheld names unless inherit_env is false, then the
  // overrides in order; a nullopt value removes the variable. A child gets a
  // credential only from an override that names it.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
  // At the deadline the child's process group gets SIGTERM, then SIGKILL after
  // kill_grace; run() then returns without waiting for the streams to close.
  std::optional<std::chrono::milliseconds> timeout{};
  std::chrono::milliseconds kill_grace{2000};
  // Asked every few milliseconds while the child runs; true ends the child's
  // process group as the deadline does, so an owner shutting down leaves no
  // child behind.
  std::function<bool()> cancelled{};
  // Captured output (both streams together) beyond this many bytes ends the
  // child's process group as the deadline does; the excess is dropped.
  std::optional<std::size_t> max_output_bytes{};
  // Caps the child's writable memory (RLIMIT_DATA, set in the child before it
  // executes the program, never above this process's own hard limit): an
  // allocation beyond it fails inside the child instead of taking the machine.
  std::optional<std::size_t> memory_limit_bytes{};
  // A signal the child gets when the thread that started it ends (0: none),
  // so that an owner killed outright leaves no child running on.
  int owner_exit_signal = 0;
  // RunResult keeps only the last this many bytes of each captured stream (the line relay still
  // sees every line); the child runs on. For chatty children whose output matters at its end.
  std::optional<std::size_t> keep_tail_bytes{};
  // Descriptors of this process that the child keeps open under the same numbers (every other
  // descriptor opened close-on-exec stays out of it).
  std::vector<int> keep_fds{};
};

struct RunResult {
  // The exit code; kTimeoutStatus after the deadline; kLaunchFailureStatus
  // when the program could not be started; -N when signal N ended the child.
  int status = 0;
  bool timed_out = false;
  bool cancelled = false;  // ended because `cancelled` answered true (status kTimeoutStatus)
  bool output_exceeded = false;  // ended for producing more than max_output_bytes
  bool launch_failed = false;
  int signal = 0;     // the signal that ended the child, else 0
  std::string error;  // why it could not start, e.g. "[Errno 2] No such file or directory: 'x'"
  int launch_errno = 0;  // the errno behind `error`, else 0
  std::string out;    // captured standard output (raw bytes, credentials masked)
  std::string err;    // captured standard error (raw bytes, credentials masked)
};

// Runs argv[0] with its arguments and waits for it (and, while capturing, for
// its output streams to close) or for the deadline. A name without '/' is
// looked up on the PATH of the child's environment. The child leads a new
// process group. Never throws for a child's failure (see RunResult); throws
// ProcessError for an empty argv. Thread-safe.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Python's shutil.which: the executable regular file `name` found on `path`
// (default: PATH from util::env, else "/bin:/usr/bin"); a name holding '/' is
// checked as it is. nullopt when there is none.
std::optional<std::filesystem::path> which(std::string_view name,
                                           std::optional<std::string> path = std::nullopt);

// The running program's own file (/proc/self/exe, links resolved). Its folder
// holds the other commands of the same installation. Throws
// std::filesystem::filesystem_error when it cannot be read.
std::filesystem::path self_executable();

// The cores this process may run on (taskset, a container's share), not all the machine has.
unsigned usable_cores();

// Whether no process `pid` runs any more (on this machine, in this pid namespace).
bool has_ended(long long pid);

}  // namespace tovik::util::process
