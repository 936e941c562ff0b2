#include "tovik/scheduler/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "tovik/layout/store_files.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::scheduler {
namespace fs = std::filesystem;

namespace {

// The lock files this process claimed, deleted by one exit action.
struct ClaimedLocks {
  std::mutex mutex;
  std::vector<fs::path> paths;
  bool exit_action_registered = false;
};

ClaimedLocks& claimed() {
  static auto* locks = new ClaimedLocks();  // outlives the other statics, for the exit action
  return *locks;
}

void remember_claim(const fs::path& path) {
  ClaimedLocks& locks = claimed();
  const std::lock_guard guard(locks.mutex);
  locks.paths.push_back(path);
  if (!locks.exit_action_registered) {
    std::atexit(release_claimed_locks);
    locks.exit_action_registered = true;
  }
}

std::string own_pid() { return std::to_string(::getpid()); }

// Holds an exclusive flock on a folder while it lives, so that claims of its lock file by several
// processes take turns. Nothing is created for it.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw fs::filesystem_error("cannot open", folder, std::error_code(errno, std::generic_category()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw fs::filesystem_error("cannot lock", folder, std::error_code(error, std::generic_category()));
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Seconds since the file's last modification; negative when it lies ahead.
double age_seconds(const fs::path& path) {
  const auto modified = fs::last_write_time(path);
  const auto now = fs::file_time_type::clock::now();
  return std::chrono::duration<double>(now - modified).count();
}

// Whether `owner` is the id of a process that no longer exists. Texts that are no process id
// say nothing about a process, and a process of another user still exists.
bool owner_is_gone(const std::string& owner) {
  const auto pid = util::text::parse_int(owner);
  if (!pid || *pid <= 0 || owner.front() == '+' || owner.front() == '0') return false;
  return util::process::has_ended(*pid);
}

// Replaced whole, so no reader ever sees the file empty or half written.
bool write_owner(const fs::path& path) {
  try {
    util::fs::atomic_write(path, own_pid());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

long long detail::_env_int(const std::string& name, long long fallback) {
  const auto value = util::env::get(name);
  if (!value || util::text::strip(*value).empty()) return fallback;
  if (const auto parsed = util::text::parse_int(*value)) return *parsed;
  if (util::text::is_whole_number_text(*value)) {
    throw SettingError("Invalid " + name + " " + util::text::py_repr(*value) + ": out of range (an integer " +
                       std::string(util::text::INTEGER_RANGE) + "; leave it unset for the default, " +
                       std::to_string(fallback) + ").");
  }
  throw SettingError("Invalid " + name + " " + util::text::py_repr(*value) +
                     ": must be a whole number (leave it unset for the default, " + std::to_string(fallback) + ").");
}

bool is_enabled() { return util::text::is_truthy(util::env::get("TOVIK_SCHED_ENABLED").value_or("")); }

fs::path detail::_lock_path(const fs::path& persist_dir) { return layout::scheduler_lock_file(persist_dir); }

bool acquire_lock(const fs::path& persist_dir) {
  const fs::path path = detail::_lock_path(persist_dir);
  const double ttl = static_cast<double>(detail::_env_int("TOVIK_SCHED_LOCK_TTL", DEFAULT_LOCK_TTL));
  fs::create_directories(persist_dir);
  const FolderLock turn(persist_dir);
  if (fs::exists(path)) {
    bool fresh = false;
    std::string owner;
    try {
      fresh = age_seconds(path) < ttl;
      owner = std::string(util::text::strip(util::state_file::read_bytes(path)));
    } catch (const std::exception&) {
      fresh = false;  // vanished or unreadable: stale
      owner.clear();
    }
    // A holder that was killed left its file behind: it is stale at once.
    if (fresh && owner != own_pid() && !owner_is_gone(owner)) return false;
  }
  if (!write_owner(path)) return false;
  remember_claim(path);
  return true;
}

void refresh_lock(const fs::path& persist_dir) {
  const fs::path path = detail::_lock_path(persist_dir);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return;
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
}

void release_claimed_locks() {
  ClaimedLocks& locks = claimed();
  const std::lock_guard guard(locks.mutex);
  for (const fs::path& path : locks.paths) {
    try {
      const FolderLock turn(path.parent_path());
      if (util::text::strip(util::state_file::read_bytes(path)) != own_pid()) continue;  // taken over since
      std::error_code ec;
      fs::remove(path, ec);
    } catch (const std::exception&) {
      // Gone already, or the folder with it: nothing to release.
    }
  }
  locks.paths.clear();
}

}  // namespace tovik::scheduler
