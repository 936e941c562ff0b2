#include "tovik/ingestion/agents/copilot/runner.h"

#include "tovik/config/child_credentials.h"

#include "tovik/util/env.h"
#include "tovik/util/process.h"
#include "tovik/util/shlex.h"
#include "tovik/util/text.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace tovik::ingestion::agents::copilot {

namespace {

constexpr long long kDefaultTimeoutSeconds = 180;

// A whole number of seconds as the configuration gives it: surrounding white
// space and a sign allowed, nothing else.
long long parse_timeout(const std::string& raw) {
  std::string_view number = util::text::strip(raw);
  const bool negative = number.starts_with('-');
  if (negative || number.starts_with('+')) number.remove_prefix(1);
  long long value = 0;
  const bool digits_only = !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only || std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
    throw std::invalid_argument("TOVIK_COPILOT_TIMEOUT must be a whole number of seconds, got " +
                                util::text::py_repr(raw));
  }
  return negative ? -value : value;
}

std::vector<std::string> split_extra_args(const std::string& raw) {
  try {
    return util::shell_split(raw);
  } catch (const util::ShellSplitError& e) {
    throw std::invalid_argument(std::string("TOVIK_COPILOT_ARGS: ") + e.what());
  }
}

// Standard output and error as text: ill-formed UTF-8 replaced, line ends "\n".
std::string as_text(std::string_view bytes) {
  return util::text::universal_newlines(util::text::decode_replace(bytes));
}

}  // namespace

CopilotRunner::CopilotRunner(CopilotRunnerOptions options) {
  if (options.binary && !options.binary->empty()) {
    binary_ = *options.binary;
  } else {
    binary_ = util::env::get("TOVIK_COPILOT_BIN").value_or("copilot");
  }
  if (options.extra_args) {
    extra_args_ = *options.extra_args;
  } else {
    extra_args_ = split_extra_args(util::env::get("TOVIK_COPILOT_ARGS").value_or("--no-stream"));
  }
  use_stdin_ = options.use_stdin ? *options.use_stdin : util::env::get("TOVIK_COPILOT_STDIN").value_or("1") == "1";
  if (options.timeout) {
    timeout_ = *options.timeout;
  } else {
    const auto raw = util::env::get("TOVIK_COPILOT_TIMEOUT");
    timeout_ = raw ? parse_timeout(*raw) : kDefaultTimeoutSeconds;
  }
}

bool CopilotRunner::is_available() const {
  if (binary_.empty()) return false;
  if (util::process::which(binary_)) return true;
  std::error_code ignored;
  return std::filesystem::is_regular_file(binary_, ignored);
}

std::string CopilotRunner::describe() const {
  return "CopilotRunner(binary=" + util::text::py_repr(binary_) +
         ", extra_args=" + util::text::py_list_repr(extra_args_) +
         ", use_stdin=" + (use_stdin_ ? "True" : "False") + ", timeout=" + std::to_string(timeout_) + "s)";
}

std::string CopilotRunner::run(const std::string& prompt) {
  if (!is_available()) {
    throw core::CopilotRunnerError("Copilot CLI binary not found: " + util::text::py_repr(binary_) +
                             ". Set TOVIK_COPILOT_BIN to the correct path, or install the CLI.");
  }
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  util::process::RunOptions options;
  // The tool signs in to GitHub by itself: its GitHub token variables, none of the server's other
  // credentials.
  options.env = config::child_environment({.github_sign_in = true});
  if (use_stdin_) {
    options.stdin_data = prompt;
  } else {
    // The child gets /dev/null: under a stdio server this process's standard
    // input is the client's protocol stream.
    argv.push_back(prompt);
  }
  // Milliseconds without overflow, however large the configured value.
  constexpr long long kMaxSeconds = std::numeric_limits<long long>::max() / 1000;
  options.timeout = std::chrono::milliseconds(std::min(timeout_, kMaxSeconds) * 1000);
  options.kill_grace = std::chrono::milliseconds(0);
  options.max_output_bytes = core::MAX_REPLY_BYTES;

  const util::process::RunResult result = util::process::run(argv, options);
  if (result.timed_out) {
    const std::string seconds = std::to_string(timeout_);
    auto cause = std::make_exception_ptr(util::process::TimeoutExpired(
        "Command " + util::text::py_repr(binary_) + " timed out after " + seconds + " seconds"));
    throw core::CopilotRunnerError("Copilot CLI timed out after " + seconds + "s", cause);
  }
  if (result.output_exceeded) {
    throw core::CopilotRunnerError("Copilot CLI reply is larger than " + std::to_string(core::MAX_REPLY_BYTES >> 20) +
                                   " MiB; the CLI was stopped");
  }
  if (result.launch_failed) {
    // Every failure to start is reported the same way, so that callers that
    // skip a failing item keep going.
    auto cause = std::make_exception_ptr(
        std::system_error(result.launch_errno, std::generic_category(), result.error));
    throw core::CopilotRunnerError("Failed to spawn " + util::text::py_repr(binary_) + ": " + result.error, cause);
  }
  if (result.status != 0) {
    // Masked already: what a child writes comes back with every credential of this process masked.
    const std::string said = as_text(result.err);
    throw core::CopilotRunnerError("Copilot CLI exited with " + std::to_string(result.status) + ": " +
                             std::string(util::text::truncate_cp(util::text::strip(said), 500)));
  }
  return as_text(result.out);
}

}  // namespace tovik::ingestion::agents::copilot
