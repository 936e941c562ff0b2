#include "tovik/scheduler/lock_file.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tovik/util/env.h"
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

// Seconds since the file's last modification; negative when it lies ahead.
double age_seconds(const fs::path& path) {
  const auto modified = fs::last_write_time(path);
  const auto now = fs::file_time_type::clock::now();
  return std::chrono::duration<double>(now - modified).count();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_owner(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << own_pid();
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

long long detail::_env_int(const std::string& name, long long fallback) {
  const auto value = util::env::get(name);
  if (!value) return fallback;
  return util::text::parse_int(*value).value_or(fallback);
}

bool is_enabled() { return util::text::is_truthy(util::env::get("TOVIK_SCHED_ENABLED").value_or("")); }

fs::path detail::_lock_path(const fs::path& persist_dir) { return persist_dir / LOCK_FILE; }

bool acquire_lock(const fs::path& persist_dir) {
  const fs::path path = detail::_lock_path(persist_dir);
  fs::create_directories(persist_dir);
  if (fs::exists(path)) {
    bool fresh = false;
    std::string owner;
    try {
      fresh = age_seconds(path) < static_cast<double>(detail::_env_int("TOVIK_SCHED_LOCK_TTL", DEFAULT_LOCK_TTL));
      owner = std::string(util::text::strip(read_text(path)));
    } catch (const fs::filesystem_error&) {
      fresh = false;  // vanished or unreadable: stale
      owner.clear();
    }
    if (fresh && owner != own_pid()) return false;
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
    std::error_code ec;
    fs::remove(path, ec);
  }
  locks.paths.clear();
}

}  // namespace tovik::scheduler
