/*
 * Starts real child processes through proc::run and compares the result with what the child is
 * known to do: its exit status, its output, its environment, its open descriptors and how it is
 * ended. The helper script writes small shell scripts into a temporary folder, and RunOptions sets
 * the conditions of a run. Tests about killing have the child write the pid of a background
 * process to a file, which is read afterwards to see that this process ended as well. The tests
 * rely on a Unix shell, /proc and python3.
 */
#include "tovik/util/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace proc = tovik::util::process;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::wait_until_ended;
using tovik::testing::written_pid;
using tovik::testing::TempDir;

namespace {

// Strips the newline that echo puts after a pid, so that the text can be used as the pid itself.
std::string text_of(const stdfs::path& p) {
  std::string t = tovik::util::fs::read_file(p);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The default mode makes the script executable; tests pass 0644 to get a file that exists but
// cannot be run.
stdfs::path script(const TempDir& dir, const std::string& name, const std::string& body, unsigned mode = 0755) {
  const stdfs::path path = dir / name;
  tovik::util::fs::atomic_write(path, "#!/bin/sh\n" + body + "\n", {.new_file_mode = mode});
  return path;
}

TEST(Process, PassesArgumentsVerbatimAndReportsExitCodes) {
  TempDir dir;
  const auto args = script(dir, "args.sh", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; echo err >&2; exit 3");
  // A shell would split, expand, unquote or cut these arguments. The brackets printed by the
  // script show each one arriving whole, and the empty last one still counts as an argument.
  auto r = proc::run({args.string(), "two words", "$HOME", "'q'", ";ls", ""});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out || r.launch_failed);
  EXPECT_EQ(r.out, "<two words>\n<$HOME>\n<'q'>\n<;ls>\n<>\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, FeedsStdinWhileReadingLargeOutput) {
  std::string input;
  // About 2.3 MB, far more than a pipe holds. cat writes while it reads, so feeding the whole
  // input before reading any output would leave both sides blocked.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = proc::run({"cat"}, {.stdin_data = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, input);

  TempDir dir;  // a child that never reads its input must not hang us or kill us with SIGPIPE
  const auto ignore = script(dir, "ignore.sh", "exec 0<&-; echo done");
  // 1 MiB does not fit into the pipe either, so writing it fails once the child has closed its
  // input. The run still reports the child's own status and output.
  r = proc::run({ignore.string()}, {.stdin_data = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, SignalDeathIsReportedAsSuch) {
  TempDir dir;
  const auto self_kill = script(dir, "die.sh", "kill -TERM $$; sleep 5");
  auto r = proc::run({self_kill.string()});
  // Death by a signal gives the negated signal number, as Python's subprocess does: SIGTERM is 15,
  // so the status is -15.
  EXPECT_EQ(r.status, -SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, LaunchFailuresGive127WithAMessage) {
  TempDir dir;
  const auto not_executable = script(dir, "plain.sh", "echo hi", 0644);
  const stdfs::path no_shebang = dir / "raw";
  // Executable, but neither a valid binary nor a script with an interpreter line, so the kernel
  // refuses it; the run does not fall back to a shell. The literal is in two parts because E is a
  // hexadecimal digit and would otherwise be read as part of the \x7f escape.
  tovik::util::fs::atomic_write(no_shebang, "\x7f" "ELFgarbage", {.new_file_mode = 0755});
  struct Case {
    std::vector<std::string> argv;
    // Set in the last case alone, where the program exists and the folder does not; the message
    // then names the folder.
    std::optional<stdfs::path> cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"tovik-no-such-tool-xyz"}, std::nullopt, "[Errno 2] No such file or directory: 'tovik-no-such-tool-xyz'"},
      {{(dir / "missing").string()}, std::nullopt, "[Errno 2] No such file or directory: '" + (dir / "missing").string() + "'"},
      {{not_executable.string()}, std::nullopt, "[Errno 13] Permission denied: '" + not_executable.string() + "'"},
      {{dir.path().string()}, std::nullopt, "[Errno 13] Permission denied: '" + dir.path().string() + "'"},
      {{no_shebang.string()}, std::nullopt, "[Errno 8] Exec format error: '" + no_shebang.string() + "'"},
      {{"true"}, dir / "no-such-cwd", "[Errno 2] No such file or directory: '" + (dir / "no-such-cwd").string() + "'"},
  };
  for (const auto& c : cases) {
    auto r = proc::run(c.argv, {.cwd = c.cwd});
    EXPECT_EQ(r.status, proc::kLaunchFailureStatus) << c.error;
    EXPECT_TRUE(r.launch_failed) << c.error;
    EXPECT_EQ(r.error, c.error);
    // Cuts the expected message after its first bracket, for example "[Errno 13]", so the number
    // reported separately must agree with the one in the text.
    EXPECT_EQ("[Errno " + std::to_string(r.launch_errno) + "]", c.error.substr(0, c.error.find(']') + 1));
  }
  // An empty command is a mistake of the caller and throws, unlike the launch failures above,
  // which come back in the result.
  EXPECT_THROW(proc::run({}), proc::ProcessError);
}

TEST(Process, EnvironmentInheritsOverridesOrIsExact) {
  tovik::util::env::ScopedVar inherited("TOVIK_PROC_INHERITED", "from-parent");
  tovik::util::env::ScopedVar removed("TOVIK_PROC_REMOVED", "gone");
  // An entry with a value adds or replaces a variable; one without a value takes an inherited
  // variable away.
  auto r = proc::run({"env"}, {.env = {{"TOVIK_PROC_NEW", "x y"}, {"TOVIK_PROC_REMOVED", std::nullopt}}});
  EXPECT_THAT(r.out, HasSubstr("TOVIK_PROC_INHERITED=from-parent\n"));
  EXPECT_THAT(r.out, HasSubstr("TOVIK_PROC_NEW=x y\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("TOVIK_PROC_REMOVED")));

  r = proc::run({"/usr/bin/env"}, {.inherit_env = false, .env = {{"ONLY", "1"}}});
  EXPECT_EQ(r.out, "ONLY=1\n");
  // Without PATH in an exact environment a bare name is looked up on the default path.
  r = proc::run({"env"}, {.inherit_env = false, .env = {{"ONLY", "2"}}});
  EXPECT_EQ(r.out, "ONLY=2\n");
}

// A child starts without this process's credentials, whoever starts it and however the credential
// is named; only an override that names one gives it back, and what the child prints of it comes
// back masked.
TEST(Process, AChildHoldsNoCredentialOfThisProcessUnlessGivenOne) {
  // The held field says whether the child should see the variable. The storage and signed-URL
  // entries share the name prefix of the plain one, yet only the plain one is passed on.
  const struct {
    const char* name;
    const char* value;
    bool held;
  } variables[] = {
      {"TOVIK_ADMIN_API_KEYS", "tv_process_test_admin_key", false},
      {"AZURE_DEVOPS_PAT_PROCTEST", "proctest-devops-token", false},
      {"TOVIK_PROC_STORAGE", "AccountName=a;AccountKey=cHJvY2Vzcy1rZXk=", false},
      {"TOVIK_PROC_SIGNED_URL", "https://a.blob.core.windows.net/c?sv=1&sig=cHJvY2Vzcy1zaWc", false},
      {"TOVIK_PROC_PLAIN", "plain-value", true},
  };
  // The variables must stay set until the children have run, so their guards are kept to the end
  // of the test.
  std::vector<std::unique_ptr<tovik::util::env::ScopedVar>> set;
  for (const auto& v : variables) set.push_back(std::make_unique<tovik::util::env::ScopedVar>(v.name, v.value));
  auto r = proc::run({"env"});
  // The added newline lets a search for a newline, the name and "=" find the first variable too,
  // and keeps it from matching a name in the middle of a line.
  const std::string listing = "\n" + r.out;
  for (const auto& v : variables) {
    EXPECT_EQ(listing.find("\n" + std::string(v.name) + "=") != std::string::npos, v.held) << v.name;
  }
  EXPECT_THAT(r.out, HasSubstr("TOVIK_PROC_PLAIN=plain-value\n"));
  // The token is given back through the override, so the child has it and its output is masked.
  // The admin key is not given back, so the shell expands it to nothing and prints an empty line.
  r = proc::run({"sh", "-c", "echo \"token=$AZURE_DEVOPS_PAT_PROCTEST\"; echo \"$TOVIK_ADMIN_API_KEYS\" >&2"},
                {.env = {{"AZURE_DEVOPS_PAT_PROCTEST", "proctest-devops-token"}}});
  EXPECT_EQ(r.out, "token=[REDACTED]\n");
  EXPECT_EQ(r.err, "\n");
}

TEST(Process, RunsInTheGivenFolderAndRelaysLines) {
  TempDir dir;
  auto r = proc::run({"pwd"}, {.cwd = dir.path()});
  // The temporary folder may be reached through a symbolic link, while the child prints the
  // resolved path.
  EXPECT_EQ(r.out, stdfs::canonical(dir.path()).string() + "\n");

  const auto talk = script(dir, "talk.sh", "printf 'a\\nb\\r\\nc\\rd'; printf 'e\\n\\377\\n' >&2");
  std::vector<std::string> out_lines, err_lines;
  r = proc::run({talk.string()}, {.on_line = [&](proc::Stream s, std::string_view line) {
                                    (s == proc::Stream::Stdout ? out_lines : err_lines).emplace_back(line);
                                  }});
  // A newline, a carriage return and the pair of both each end one line, so no empty line appears
  // between b and c. The last piece, d, has no line end and is still relayed.
  EXPECT_THAT(out_lines, ElementsAre("a", "b", "c", "d"));
  // The byte \377 is not valid UTF-8, so the relayed line carries the replacement character
  // instead; the captured text further down keeps the byte.
  EXPECT_THAT(err_lines, ElementsAre("e", "\xef\xbf\xbd"));
  EXPECT_EQ(r.out, "a\nb\r\nc\rd");  // the captured bytes stay raw

  r = proc::run({talk.string()}, {.stdout_mode = proc::Output::Discard});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "e\n\377\n");
}

TEST(Process, KeepsOnlyTheTailOfEachStreamWhileRelayingEveryLine) {
  TempDir dir;
  const auto chatty = script(dir, "chatty.sh",
                             "i=0; while [ $i -lt 20000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done");
  // A plain counter for both streams, so the callback must not run for two lines at the same time.
  std::size_t lines = 0;
  const auto r = proc::run({chatty.string()},
                           {.on_line = [&](proc::Stream, std::string_view) { ++lines; }, .keep_tail_bytes = 100});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines, 40000u);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_THAT(r.out, ::testing::EndsWith("\nout 19998\nout 19999\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("\nerr 19999\n"));
  EXPECT_EQ(r.err.size(), 100u);
}

TEST(Process, DeadlineKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
  };
  // In the first case waiting for the child is not enough, since the background sleep has
  // inherited stdout and the pipe stays open. In the third, the ignored SIGTERM is inherited by
  // the sleep as well, so neither ends before SIGKILL is sent.
  const std::vector<Case> cases = {
      {"child exits at once, grandchild keeps stdout open", "sleep 30 & echo $! > grandchild.pid; echo started"},
      {"child and grandchild both run on", "sleep 30 & echo $! > grandchild.pid; echo started; sleep 30"},
      {"child ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > grandchild.pid; echo started; while :; do sleep 1; done"},
      // An unfinished line may stop inside a secret, which masking cannot tell: it is dropped.
      {"child stops mid-line", "sleep 30 & echo $! > grandchild.pid; echo started; printf 'half a line'; sleep 30"},
  };
  for (const auto& c : cases) {
    const auto path = script(dir, "slow.sh", c.body);
    const auto start = std::chrono::steady_clock::now();
    // Long enough for a loaded machine to start the script and say so, far below the grandchild's 30 s.
    auto r = proc::run({path.string()}, {.cwd = dir.path(),
                                         .timeout = std::chrono::milliseconds(3000),
                                         .kill_grace = std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - start;
    // Holds for the first case too, where the child itself had already exited with 0.
    EXPECT_EQ(r.status, proc::kTimeoutStatus) << c.name;
    EXPECT_TRUE(r.timed_out) << c.name;
    EXPECT_EQ(r.out, "started\n") << c.name;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;  // far below the 30 s the grandchild would hold on
    const std::string pid = text_of(dir / "grandchild.pid");
    // The process is not a child of this one, so its end cannot be waited for directly and may
    // show a moment later.
    EXPECT_TRUE(wait_until_ended(pid)) << c.name;
  }
}

TEST(Process, ACancelledRunEndsTheWholeGroupAtOnce) {
  TempDir dir;
  const auto path = script(dir, "slow.sh", "sleep 30 & echo $! > grandchild.pid; echo started; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  // The run is cancelled once the pid file can be read, so the background process is sure to exist
  // by then. No timeout is set, which leaves the cancellation as the one thing that can end the
  // run early.
  auto r = proc::run({path.string()}, {.cwd = dir.path(),
                                       .kill_grace = std::chrono::milliseconds(300),
                                       .cancelled = [&] { return written_pid(dir / "grandchild.pid").has_value(); }});
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  // A cancelled run has the same status as a timed-out one; callers tell them apart by the two
  // flags.
  EXPECT_EQ(r.status, proc::kTimeoutStatus);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // not the child's 30 s
  const std::string pid = text_of(dir / "grandchild.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_until_ended(pid));
}

TEST(Process, WhichFollowsPythonsRules) {
  TempDir dir;
  stdfs::create_directories(dir / "bin1");
  stdfs::create_directories(dir / "bin2" / "tool-dir");
  script(dir, "bin1/tool-a", "true", 0644);  // not executable: skipped
  const auto a2 = script(dir, "bin2/tool-a", "true");
  const std::string path = (dir / "bin1").string() + ":" + (dir / "bin2").string();
  EXPECT_EQ(proc::which("tool-a", path), a2);
  EXPECT_EQ(proc::which("tool-dir", path), std::nullopt);  // a folder is no program
  EXPECT_EQ(proc::which("missing", path), std::nullopt);
  EXPECT_EQ(proc::which("", path), std::nullopt);
  EXPECT_EQ(proc::which(a2.string(), "/nowhere"), a2);  // a name with '/' is taken as it is
  // A path with a slash skips the search but must still be executable, and this file has mode
  // 0644.
  EXPECT_EQ(proc::which((dir / "bin1" / "tool-a").string()), std::nullopt);
  tovik::util::env::ScopedVar scoped("PATH", path);
  // Without a second argument the search uses PATH of this process.
  EXPECT_EQ(proc::which("tool-a"), a2);
}


TEST(Process, MemoryLimitFailsTheChildsAllocationNotTheMachine) {
  const std::string allocate = "import sys\ntry:\n    b = bytearray(400 << 20)\nexcept MemoryError:\n    sys.exit(7)\n";
  // Shows that the machine can supply the 400 MiB, so that the 7 in the next run, the child's exit
  // code for a MemoryError, can be put down to the 128 MiB limit.
  const auto unlimited = proc::run({"python3", "-c", allocate});
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  const auto limited = proc::run({"python3", "-c", allocate}, {.memory_limit_bytes = std::size_t{128} << 20});
  EXPECT_EQ(limited.status, 7) << limited.err;
  // The limited child is an ordinary child in every other way.
  TempDir dir;
  const auto r = proc::run({"sh", "-c", "pwd; cat; echo err >&2"},
                           {.stdin_data = "fed\n", .cwd = dir.path(), .memory_limit_bytes = std::size_t{256} << 20});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, stdfs::canonical(dir.path()).string() + "\nfed\n");
  EXPECT_EQ(r.err, "err\n");
  // A failed launch must be reported with the same message when owner_exit_signal is set, which
  // the next test lists as the forked way of starting.
  const auto missing = proc::run({(dir / "missing").string()}, {.owner_exit_signal = SIGKILL});
  EXPECT_TRUE(missing.launch_failed);
  EXPECT_EQ(missing.error, "[Errno 2] No such file or directory: '" + (dir / "missing").string() + "'");
}

// A child gets its standard streams and the descriptors it is told to keep, nothing else: not one
// this process opened without close-on-exec, as a library may, whichever way the child starts.
TEST(Process, AChildGetsOnlyTheDescriptorsItIsGiven) {
  // New descriptors take the lowest free number, so opening in this order places the kept one
  // between those that must be closed. Closing just the numbers above it, or just those below,
  // would fail the test.
  int below[2];
  ASSERT_EQ(::pipe(below), 0);  // without O_CLOEXEC
  // Opened with close-on-exec, yet expected open in the child, so naming it in keep_fds has to
  // override that flag.
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int above = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(kept, 0);
  ASSERT_GE(above, 0);
  std::string probe = "for fd in";
  for (const int fd : {below[0], below[1], kept, above}) probe += " " + std::to_string(fd);
  // The shell looks at its own descriptors under /proc and prints one word for each number, in the
  // order of the list.
  probe += "; do if [ -e /proc/$$/fd/$fd ]; then echo open; else echo closed; fi; done";
  const struct {
    const char* how;
    proc::RunOptions options;
  } cases[] = {
      {"spawned", {.keep_fds = {kept}}},
      {"forked", {.owner_exit_signal = SIGKILL, .keep_fds = {kept}}},
      {"spawned, keeping none", {}},
  };
  for (const auto& c : cases) {
    const auto r = proc::run({"sh", "-c", probe}, c.options);
    EXPECT_EQ(r.status, 0) << c.how << ": " << r.err;
    // The third word belongs to the kept descriptor. With an empty keep_fds even that one must be
    // closed.
    EXPECT_EQ(r.out, c.options.keep_fds.empty() ? "closed\nclosed\nclosed\nclosed\n" : "closed\nclosed\nopen\nclosed\n")
        << c.how;
  }
  for (const int fd : {below[0], below[1], kept, above}) ::close(fd);
}

}  // namespace
