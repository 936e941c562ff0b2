/*
 * Syncs the source bindings that are due, round after round, until a stop is requested.
 * run_forever waits out the startup delay, then alternates tick with a pause; tick passes each due
 * binding of its location to _run_with_retry, which calls options_.sync and backs off between
 * attempts. The stop flag ties these together: it is tested between bindings and between attempts,
 * is offered to the default sync as a callback, and ends a pause on the condition variable early.
 * Failures gather in failed_, which holds those of the latest tick only.
 */
#include "tovik/scheduler/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "tovik/scheduler/lock_file.h"
#include "tovik/sources/sync.h"
#include "tovik/util/log.h"

namespace tovik::scheduler {
namespace {

util::log::Logger& scheduler_logger() { return util::log::get_logger("tovik.scheduler"); }

// Seconds since the epoch stay comparable across restarts, which a steady clock's readings do not.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The lower bounds keep the loop working with odd settings: 0 retries still makes one attempt, and
// a poll interval of 0 becomes 5 seconds, so the loop does not spin. The delay and the backoff
// base have no bound here because pause turns a negative wait into none. A malformed variable
// makes construction throw SettingError.
Scheduler::Scheduler(SchedulerOptions options)
    : options_(std::move(options)),
      startup_delay_(detail::_env_int("TOVIK_SCHED_STARTUP_DELAY", 120)),
      max_retries_(std::max<long long>(1, detail::_env_int("TOVIK_SCHED_MAX_RETRIES", 3))),
      backoff_base_(detail::_env_int("TOVIK_SCHED_BACKOFF_BASE", 10)),
      job_timeout_(detail::_env_int("TOVIK_SCHED_JOB_TIMEOUT", 600)),
      poll_interval_(std::max<long long>(5, detail::_env_int("TOVIK_SCHED_POLL_INTERVAL", 30))) {
  if (!options_.sync) {
    options_.sync = [this](const sources::SourceBinding& binding) {
      return sources::sync_binding_outcome(binding, options_.persist_dir, options_.env_name, options_.binding_roots,
                                           static_cast<int>(job_timeout_), std::nullopt,
                                           [this] { return stop_requested(); });
    };
  }
}

double Scheduler::now() const { return options_.clock ? options_.clock() : wall_clock(); }

void Scheduler::pause(double seconds) {
  // A pause cannot be negative: a negative setting waits not at all.
  seconds = std::max(0.0, seconds);
  if (options_.sleep) {
    options_.sleep(seconds);
    return;
  }
  std::unique_lock lock(pause_mutex_);
  // The predicate is tested before the first wait and after each wake-up, so a stop requested
  // earlier returns at once and a spurious wake-up does not shorten the pause.
  pause_wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_requested(); });
}

void Scheduler::request_stop() {
  {
    // Without this lock, the flag could be set and the notification sent after pause has tested
    // the flag but before it sleeps, and the pause would then run its full length.
    const std::lock_guard lock(pause_mutex_);
    stop_.store(true);
  }
  pause_wake_.notify_all();
}

// The wait triples with each attempt: a base of 10 gives 10, 30 and 90 seconds after attempts 1, 2
// and 3.
long long Scheduler::_backoff(long long attempt) const {
  long long wait = backoff_base_;
  for (long long i = 1; i < attempt; ++i) wait *= 3;
  return wait;
}

std::vector<std::string> Scheduler::failed_in_last_tick() const {
  std::vector<std::string> keys;
  for (const auto& failed : failed_) keys.push_back(failed.key);
  return keys;
}

std::optional<Scheduler::Failure> Scheduler::_run_with_retry(const sources::SourceBinding& binding) {
  const std::string key = binding.key();
  for (long long attempt = 1; attempt <= max_retries_; ++attempt) {
    int rc = -1;
    try {
      const sources::SyncOutcome outcome = options_.sync(binding);
      rc = outcome.code;
      // This outcome and the refused one are tested before rc, so they count as failures whatever
      // their code, and they return without using up the remaining attempts.
      if (outcome.awaits_confirmation) {
        scheduler_logger().error("[%s] attempt %d/%d waits for a person's --yes (rc=%s); not retried, deferring to next interval",
                       key, attempt, max_retries_, rc);
        return Failure::AwaitsConfirmation;
      }
      if (outcome.refused) {
        scheduler_logger().error("[%s] attempt %d/%d refused (rc=%s): the binding or its folder must change first; not retried, "
                       "deferring to next interval",
                       key, attempt, max_retries_, rc);
        return Failure::Refused;
      }
    } catch (const std::exception& error) {
      scheduler_logger().error("[%s] sync crashed\n%s", key, error.what());
      // Something after the sync may have thrown once rc was set, so it is reset and a crash
      // cannot pass for success.
      rc = -1;
    }
    if (rc == 0) return std::nullopt;
    // The value returned on a stop matters little, as tick drops a failure once a stop is
    // requested.
    if (stop_requested()) return Failure::EveryAttempt;
    if (attempt < max_retries_) {
      const long long wait = _backoff(attempt);
      scheduler_logger().warning("[%s] attempt %d/%d failed (rc=%s); retry in %ds", key, attempt, max_retries_, rc, wait);
      pause(static_cast<double>(wait));
      if (stop_requested()) return Failure::EveryAttempt;
    }
  }
  scheduler_logger().error("[%s] all %d attempts failed; deferring to next interval", key, max_retries_);
  return Failure::EveryAttempt;
}

std::vector<std::string> Scheduler::tick() {
  // Read once, so that every binding is judged due against the same moment, however long the
  // earlier ones take.
  const double started = now();
  std::vector<std::string> ran;
  failed_.clear();
  for (const sources::SourceBinding& binding : sources::load_bindings(options_.persist_dir)) {
    if (stop_requested()) break;
    if (binding.location != options_.location || !binding.is_due(started)) continue;
    ran.push_back(binding.key());
    // A run cut short by a stop is not a failure of the binding: it stays due.
    const auto failure = _run_with_retry(binding);
    if (failure && !stop_requested()) {
      failed_.push_back({binding.key(), *failure});
      // The clock is read again here, so the recorded time is the end of the last attempt and not
      // the start of the tick.
      sources::set_last_run(options_.persist_dir, binding.project, binding.kind, now());
    }
  }
  return ran;
}

void Scheduler::run_forever() {
  scheduler_logger().info("scheduler starting: location=%s startup_delay=%ss poll=%ss", options_.location, startup_delay_,
                poll_interval_);
  pause(static_cast<double>(startup_delay_));
  while (!stop_requested()) {
    // Catching inside the loop keeps one failed round, such as bindings that cannot be loaded,
    // from ending the scheduler; the next round follows after the usual pause.
    try {
      tick();
      refresh_lock(options_.persist_dir);
    } catch (const std::exception& error) {
      scheduler_logger().error("scheduler tick raised\n%s", error.what());
    }
    if (stop_requested()) break;
    pause(static_cast<double>(poll_interval_));
  }
}

}  // namespace tovik::scheduler
