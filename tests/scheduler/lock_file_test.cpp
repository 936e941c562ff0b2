/*
 * Checks the settings parser, the on switch and the lock file by which one scheduler process
 * claims a store. A claim writes the process id into the file, and an existing file is judged by
 * its owner, by whether that process still runs and by its age against a time to live. Most tests
 * plant a file as another process might have left it, claim, then read the file back. Claims are
 * remembered for the whole process, so tests that succeed in claiming end with a release. One test
 * forks real processes to make them compete.
 */
#include "tovik/scheduler/lock_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace sched = tovik::scheduler;
namespace fs = std::filesystem;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

// Computed once in the test process, so a forked child would still see its parent's id here; the
// fork test compares with the children's ids instead.
const std::string kOwnPid = std::to_string(::getpid());

struct EnvIntCase {
  const char* name;
  std::optional<std::string> value;
  long long expected;
  friend void PrintTo(const EnvIntCase& c, std::ostream* out) { *out << c.name; }
};

class EnvInt : public ::testing::TestWithParam<EnvIntCase> {};

TEST_P(EnvInt, ParsesOrFallsBack) {
  // The fallback 7 differs from each number that the cases parse, so a fallback cannot pass for a
  // parsed value.
  const ScopedVar var("TOVIK_SCHED_TEST_INT", GetParam().value);
  EXPECT_EQ(sched::detail::_env_int("TOVIK_SCHED_TEST_INT", 7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvInt,
                         ::testing::Values(EnvIntCase{"unset", std::nullopt, 7}, EnvIntCase{"empty", "", 7},
                                           EnvIntCase{"blanks", "   ", 7}, EnvIntCase{"padded", " 45 ", 45},
                                           EnvIntCase{"negative", "-5", -5}, EnvIntCase{"plus", "+3", 3},
                                           EnvIntCase{"zero", "0", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mistyped setting must not pass for the default: it is refused, naming the variable.
TEST(EnvIntRefusal, ValuesThatAreNoWholeNumberAreRefused) {
  // "1.5" and "30s" begin with a valid number, so a parser that stopped at the first odd character
  // would accept them as 1 and 30. Blanks around a number are allowed, but not between sign and
  // digits.
  for (const char* value : {"soon", "1.5", "30s", "abc", "- 5"}) {
    const ScopedVar var("TOVIK_SCHED_POLL_INTERVAL", value);
    try {
      sched::detail::_env_int("TOVIK_SCHED_POLL_INTERVAL", 30);
      ADD_FAILURE() << value;
    } catch (const sched::SettingError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid TOVIK_SCHED_POLL_INTERVAL '") + value +
                                               "': must be a whole number (leave it unset for the default, 30).");
    }
  }
}

TEST(SchedulerSwitch, OnlyPlainTruthyWordsEnable) {
  // Case and surrounding blanks do not matter, but the word must match: "2" is not read as a
  // nonzero number, and an unset variable means off.
  for (const auto& [value, expected] : std::initializer_list<std::pair<std::optional<std::string>, bool>>{
           {" yes ", true}, {"ON", true}, {"1", true}, {"true", true},
           {"2", false}, {"y", false}, {"enabled", false}, {std::nullopt, false}}) {
    const ScopedVar var("TOVIK_SCHED_ENABLED", value);
    EXPECT_EQ(sched::is_enabled(), expected) << value.value_or("<unset>");
  }
}

// A lock file as another process might have left it.
struct LockCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  double age_seconds;                  // negative: time stamp in the future
  std::optional<std::string> ttl;
  bool claimed;
  friend void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }
};

class LockClaim : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockClaim, ClaimsOrLeavesTheFile) {
  const LockCase& c = GetParam();
  TempDir dir;
  const fs::path store = dir / "data";
  const fs::path lock = sched::detail::_lock_path(store);
  const ScopedVar ttl("TOVIK_SCHED_LOCK_TTL", c.ttl);
  if (c.content) {
    fs::create_directories(store);
    tovik::util::fs::atomic_write(lock, *c.content);
    // The time stamp is set after the write, which would otherwise reset it to now. A negative age
    // moves it into the future.
    fs::last_write_time(lock, fs::file_time_type::clock::now() -
                                  std::chrono::duration_cast<fs::file_time_type::duration>(
                                      std::chrono::duration<double>(c.age_seconds)));
  }
  EXPECT_EQ(sched::acquire_lock(store), c.claimed);
  const std::string after = tovik::util::fs::read_file(lock);
  // The content is looked at just for refused claims, and those cases all have a file. A refusal
  // must leave the other owner's text as it was.
  EXPECT_EQ(after, c.claimed ? kOwnPid : *c.content);
  // Drops the claim before the next case, since the process-wide record would otherwise still name
  // a file in a deleted folder.
  sched::release_claimed_locks();
}

// Process 1 runs as long as the system does, so "1" stands for a living foreign owner and age
// alone decides. With no setting, 10 seconds is fresh and 600 is already stale: reaching the limit
// is enough. Empty or non-numeric content is respected while fresh. A stamp one hour ahead gives
// an age of -3600, which is below even a limit of 0, so the claim is refused.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LockClaim,
    ::testing::Values(LockCase{"absent", std::nullopt, 0, std::nullopt, true},
                      LockCase{"fresh_other", "1", 10, std::nullopt, false},
                      LockCase{"fresh_empty", "", 10, std::nullopt, false},
                      LockCase{"fresh_other_text", "someone", 10, std::nullopt, false},
                      LockCase{"aged_exactly_ttl", "1", 600, std::nullopt, true},
                      LockCase{"stale", "1", 4000, std::nullopt, true},
                      LockCase{"fresh_own_padded", " " + kOwnPid + "\n", 10, std::nullopt, true},
                      LockCase{"ttl_zero", "1", 1, "0", true},
                      LockCase{"future_time_stamp", "1", -3600, "0", false},
                      LockCase{"short_ttl", "1", 61, "60", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockFile, AFreshLockOfAProcessThatIsGoneIsTakenOverAtOnce) {
  TempDir dir;
  const fs::path lock = sched::detail::_lock_path(dir.path());
  // The file is seconds old and far from its limit, so the takeover can come just from the owner's
  // having ended.
  tovik::util::fs::atomic_write(lock, tovik::testing::ended_pid());
  EXPECT_TRUE(sched::acquire_lock(dir.path()));
  EXPECT_EQ(tovik::util::fs::read_file(lock), kOwnPid);
  sched::release_claimed_locks();
  EXPECT_FALSE(fs::exists(lock));
}

TEST(LockFile, AMalformedTtlIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const ScopedVar ttl("TOVIK_SCHED_LOCK_TTL", "ten");
  EXPECT_THROW(sched::acquire_lock(dir / "data"), sched::SettingError);
  EXPECT_FALSE(fs::exists(sched::detail::_lock_path(dir / "data")));
}

// Processes claiming at the same instant: exactly one wins, every time. Each claimant lives on
// until all have claimed, so no lock is taken over for having lost its owner.
TEST(LockFile, OfManySimultaneousClaimsExactlyOneWins) {
  constexpr int kClaimants = 6;
  // One round could miss a race by luck, so it is repeated, each time in a new folder without a
  // lock.
  for (int trial = 0; trial < 10; ++trial) {
    TempDir dir;
    // start holds the children back until the parent lets go, results carries one letter from
    // each, and finish keeps them alive until the parent has read the lock file.
    int start[2], results[2], finish[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(finish), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kClaimants; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char byte = 0;
        ::close(start[1]);
        ::close(finish[1]);
        // The read returns 0 once no process holds the write end open. That is why each child
        // first closes its own copies: with one left open, closing the parent's would wake nobody.
        if (::read(start[0], &byte, 1) != 0) ::_exit(3);  // waits until the parent lets all go at once
        bool won = false;
        try {
          won = sched::acquire_lock(dir.path());
        } catch (...) {
          ::_exit(4);
        }
        byte = won ? 'W' : 'L';
        if (::write(results[1], &byte, 1) != 1) ::_exit(5);
        while (::read(finish[0], &byte, 1) > 0) {
        }
        ::_exit(0);  // no exit action: the winner's file stays for the parent to read
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // go
    ::close(results[1]);
    ::close(finish[0]);
    // Six letters mean that each claimant has made its attempt. The owner is then read while the
    // winner still waits on finish, so the file is in its final state.
    std::string outcomes;
    char byte = 0;
    while (outcomes.size() < kClaimants && ::read(results[0], &byte, 1) == 1) outcomes.push_back(byte);
    const std::string owner = tovik::util::fs::read_file(sched::detail::_lock_path(dir.path()));
    ::close(finish[1]);
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      // The exit code names the step that failed: 3 the start signal, 4 an exception from the
      // claim, 5 the report to the parent.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(results[0]);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'W'), 1) << "trial " << trial << ": " << outcomes;
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kClaimants));
    // The winner must have written its own id, not the one its parent had before the fork.
    EXPECT_NE(std::find(children.begin(), children.end(), static_cast<pid_t>(std::stoi(owner))), children.end());
  }
}

TEST(LockFile, RefreshTouchesOnlyAnExistingFile) {
  TempDir dir;
  sched::refresh_lock(dir / "nowhere");  // no folder, no file: nothing happens
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  const fs::path lock = sched::detail::_lock_path(dir.path());
  tovik::util::fs::atomic_write(lock, "1");
  // An hour back leaves a gap that no coarse file clock can hide.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(lock, old_time);
  sched::refresh_lock(dir.path());
  EXPECT_GT(fs::last_write_time(lock), old_time);
  EXPECT_EQ(tovik::util::fs::read_file(lock), "1");  // the owner is not looked at
}

TEST(LockFile, ReleaseRemovesClaimedFilesAndToleratesMissingOnes) {
  TempDir dir;
  ASSERT_TRUE(sched::acquire_lock(dir / "a"));
  ASSERT_TRUE(sched::acquire_lock(dir / "b"));
  // Release still has both claims on record; the missing file must neither raise an error nor keep
  // the other from being removed.
  fs::remove(sched::detail::_lock_path(dir / "b"));  // deleted by hand
  sched::release_claimed_locks();
  EXPECT_FALSE(fs::exists(sched::detail::_lock_path(dir / "a")));
}

}  // namespace
