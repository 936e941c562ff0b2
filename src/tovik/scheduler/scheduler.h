#pragma once
// The binding scheduler: syncs every due source binding of one location
// ("cloud" or "local") with retries and exponential back-off. It keeps no
// state of its own; a binding's last-run stamp in sources.json is the
// schedule. Every time reading and pause goes through the injected clock and
// sleep, so tests run it without waiting.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovik/sources/binding_store.h"
#include "tovik/sources/sync.h"

namespace tovik::scheduler {

using Clock = std::function<double()>;           // seconds since the epoch
using Sleep = std::function<void(double)>;       // blocks about that many seconds
using SyncFn = std::function<sources::SyncOutcome(const sources::SourceBinding&)>;

struct SchedulerOptions {
  std::filesystem::path persist_dir;
  std::string env_name;
  std::string location = "cloud";
  // The folders under which projects keep their bound folders (sources::binding_roots).
  std::vector<std::filesystem::path> binding_roots{};
  Clock clock{};  // empty: the wall clock
  Sleep sleep{};  // empty: a pause that request_stop() cuts short
  // empty: sources::sync_binding_outcome with this scheduler's folder,
  // environment, job time-out and stop request
  SyncFn sync{};
};

class Scheduler {
 public:
  // Reads TOVIK_SCHED_STARTUP_DELAY (120), _MAX_RETRIES (3, at least 1),
  // _BACKOFF_BASE (10), _JOB_TIMEOUT (600) and _POLL_INTERVAL (30, at least 5)
  // once, here. Throws SettingError for a value that is not a whole number.
  explicit Scheduler(SchedulerOptions options);

  const std::filesystem::path& persist_dir() const { return options_.persist_dir; }
  const std::string& env_name() const { return options_.env_name; }
  const std::string& location() const { return options_.location; }
  long long startup_delay() const { return startup_delay_; }
  long long max_retries() const { return max_retries_; }
  long long backoff_base() const { return backoff_base_; }
  long long job_timeout() const { return job_timeout_; }
  long long poll_interval() const { return poll_interval_; }

  // How a binding's sync failed.
  enum class Failure {
    EveryAttempt,        // it was tried max_retries times
    Refused,             // refused as the binding stands: tried once, not again
    AwaitsConfirmation,  // its removal waits for a person's --yes: tried once, not again
  };
  struct FailedBinding {
    std::string key;
    Failure failure = Failure::EveryAttempt;
  };

  // Runs every due binding of this location in file order; a binding whose
  // attempts all failed is stamped so it waits one interval. Returns the keys
  // run, failed ones included; failures_in_last_tick() names the failed ones.
  std::vector<std::string> tick();
  const std::vector<FailedBinding>& failures_in_last_tick() const { return failed_; }
  // The keys of failures_in_last_tick().
  std::vector<std::string> failed_in_last_tick() const;
  std::vector<std::string> run_once() { return tick(); }
  // Start-up delay, then tick, renew the lock, pause, until request_stop().
  // A tick that throws is logged and the loop goes on.
  void run_forever();

  // Ends run_forever at its next pause, cuts the default pause short and ends
  // the children of a running sync. Safe from any thread.
  void request_stop();
  bool stop_requested() const { return stop_.load(); }

 private:
  // backoff_base * 3^(attempt - 1) seconds.
  long long _backoff(long long attempt) const;
  // Up to max_retries attempts with back-off pauses; none once one returned 0, else how it failed.
  // A sync that throws counts as -1; one that waits for a person's
  // confirmation, or whose binding is refused as it stands, is not tried again.
  std::optional<Failure> _run_with_retry(const sources::SourceBinding& binding);
  double now() const;
  void pause(double seconds);

  SchedulerOptions options_;
  long long startup_delay_;
  long long max_retries_;
  long long backoff_base_;
  long long job_timeout_;
  long long poll_interval_;
  std::vector<FailedBinding> failed_;
  std::atomic<bool> stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;
};

}  // namespace tovik::scheduler
