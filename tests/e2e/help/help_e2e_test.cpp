// `--help` is how a new user meets each command: it prints usage on standard
// output, exits 0 and writes nothing, for every command of this build, each
// of their sub-commands, and the scripts the README names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Each check starts a real child process through the fixture's run(), and expect_usage() judges
// its status and both output streams. The sub-commands to try are not listed here: sub_commands()
// reads them out of the parent command's own usage text. The child processes of one test share its
// temporary folder, so written() is called last and covers every run before it.
const stdfs::path kApps = tovik::testing::apps_dir();
const stdfs::path kSource = tovik::testing::source_dir();

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs `argv` in an empty working folder with an empty home and Tovik home.
class HelpTest : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& argv) {
    tovik::util::process::RunOptions options;
    options.cwd = work_;
    options.timeout = std::chrono::minutes(2);
    // Without this the child would also get the variables of the test process, and a setting there
    // could change what it prints or where it writes.
    options.inherit_env = false;
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"HOME", home_.string()},
                   {"TOVIK_HOME", (home_ / ".tovik").string()}};
    const auto r = tovik::util::process::run(argv, options);
    return {r.status, r.out, r.err};
  }

  // What the runs wrote, anywhere in the folder.
  std::vector<std::string> written() const {
    // The work and home folders are the fixture's own and are left out; anything below them
    // counts, so a created .tovik under home is reported.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir_.path())) {
      if (entry.path() != work_ && entry.path() != home_) names.push_back(entry.path().string());
    }
    return names;
  }

  void expect_usage(const std::vector<std::string>& argv, const std::string& usage) {
    const Outcome r = run(argv);
    // Names the failing call without its folders, for example "tovik-admin reindex --help ".
    std::string label;
    for (const auto& part : argv) label += stdfs::path(part).filename().string() + " ";
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_THAT(r.out, HasSubstr("usage: " + usage)) << label;
    EXPECT_EQ(r.err, "") << label;
  }

  tovik::testing::TempDir dir_;
  // The comma expression creates the folder, then yields its path. Members are initialised in
  // declaration order, so dir_ must stay above both folders.
  stdfs::path work_ = (stdfs::create_directories(dir_ / "work"), dir_ / "work");
  stdfs::path home_ = (stdfs::create_directories(dir_ / "home"), dir_ / "home");
};

// The sub-commands a usage line lists as "{a,b,c}" on their own (an option's
// choices follow the option: "--axis {specs,bugs}").
std::vector<std::string> sub_commands(const std::string& usage) {
  std::vector<std::string> names;
  auto open = usage.find('{');
  while (open != std::string::npos) {
    // The character before the brace is taken to be a space, so the search starts at open - 2 and
    // finds the space before the preceding word. In "[-h] [--axis {specs,bugs}] {run,stop}" the
    // first brace gives the token "[--axis", an option's choices, and the search goes on; the
    // second gives "{specs,bugs}]", so "{run,stop}" is the list.
    const auto before = usage.rfind(' ', open - 2);
    const std::string token = usage.substr(before + 1, open - before - 2);
    // A closed "[-h]" before the brace is a complete flag that takes no choices, so the brace
    // after it is the sub-command list.
    const bool option_choices = token.starts_with("-") || (token.starts_with("[-") && !token.ends_with("]"));
    if (!option_choices) break;
    open = usage.find('{', open + 1);
  }
  const auto close = usage.find('}', open);
  // Usage with no such list gives an empty result, so a command without sub-commands adds no runs.
  if (open == std::string::npos || close == std::string::npos) return names;
  std::string list = usage.substr(open + 1, close - open - 1);
  // For "run,stop" the first comma is at 3, which gives "run" and start 4; no comma follows, so
  // the rest, "stop", is added and the loop ends.
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

TEST_F(HelpTest, EveryCommandAndSubCommandPrintsUsageAndWritesNothing) {
  const std::vector<std::string> commands = {"tovik-ingest", "tovik-admin",     "tovik-server", "tovik-convert",
                                             "tovik-authz",  "tovik-scheduler", "tovik-audit",  "tovik-eval"};
  for (const auto& command : commands) {
    const std::string program = (kApps / command).string();
    for (const char* flag : {"--help", "-h"}) expect_usage({program, flag}, command);
    const Outcome top = run({program, "--help"});
    for (const auto& sub : sub_commands(top.out)) expect_usage({program, sub, "--help"}, command + " " + sub);
  }
  // If the parser found no names, the loop above would pass without trying a sub-command; one
  // known name guards against that.
  EXPECT_THAT(sub_commands(run({(kApps / "tovik-admin").string(), "--help"}).out), ::testing::Contains("reindex"));
  EXPECT_THAT(written(), IsEmpty());
}

TEST_F(HelpTest, TheReadmesScriptsPrintUsageInsteadOfRunning) {
  for (const std::string script : {"scripts/demo", "scripts/test", "scripts/setup", "scripts/npm/relock",
                                   "bench/ci_time", ".ci/run"}) {
    const Outcome r = run({(kSource / script).string(), "--help"});
    EXPECT_EQ(r.status, 0) << script << r.err;
    EXPECT_THAT(r.out, HasSubstr("usage: ")) << script;
    EXPECT_EQ(r.err, "") << script;
    // A mistyped flag must be rejected too, which a script that ignores its arguments would not
    // do.
    const Outcome typo = run({(kSource / script).string(), "--hepl"});
    EXPECT_EQ(typo.status, 2) << script;
    EXPECT_THAT(typo.err, HasSubstr("unknown argument: --hepl")) << script;
  }
  // Every benchmark this build has answers --help instead of running.
  const stdfs::path benches = kApps.parent_path() / "bench";
  // The benchmark folder is optional: without it this part is passed over and the test can still
  // succeed.
  if (stdfs::is_directory(benches)) {
    for (const auto& entry : stdfs::directory_iterator(benches)) {
      const std::string bench = entry.path().filename().string();
      if (bench.starts_with("bench_") && entry.is_regular_file()) expect_usage({entry.path().string(), "--help"}, bench);
    }
  }
  EXPECT_THAT(written(), IsEmpty());
}

}  // namespace
