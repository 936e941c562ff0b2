/*
 * Starts small shell scripts in place of the CLI and checks how CopilotRunner is configured,
 * started, fed, bounded and reported on. The fixture unsets the runner's variables and owns the
 * temporary folder that script() writes into. A test then builds a runner on the script's path and
 * calls run, or failure_of when an error is expected. Variables have to be set before the runner
 * is built, since it reads them in its constructor.
 */
#include "tovik/ingestion/agents/copilot/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "support/every_credential.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace tovik::ingestion::agents::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tovik::testing::wait_until_ended;
using tovik::testing::TempDir;
using util::env::ScopedVar;

// Every test starts from an environment without the runner's variables.
class CopilotRunnerTest : public ::testing::Test {
 protected:
  // Writes the body below a shell line and returns the file's path. The default mode makes the
  // file executable; passing 0644 gives one that exists but cannot be started.
  std::filesystem::path script(const std::string& name, const std::string& body, unsigned mode = 0755) {
    const auto path = dir_ / name;
    util::fs::atomic_write(path, "#!/bin/sh\n" + body + "\n", {.new_file_mode = mode});
    return path;
  }

  // The captured error of `run`, which must throw core::CopilotRunnerError.
  static core::CopilotRunnerError failure_of(CopilotRunner& runner, const std::string& prompt = "p") {
    // The error is returned by value so that a test can look at both its message and its cause
    // after the catch block has ended.
    try {
      runner.run(prompt);
    } catch (const core::CopilotRunnerError& e) {
      return e;
    }
    // A fatal assertion is not allowed in a function that returns a value, so the failure is only
    // recorded and an empty error goes back to the caller.
    ADD_FAILURE() << "run() did not throw";
    return core::CopilotRunnerError("");
  }

  // No value means the variable is unset, which differs from being empty. Tests put their own
  // ScopedVar on top of these for as long as they need a value.
  ScopedVar bin_{"TOVIK_COPILOT_BIN", std::nullopt};
  ScopedVar args_{"TOVIK_COPILOT_ARGS", std::nullopt};
  ScopedVar stdin_{"TOVIK_COPILOT_STDIN", std::nullopt};
  ScopedVar timeout_{"TOVIK_COPILOT_TIMEOUT", std::nullopt};
  TempDir dir_;
};

TEST_F(CopilotRunnerTest, DefaultsWithoutVariables) {
  CopilotRunner runner;
  EXPECT_EQ(runner.binary(), "copilot");
  EXPECT_THAT(runner.extra_args(), ElementsAre("--no-stream"));
  EXPECT_TRUE(runner.use_stdin());
  EXPECT_EQ(runner.timeout(), 180);
  EXPECT_EQ(runner.describe(), "CopilotRunner(binary='copilot', extra_args=['--no-stream'], use_stdin=True, timeout=180s)");
}

TEST_F(CopilotRunnerTest, ReadsItsVariablesOnceAtConstruction) {
  // An absent optional leaves the variable unset and gives the default, while an empty string is a
  // value: empty stdin turns standard input off, and empty args means no arguments at all. Only
  // exactly 1 turns stdin on, so a leading blank is enough to miss it. The quoted row splits by
  // shell rules into five arguments, the last of them empty.
  struct Case {
    const char* name;
    std::optional<std::string> stdin_value, args_value;
    bool use_stdin;
    std::vector<std::string> extra_args;
  } cases[] = {
      {"stdin 0", "0", std::nullopt, false, {"--no-stream"}},
      {"stdin true", "true", std::nullopt, false, {"--no-stream"}},
      {"stdin empty", "", std::nullopt, false, {"--no-stream"}},
      {"stdin 1 with a blank", " 1", std::nullopt, false, {"--no-stream"}},
      {"stdin 1", "1", std::nullopt, true, {"--no-stream"}},
      {"args empty", std::nullopt, "", true, {}},
      {"args quoted", std::nullopt, "-p 'two words' \"a\\\"b\" c\\ d ''", true, {"-p", "two words", "a\"b", "c d", ""}},
      {"args hash is ordinary", std::nullopt, "x #y", true, {"x", "#y"}},
  };
  for (const auto& c : cases) {
    // Both variables live for one round of the loop, so no row sees the values of the row before.
    ScopedVar s("TOVIK_COPILOT_STDIN", c.stdin_value);
    ScopedVar a("TOVIK_COPILOT_ARGS", c.args_value);
    CopilotRunner runner;
    EXPECT_EQ(runner.use_stdin(), c.use_stdin) << c.name;
    EXPECT_EQ(runner.extra_args(), c.extra_args) << c.name;
  }
  // Blanks around the number and a plus sign are accepted, which gives 90.
  ScopedVar t("TOVIK_COPILOT_TIMEOUT", " +90 ");
  // The apostrophe makes describe() switch to double quotes around the name, as Python's repr
  // does.
  ScopedVar b("TOVIK_COPILOT_BIN", "/opt/tool's bin");
  CopilotRunner runner;
  EXPECT_EQ(runner.timeout(), 90);
  EXPECT_EQ(runner.describe(),
            "CopilotRunner(binary=\"/opt/tool's bin\", extra_args=['--no-stream'], use_stdin=True, timeout=90s)");
  // The runner already holds its timeout, so a later change of the variable has no effect on it.
  util::env::set("TOVIK_COPILOT_TIMEOUT", "5");
  EXPECT_EQ(runner.timeout(), 90);
}

TEST_F(CopilotRunnerTest, BadConfigurationFailsConstruction) {
  // The number must be whole: empty text, a fraction, a trailing letter, a doubled sign and a
  // digit separator all make the constructor throw.
  for (const char* bad : {"abc", "", "1.5", "9x", "+-3", "1_000"}) {
    ScopedVar t("TOVIK_COPILOT_TIMEOUT", bad);
    EXPECT_THROW(CopilotRunner(), std::invalid_argument) << bad;
  }
  // An open single quote, an open double quote and a backslash with nothing after it cannot be
  // split into arguments.
  for (const char* bad : {"'open", "a \"b", "trailing\\"}) {
    ScopedVar a("TOVIK_COPILOT_ARGS", bad);
    EXPECT_THROW(CopilotRunner(), std::invalid_argument) << bad;
  }
  ScopedVar t("TOVIK_COPILOT_TIMEOUT", "-4");
  EXPECT_EQ(CopilotRunner().timeout(), -4);  // the range is not checked
}

TEST_F(CopilotRunnerTest, GivenValuesWinAndAnEmptyBinaryFallsBackToTheVariable) {
  ScopedVar b("TOVIK_COPILOT_BIN", "from-env");
  ScopedVar a("TOVIK_COPILOT_ARGS", "'unbalanced");  // never read when extra_args is given
  ScopedVar t("TOVIK_COPILOT_TIMEOUT", "nonsense");  // never read when timeout is given
  // An empty binary counts as not given, but an empty extra_args list is a given value and means
  // no arguments.
  CopilotRunner runner({.binary = "", .extra_args = std::vector<std::string>{}, .use_stdin = false, .timeout = 7});
  EXPECT_EQ(runner.binary(), "from-env");
  EXPECT_THAT(runner.extra_args(), IsEmpty());
  EXPECT_EQ(runner.describe(), "CopilotRunner(binary='from-env', extra_args=[], use_stdin=False, timeout=7s)");

  // A variable that is set but empty does not bring back the default name copilot. The binary
  // stays empty and is reported as not available.
  ScopedVar empty("TOVIK_COPILOT_BIN", "");
  CopilotRunner unnamed({.extra_args = std::vector<std::string>{}, .timeout = 1});
  EXPECT_EQ(unnamed.binary(), "");
  EXPECT_FALSE(unnamed.is_available());
}

TEST_F(CopilotRunnerTest, AvailabilityLooksOnThePathOrAtAFile) {
  const auto plain = script("plain", "echo hi", 0644);
  const auto echo = script("echo-tool", "cat");
  // A bare name is searched for on PATH, while a full path only has to point to a file. A folder
  // does not count.
  EXPECT_TRUE(CopilotRunner({.binary = "sh", .timeout = 5}).is_available());
  EXPECT_TRUE(CopilotRunner({.binary = echo.string(), .timeout = 5}).is_available());
  EXPECT_TRUE(CopilotRunner({.binary = plain.string(), .timeout = 5}).is_available());  // a file, executable or not
  EXPECT_FALSE(CopilotRunner({.binary = (dir_ / "missing").string(), .timeout = 5}).is_available());
  EXPECT_FALSE(CopilotRunner({.binary = "tovik-no-such-copilot", .timeout = 5}).is_available());
  EXPECT_FALSE(CopilotRunner({.binary = dir_.path().string(), .timeout = 5}).is_available());
  {
    // PATH now holds the temporary folder alone, so the bare name can only be found there. The old
    // value returns when the block ends.
    ScopedVar path("PATH", dir_.path().string());
    EXPECT_TRUE(CopilotRunner({.binary = "echo-tool", .timeout = 5}).is_available());
  }
}

TEST_F(CopilotRunnerTest, SendsThePromptOnStandardInputOrAsTheLastArgument) {
  // The script prints each argument between angle brackets and then copies its standard input, so
  // the reply shows which way the prompt came.
  const auto tool = script("tool", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; printf 'stdin:'; cat");
  // The text is full of characters that a shell would expand or split at. It has to come back
  // unchanged, as one piece, by either route.
  const std::string prompt = "sys\n---\nuser $(rm -rf /) `id` 'q' \"d\" ; | é";

  CopilotRunner on_stdin({.binary = tool.string(), .extra_args = std::vector<std::string>{"--no-stream", "-x"},
                          .use_stdin = true, .timeout = 10});
  EXPECT_EQ(on_stdin.run(prompt), "<--no-stream>\n<-x>\nstdin:" + prompt);

  CopilotRunner as_argument({.binary = tool.string(), .extra_args = std::vector<std::string>{"-p"},
                             .use_stdin = false, .timeout = 10});
  // Whatever waits on this process's own standard input (a client's protocol
  // stream under a stdio server) never reaches the child.
  int pipe_fds[2];
  // A pipe with waiting data takes the place of this process's standard input. Its write end is
  // closed, so a child that did inherit it would read the data and then reach the end, and not
  // hang.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "{\"jsonrpc\": \"2.0\"}\n", 20), 20);
  ::close(pipe_fds[1]);
  // The real standard input is kept here and put back right after the call, before the result is
  // checked.
  const int saved_stdin = ::dup(0);
  ::dup2(pipe_fds[0], 0);
  ::close(pipe_fds[0]);
  const std::string reply = as_argument.run(prompt);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  // Nothing follows stdin:, so the child found its standard input empty.
  EXPECT_EQ(reply, "<-p>\n<" + prompt + ">\nstdin:");
}

TEST_F(CopilotRunnerTest, ReplyComesBackUntrimmedWithLineFeedsOnly) {
  // Both CRLF and a lone carriage return become one line feed, while leading blanks and closing
  // empty lines stay. The text on standard error is left out of the reply. The script ends without
  // reading its prompt, and that is not an error.
  const auto tool = script("crlf", "printf '  one\\r\\ntwo\\rthree\\n\\n'; echo 'ignored' >&2");
  CopilotRunner runner({.binary = tool.string(), .timeout = 10});
  EXPECT_EQ(runner.run("x"), "  one\ntwo\nthree\n\n");

  const auto silent = script("silent", "cat >/dev/null");
  CopilotRunner quiet({.binary = silent.string(), .timeout = 10});
  // Exit code 0 with no output is a valid, empty reply. It holds no JSON, so run_json gives no
  // value.
  EXPECT_EQ(quiet.run("x"), "");
  EXPECT_FALSE(quiet.run_json("x").has_value());

  // The JSON sits in a fenced block after some prose with CRLF line ends, and run_json takes out
  // the object alone.
  const auto json_tool = script("json", "printf 'Sure:\\r\\n```json\\r\\n{\"a\": 1}\\r\\n```\\r\\n'");
  CopilotRunner json_runner({.binary = json_tool.string(), .timeout = 10});
  EXPECT_EQ(json_runner.run_json("x"), core::Value::parse(R"({"a": 1})"));
}

TEST_F(CopilotRunnerTest, NonZeroExitQuotesTheFirst500CharactersOfStandardError) {
  // The format prints one e for each number of seq and nothing of the number itself, so 700 of
  // them go to standard error. The message keeps 500, and nothing from standard output is quoted.
  const auto tool = script("fails", "printf '  \\n'; printf 'e%.0s' $(seq 700) >&2; printf '\\n\\n' >&2; exit 3");
  CopilotRunner runner({.binary = tool.string(), .timeout = 10});
  const auto e = failure_of(runner);
  EXPECT_EQ(std::string(e.what()), "Copilot CLI exited with 3: " + std::string(500, 'e'));

  const auto mute = script("mute", "exit 2");
  CopilotRunner silent({.binary = mute.string(), .timeout = 10});
  EXPECT_EQ(std::string(failure_of(silent).what()), "Copilot CLI exited with 2: ");

  // The script kills itself with signal 9, and a death by signal is reported as the negated signal
  // number.
  const auto killed = script("killed", "kill -9 $$");
  CopilotRunner signalled({.binary = killed.string(), .timeout = 10});
  EXPECT_EQ(std::string(failure_of(signalled).what()), "Copilot CLI exited with -9: ");
}

TEST_F(CopilotRunnerTest, ConfiguredCredentialsInStandardErrorAreRedacted) {
  // The script gets this variable from its environment and prints its value, so the message can
  // only be clean of it if the runner masks it.
  util::env::ScopedVar token("GH_TOKEN", "gho-secret-token-42");
  const auto tool = script("leaks", "echo \"auth failed for token $GH_TOKEN\" >&2; exit 1");
  CopilotRunner runner({.binary = tool.string(), .timeout = 10});
  EXPECT_EQ(std::string(failure_of(runner).what()), "Copilot CLI exited with 1: auth failed for token [REDACTED]");
}

// The tool signs in to GitHub by itself: of this process's credentials it holds its GitHub token
// variables alone, and a reply quoting any credential (its own tokens included) comes back masked.
TEST_F(CopilotRunnerTest, TheToolHoldsItsGitHubSignInAloneAndItsReplyIsMasked) {
  const tovik::testing::EveryCredentialSet credentials;
  const auto tool = script("env", "env; " + credentials.print_all());
  CopilotRunner runner({.binary = tool.string(), .timeout = 10});
  const std::string reply = runner.run("p");
  // The comparison is on the whole set, so one variable too many fails the test just as a missing
  // one does.
  EXPECT_EQ(credentials.held(reply), (std::set<std::string>{"GH_TOKEN", "GITHUB_TOKEN"}));
  // The name stays readable and only the value is masked.
  EXPECT_THAT(reply, HasSubstr("\nGH_TOKEN=[REDACTED]\n"));
  EXPECT_EQ(credentials.leaked_in(reply), "");
}

TEST_F(CopilotRunnerTest, MissingOrUnstartableExecutables) {
  CopilotRunner missing({.binary = (dir_ / "nope").string(), .timeout = 10});
  auto e = failure_of(missing);
  EXPECT_EQ(std::string(e.what()), "Copilot CLI binary not found: '" + (dir_ / "nope").string() +
                                       "'. Set TOVIK_COPILOT_BIN to the correct path, or install the CLI.");
  // There is no underlying error to carry here, unlike the failed start below, which keeps its
  // system error as the cause.
  EXPECT_EQ(e.cause(), nullptr);

  // Counted as available, but it cannot be started.
  const auto plain = script("plain", "echo hi", 0644);
  CopilotRunner not_executable({.binary = plain.string(), .timeout = 10});
  e = failure_of(not_executable);
  EXPECT_EQ(std::string(e.what()), "Failed to spawn '" + plain.string() + "': [Errno 13] Permission denied: '" +
                                       plain.string() + "'");
  // Rethrowing a null exception pointer is undefined, so the test has to stop here if there is no
  // cause.
  ASSERT_NE(e.cause(), nullptr);
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::system_error& cause) {
    EXPECT_EQ(cause.code().value(), EACCES);
  }
}

TEST_F(CopilotRunnerTest, DeadlineKillsTheWholeProcessGroup) {
  // In the second case the script itself ends at once, but its background sleep keeps the output
  // open, so the runner still waits until the deadline. In the third the sleep inherits the
  // ignored SIGTERM, so a gentler signal would not end it. Both write the sleep's process id next
  // to the script.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"sleeps past the deadline", "echo started; sleep 30"},
      {"leaves a grandchild holding standard output", "sleep 30 & echo $! > \"$0.pid\"; echo started"},
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > \"$0.pid\"; while :; do sleep 1; done"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto tool = script("slow" + std::to_string(index++), c.body);
    CopilotRunner runner({.binary = tool.string(), .timeout = 1});
    const auto started = std::chrono::steady_clock::now();
    const auto e = failure_of(runner);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(std::string(e.what()), "Copilot CLI timed out after 1s") << c.name;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;  // far below the 30 s the children would run
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(e.cause()), util::process::TimeoutExpired);
    const auto pid_file = tool.string() + ".pid";
    // The first case writes no such file. In the others the recorded process must be gone too, not
    // just the script that started it.
    if (std::filesystem::exists(pid_file)) {
      const std::string pid = util::fs::read_file(pid_file).substr(0, util::fs::read_file(pid_file).find('\n'));
      EXPECT_TRUE(wait_until_ended(pid)) << c.name;
    }
  }
}

TEST_F(CopilotRunnerTest, AReplyPastItsBoundFailsTheCall) {
  // The output is exactly one byte longer than the limit. The timeout is set far off so that the
  // size ends the call and not the deadline.
  const auto endless = script("long", "yes reply | head -c " + std::to_string(core::MAX_REPLY_BYTES + 1));
  CopilotRunner runner({.binary = endless.string(), .timeout = 600});
  EXPECT_EQ(std::string(failure_of(runner).what()), "Copilot CLI reply is larger than 8 MiB; the CLI was stopped");
}

TEST_F(CopilotRunnerTest, StaysUsableAfterAFailure) {
  // The first run leaves a marker file and exits with 1. The second finds the marker and echoes
  // its input, so the same runner object fails once and then succeeds.
  const auto flaky = script("flaky", "if [ -e \"$0.ok\" ]; then cat; else touch \"$0.ok\"; exit 1; fi");
  CopilotRunner runner({.binary = flaky.string(), .timeout = 10});
  EXPECT_THROW(runner.run("a"), core::CopilotRunnerError);
  EXPECT_EQ(runner.run("again"), "again");
}

}  // namespace
}  // namespace tovik::ingestion::agents::copilot
