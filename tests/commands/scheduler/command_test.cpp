// tovik-scheduler as a process: its exit status says whether the syncs it ran succeeded, a
// mistyped setting stops it, a lock left by a process that is gone does not keep it out, and a
// stop signal ends it cleanly.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/stopped_run.h"
#include "support/temp_dir.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace tovik::scheduler {
namespace {

namespace fs = std::filesystem;
namespace process = util::process;

struct SchedulerCommandTest : ::testing::Test {
  testing::TempDir dir;
  fs::path store = dir / "data";

  // A DevOps binding that is due now; its exporter does not exist, so every sync of it fails.
  void bind_failing(const std::string& location) {
    sources::SourceBinding binding;
    binding.project = "acme";
    binding.kind = "devops";
    binding.location = location;
    sources::put_binding(store, binding);
  }

  process::RunResult run(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    args.insert(args.begin(), (testing::binary_dir() / "apps" / "tovik-scheduler").string());
    return process::run(args, options(std::move(extra)));
  }

  process::RunOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    process::RunOptions chosen;
    chosen.cwd = dir.path();
    chosen.timeout = std::chrono::minutes(2);
    chosen.env = {{"TOVIK_HOME", (dir / "home").string()},
                  {"TOVIK_PERSIST_DIR", store.string()},
                  {"TOVIK_EXPORT_DEVOPS_PATH", (dir / "no-exporter").string()},
                  {"TOVIK_SCHED_MAX_RETRIES", "1"},
                  {"TOVIK_SCHED_POLL_INTERVAL", std::nullopt},
                  {"TOVIK_SCHED_LOCK_TTL", std::nullopt}};
    for (auto& pair : extra) chosen.env.push_back(std::move(pair));
    return chosen;
  }
};

TEST_F(SchedulerCommandTest, OnceExitsNonZeroWhenABindingFailedEveryAttempt) {
  const auto idle = run({"--once"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_NE(idle.err.find("INFO tovik.scheduler: no binding was due (location=cloud); nothing to do."),
            std::string::npos)
      << "a run that had nothing to do says so: " << idle.err;

  bind_failing("cloud");
  const auto failed = run({"--once"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("ERROR tovik.scheduler: 1 binding(s) failed every attempt: acme::devops"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("no binding was due"), std::string::npos) << failed.err;
  // The failed binding waits out its interval: the next run has nothing to do.
  EXPECT_EQ(run({"--once"}).status, 0);
}

TEST_F(SchedulerCommandTest, AMistypedSettingStopsItWithStatusTwo) {
  for (const char* name : {"TOVIK_SCHED_POLL_INTERVAL", "TOVIK_SCHED_LOCK_TTL"}) {
    const auto result = run({"--location", "local", "--once"}, {{name, "abc"}});
    EXPECT_EQ(result.status, 2) << name;
    EXPECT_NE(result.err.find(std::string("tovik-scheduler: error: Invalid ") + name + " 'abc': must be a whole number"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(SchedulerCommandTest, ALockLeftByAProcessThatIsGoneDoesNotKeepItOut) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(store);
  util::fs::atomic_write(detail::_lock_path(store), std::to_string(gone));
  bind_failing("local");
  const auto result = run({"--location", "local", "--once"});
  EXPECT_EQ(result.err.find("another scheduler holds the lock"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1) << result.err;  // it ran the binding, which failed
  EXPECT_FALSE(fs::exists(detail::_lock_path(store))) << "released at exit";

  // A live holder still keeps it out.
  util::fs::atomic_write(detail::_lock_path(store), std::to_string(::getpid()));
  const auto kept_out = run({"--location", "local", "--once"});
  EXPECT_EQ(kept_out.status, 0);
  EXPECT_NE(kept_out.err.find("another scheduler holds the lock; exiting."), std::string::npos) << kept_out.err;
}

// Told to stop while it waits for its first tick, it ends by itself: status 0, and its lock gone.
TEST_F(SchedulerCommandTest, SigtermEndsItCleanly) {
  const auto stopped = testing::run_and_stop_at(
      {(testing::binary_dir() / "apps" / "tovik-scheduler").string(), "--location", "local"}, options(),
      "scheduler starting: location=local", dir.path());
  EXPECT_TRUE(stopped.signalled) << stopped.result.err;
  EXPECT_EQ(stopped.result.status, 0) << stopped.result.err;
  EXPECT_FALSE(fs::exists(detail::_lock_path(store))) << "released at exit";
}

}  // namespace
}  // namespace tovik::scheduler
