#pragma once
// The advisory lock that admits one local scheduler per persist directory, and
// the environment readers the scheduler shares. The file ".sched.lock" holds
// its owner's process id; its modification time is the owner's heartbeat. The
// claim is an inspection then a write, not an exclusive create: two claims at
// the same instant may both succeed. It only saves duplicate work; a binding's
// last-run stamp is what keeps it from running twice in one interval.

#include <filesystem>
#include <string>

namespace tovik::scheduler {

inline constexpr const char* LOCK_FILE = ".sched.lock";
inline constexpr int DEFAULT_LOCK_TTL = 600;

namespace detail {

// The variable `name` as a decimal integer (optional sign, blanks around),
// else `fallback`: unset, blank and malformed values alike, silently.
long long _env_int(const std::string& name, long long fallback);

}  // namespace detail

// Whether TOVIK_SCHED_ENABLED is "1", "true", "yes" or "on" (trimmed, any case).
bool is_enabled();

namespace detail {

// <persist_dir>/.sched.lock
std::filesystem::path _lock_path(const std::filesystem::path& persist_dir);

}  // namespace detail

// Claims the lock for this process: true when the file was absent, stale (aged
// TOVIK_SCHED_LOCK_TTL seconds or more), unreadable, or fresh but naming this
// process; the file then holds this process's id and is deleted at normal
// exit. False when a fresh lock names anything else, or the write fails.
// Throws std::filesystem::filesystem_error when the persist directory cannot
// be created or the file's existence cannot be tested.
bool acquire_lock(const std::filesystem::path& persist_dir);

// Renews the lock file's time stamp when it exists, whoever wrote it; never
// creates it, never throws.
void refresh_lock(const std::filesystem::path& persist_dir);

// Deletes every lock file this process claimed (what the exit action does), for
// an exit that skips the exit actions.
void release_claimed_locks();

}  // namespace tovik::scheduler
