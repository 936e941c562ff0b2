#pragma once
// The lock that admits one local scheduler per persist directory, and the
// environment readers the scheduler shares. The file ".sched.lock" holds its
// owner's process id; its modification time is the owner's heartbeat. A claim
// inspects and writes the file while holding an exclusive flock on the persist
// directory, so of two claims at the same instant only one succeeds; a lock
// whose owner process is gone is stale at once.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tovik::scheduler {

inline constexpr int DEFAULT_LOCK_TTL = 600;

// A scheduler setting that is set but is not a whole number.
class SettingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {

// The variable `name` as a decimal integer (optional sign, blanks around);
// `fallback` when it is unset or blank. Throws SettingError, naming the
// variable, for anything else: a mistyped setting must not pass for the default.
long long _env_int(const std::string& name, long long fallback);

}  // namespace detail

// Whether TOVIK_SCHED_ENABLED is "1", "true", "yes" or "on" (trimmed, any case).
bool is_enabled();

namespace detail {

// <persist_dir>/.sched.lock
std::filesystem::path _lock_path(const std::filesystem::path& persist_dir);

}  // namespace detail

// Claims the lock for this process: true when the file was absent, stale (aged
// TOVIK_SCHED_LOCK_TTL seconds or more, or naming a process that no longer
// exists), unreadable, or fresh but naming this process; the file then holds
// this process's id and is deleted at normal exit. False when a fresh lock
// names a live process or anything else, or the write fails. Throws
// std::filesystem::filesystem_error when the persist directory cannot be
// created or locked, or the file's existence cannot be tested, and
// SettingError for a malformed TOVIK_SCHED_LOCK_TTL.
bool acquire_lock(const std::filesystem::path& persist_dir);

// Renews the lock file's time stamp when it exists, whoever wrote it; never
// creates it, never throws.
void refresh_lock(const std::filesystem::path& persist_dir);

// Deletes every lock file this process claimed that still names it (what the
// exit action does), for an exit that skips the exit actions. A lock another
// process has taken over since stays.
void release_claimed_locks();

}  // namespace tovik::scheduler
