/*
 * Drives the scheduler through single ticks and its endless loop without real waiting or real
 * syncs. The harness supplies clock, sleep and sync as callbacks: the clock moves by one second
 * per reading, the sleep notes its length, and the sync returns scripted outcomes. Bindings are
 * written to a real store in a temporary folder, which the scheduler reads and stamps. Settings
 * come from environment variables and are read when the scheduler is made, so they must be set
 * before make() is called. The loop tests end by requesting a stop from inside a pause.
 */
#include "tovik/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/layout/store_files.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace sched = tovik::scheduler;
namespace src = tovik::sources;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;
using tovik::util::log::LogCapture;

namespace {

// A store with bindings, a scripted sync, a clock that advances one second per
// reading and a sleep that records its pauses instead of waiting.
struct Harness {
  TempDir dir;
  fs::path store = dir / "data";
  std::deque<src::SyncOutcome> results;  // what the sync returns, in order; -99 throws
  std::vector<std::string> synced;
  std::vector<double> pauses;
  // Raised before it is returned, so the first reading is 1'000'001 and the second 1'000'002.
  double clock = 1'000'000.0;
  // Runs inside the sleep, after the pause has been recorded, so pauses.size() already counts the
  // current one. This is where a test can step in while the scheduler is in the middle of its
  // work.
  std::function<void()> on_pause{};

  void bind(const std::string& project, const std::string& kind, const std::string& location,
            std::optional<double> last_run = std::nullopt, bool enabled = true, long long interval = 3600) {
    src::SourceBinding b;
    b.project = project;
    b.kind = kind;
    b.location = location;
    b.last_run = last_run;
    b.enabled = enabled;
    b.interval = interval;
    src::put_binding(store, b);
  }

  // The callbacks keep a pointer to this harness, so it has to outlive the scheduler and stay
  // where it is.
  sched::Scheduler make(const std::string& location = "cloud") {
    return sched::Scheduler(sched::SchedulerOptions{
        .persist_dir = store,
        .env_name = "dev",
        .location = location,
        .clock = [this] { return clock += 1.0; },
        .sleep =
            [this](double seconds) {
              pauses.push_back(seconds);
              if (on_pause) on_pause();
            },
        .sync =
            [this](const src::SourceBinding& binding) {
              synced.push_back(binding.key());
              // An empty script means success. The outcome is taken off the queue before the
              // throw, so a retry after a crash gets the next one.
              const src::SyncOutcome outcome = results.empty() ? 0 : results.front();
              if (!results.empty()) results.pop_front();
              if (outcome.code == -99) throw std::runtime_error("connector exploded");
              return outcome;
            },
    });
  }

  std::optional<double> last_run(const std::string& project, const std::string& kind) const {
    // The binding must exist, as the result is used without a check. An empty value means that it
    // has never been stamped.
    return src::get_binding(store, project, kind)->last_run;
  }
};

TEST(SchedulerSettings, FloorsAndDefaults) {
  struct Case {
    std::optional<std::string> poll, retries;
    long long expected_poll, expected_retries;
  };
  // Too small values are raised to a floor, not refused: a poll of 1 becomes 5 and 0 retries
  // become 1 attempt. Blank text counts as unset and gives 30 and 3.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 30, 3}, Case{"1", "0", 5, 1}, Case{" ", "", 30, 3},
                        Case{"7", "5", 7, 5}}) {
    const ScopedVar poll("TOVIK_SCHED_POLL_INTERVAL", c.poll);
    const ScopedVar retries("TOVIK_SCHED_MAX_RETRIES", c.retries);
    Harness h;
    const sched::Scheduler s = h.make();
    EXPECT_EQ(s.poll_interval(), c.expected_poll);
    EXPECT_EQ(s.max_retries(), c.expected_retries);
    EXPECT_EQ(s.startup_delay(), 120);
    EXPECT_EQ(s.job_timeout(), 600);
    EXPECT_EQ(s.backoff_base(), 10);
  }
}

TEST(SchedulerSettings, AMistypedSettingIsRefusedNotTakenForTheDefault) {
  for (const char* name : {"TOVIK_SCHED_STARTUP_DELAY", "TOVIK_SCHED_MAX_RETRIES", "TOVIK_SCHED_BACKOFF_BASE",
                           "TOVIK_SCHED_JOB_TIMEOUT", "TOVIK_SCHED_POLL_INTERVAL"}) {
    const ScopedVar var(name, "abc");
    Harness h;
    // The error comes from making the scheduler, before a tick could run with a wrong value.
    try {
      h.make();
      ADD_FAILURE() << name;
    } catch (const sched::SettingError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("Invalid ") + name + " 'abc'"), std::string::npos)
          << error.what();
    }
  }
}

TEST(SchedulerRetry, AttemptsBackOffsAndTheStampOfAFailure) {
  const std::string failed_all = "[acme::code] all 3 attempts failed; deferring to next interval";
  const std::string crashed = "[acme::code] sync crashed\nconnector exploded";
  const struct {
    const char* name;
    std::optional<std::string> retries, base;
    // A 0 left at the end of a script is a trap: a retry that should not happen would succeed on
    // it, and the failure stamp expected below would be missing.
    std::deque<src::SyncOutcome> results;  // -99 throws
    std::vector<double> pauses;
    std::vector<std::string> logs;
    // Also tells whether the case ends in failure. The scripted sync stamps nothing, so a success
    // leaves this empty.
    std::optional<double> stamped;  // a success is stamped by the sync itself
  } cases[] = {
      {"third attempt succeeds", std::nullopt, std::nullopt, {1, 1, 0}, {10, 30},
       {"[acme::code] attempt 1/3 failed (rc=1); retry in 10s", "[acme::code] attempt 2/3 failed (rc=1); retry in 30s"},
       std::nullopt},
      // Stamped with the second clock reading, after the failure: it waits one interval.
      {"all attempts fail", std::nullopt, std::nullopt, {3, 3, 3}, {10, 30},
       {"[acme::code] attempt 1/3 failed (rc=3); retry in 10s", "[acme::code] attempt 2/3 failed (rc=3); retry in 30s",
        failed_all},
       1'000'002.0},
      {"each pause three times the last", "4", "2", {1, 1, 1, 1}, {2, 6, 18},
       {"[acme::code] attempt 1/4 failed (rc=1); retry in 2s", "[acme::code] attempt 2/4 failed (rc=1); retry in 6s",
        "[acme::code] attempt 3/4 failed (rc=1); retry in 18s",
        "[acme::code] all 4 attempts failed; deferring to next interval"},
       1'000'002.0},
      {"no retries, a crash", "0", std::nullopt, {-99}, {},
       {crashed, "[acme::code] all 1 attempts failed; deferring to next interval"}, 1'000'002.0},
      {"a crash counts as -1", std::nullopt, std::nullopt, {-99, 0}, {10},
       {crashed, "[acme::code] attempt 1/3 failed (rc=-1); retry in 10s"}, std::nullopt},
      // Only a person's --yes changes what the ingest does: no retry, no pause, one interval's wait.
      {"waits for a person's confirmation", std::nullopt, std::nullopt, {src::SyncOutcome(1, true), 0}, {},
       {"[acme::code] attempt 1/3 waits for a person's --yes (rc=1); not retried, deferring to next interval"},
       1'000'002.0},
      {"waits for a person after a failure", std::nullopt, std::nullopt, {3, src::SyncOutcome(1, true), 0}, {10},
       {"[acme::code] attempt 1/3 failed (rc=3); retry in 10s",
        "[acme::code] attempt 2/3 waits for a person's --yes (rc=1); not retried, deferring to next interval"},
       1'000'002.0},
      // A binding refused as it stands (a folder holding other projects' bound folders) stays refused.
      {"refused as the binding stands", std::nullopt, std::nullopt,
       {src::SyncOutcome::binding_refused("binding acme::code refused: nested"), 0}, {},
       {"[acme::code] attempt 1/3 refused (rc=2): the binding or its folder must change first; not retried, "
        "deferring to next interval"},
       1'000'002.0},
  };
  // The pause starts at the base and triples: base 10 gives 10 and 30, base 2 gives 2, 6 and 18.
  // No pause follows the last attempt, so four attempts have three. The retries setting is the
  // total number of attempts, with at least one, so "0" yields "all 1 attempts failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVar retries("TOVIK_SCHED_MAX_RETRIES", c.retries);
    const ScopedVar base("TOVIK_SCHED_BACKOFF_BASE", c.base);
    Harness h;
    h.bind("acme", "code", "cloud");
    h.results = c.results;
    // The whole list of messages is compared below, so any further line from making the scheduler
    // or from the tick would fail the case.
    LogCapture logs;
    sched::Scheduler s = h.make();
    // The tick names the bindings it ran, whether or not they succeeded.
    EXPECT_THAT(s.tick(), ElementsAre("acme::code"));
    EXPECT_EQ(h.pauses, c.pauses);
    EXPECT_EQ(logs.messages(), c.logs);
    EXPECT_EQ(h.last_run("acme", "code"), c.stamped);
    // A binding whose every attempt failed is reported, so that a run once can say so.
    EXPECT_EQ(s.failed_in_last_tick(), c.stamped ? std::vector<std::string>{"acme::code"} : std::vector<std::string>{});
    if (c.stamped) {
      // The stamp is 1'000'002 and the interval 3600 seconds, while the clock has moved on by just
      // a few. Successful cases are left out because their binding has no stamp and would be due
      // again.
      EXPECT_THAT(s.tick(), IsEmpty());  // not due again within its interval
    }
  }
}

TEST(SchedulerTick, RunsOnlyDueBindingsOfItsLocationInFileOrder) {
  Harness h;
  // Bound first but expected last: the order of a tick is that of the bindings file, here by key,
  // not the order in which they were added.
  h.bind("zeta", "code", "cloud");
  h.bind("acme", "devops", "cloud");
  h.bind("acme", "code", "local");                          // other location
  h.bind("beta", "code", "cloud", std::nullopt, false);     // disabled
  // At the first clock reading this run is 61 seconds old, far short of the interval of 3600.
  h.bind("gamma", "code", "cloud", 1'000'000.0 - 60);       // ran a minute ago
  h.bind("omega", "code", "cloud", std::nullopt, true, 0);  // on demand only
  sched::Scheduler cloud = h.make("cloud");
  EXPECT_THAT(cloud.tick(), ElementsAre("acme::devops", "zeta::code"));
  EXPECT_THAT(h.synced, ElementsAre("acme::devops", "zeta::code"));
  // Both schedulers share the harness, so synced is checked before this one runs. The two cloud
  // bindings still have no stamp, and it is the location alone that keeps them out.
  sched::Scheduler local = h.make("local");
  EXPECT_THAT(local.run_once(), ElementsAre("acme::code"));
}

TEST(SchedulerTick, NoBindingsFileOrAnUnreadableOneGivesAnEmptyTick) {
  Harness h;
  sched::Scheduler s = h.make();
  // At this point not even the store's folder exists.
  EXPECT_THAT(s.tick(), IsEmpty());
  fs::create_directories(h.store);
  tovik::util::fs::atomic_write(h.store / "sources.json", "{not json");
  EXPECT_THAT(s.tick(), IsEmpty());
}

TEST(SchedulerLoop, ATickThatRaisesIsLoggedSkipsTheRenewalAndTheLoopGoesOn) {
  const ScopedVar delay("TOVIK_SCHED_STARTUP_DELAY", "0");
  Harness h;
  h.bind("acme", "code", "cloud");
  // Every attempt fails and each back-off corrupts sources.json, so stamping the failure raises.
  h.results = {1, 1, 1};
  sched::Scheduler* running = nullptr;
  int pauses_seen = 0;
  h.on_pause = [&] {
    ++pauses_seen;
    // The file is broken in the second pause, the first back-off. The tick has its binding in hand
    // by then and goes on through attempts two and three; the error comes when the failed result
    // is to be written back.
    if (pauses_seen >= 2) tovik::util::fs::atomic_write(h.store / "sources.json", "{broken");
    if (pauses_seen == 4) running->request_stop();  // delay, two back-offs, then one poll
  };
  fs::create_directories(h.store);
  const fs::path lock = tovik::layout::scheduler_lock_file(h.store);
  tovik::util::fs::atomic_write(lock, "1");
  // An old time stamp makes a renewal visible, as renewing sets the file's time to now.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(lock, old_time);
  LogCapture logs;
  sched::Scheduler s = h.make();
  running = &s;
  s.run_forever();
  // The startup delay of 0, back-offs of 10 and 30 within the tick, then one poll of 30. The last
  // shows that the loop went on after the error.
  EXPECT_THAT(h.pauses, ElementsAre(0, 10, 30, 30));
  const auto messages = logs.messages();
  EXPECT_EQ(messages.front(), "scheduler starting: location=cloud startup_delay=0s poll=30s");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("scheduler tick raised\n", 0) == 0; }),
            1);
  EXPECT_EQ(fs::last_write_time(lock), old_time);  // the raising cycle renewed nothing
}

TEST(SchedulerLoop, RenewsTheLockAfterACleanTickAndStopsOnRequest) {
  const ScopedVar delay("TOVIK_SCHED_STARTUP_DELAY", "-5");
  Harness h;
  fs::create_directories(h.store);
  const fs::path lock = tovik::layout::scheduler_lock_file(h.store);
  tovik::util::fs::atomic_write(lock, "1");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(lock, old_time);
  sched::Scheduler* running = nullptr;
  h.on_pause = [&] {
    // The first pause is the startup delay and the second the poll after one tick, so the loop
    // makes exactly one cycle. With no bindings that tick is empty, which still counts as clean
    // and renews the lock.
    if (h.pauses.size() == 2) running->request_stop();
  };
  sched::Scheduler s = h.make();
  running = &s;
  s.run_forever();
  EXPECT_THAT(h.pauses, ElementsAre(0, 30));  // a negative delay waits not at all
  EXPECT_GT(fs::last_write_time(lock), old_time);
}

}  // namespace
