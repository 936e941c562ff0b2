/*
 * Callers of acquire sleep until their weight fits beside the weights already admitted, and
 * release gives a weight back and wakes them to look again. The running sum is read and changed
 * only under the mutex. The capacity offered here is worked out from the system's free memory and
 * the process's data limit.
 */
#include "tovik/preingest/memory_gate.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "tovik/util/fs.h"

namespace tovik::preingest {
namespace {

std::uint64_t available_memory() {
  std::string listed;
  try {
    listed = util::fs::read_file("/proc/meminfo");
  } catch (const util::fs::FsError&) {
  }
  std::istringstream meminfo(listed);
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib << 10;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 1ull << 30;
}

}  // namespace

void MemoryGate::acquire(std::uint64_t weight) {
  std::unique_lock lock(mutex_);
  // With capacity 10 and 7 in use, a weight of 4 waits, since 11 is over 10.
  room_.wait(lock, [&] { return used_ == 0 || used_ + weight <= capacity_; });
  used_ += weight;
}

void MemoryGate::release(std::uint64_t weight) {
  {
    std::lock_guard lock(mutex_);
    used_ -= weight;
  }
  // Waiters have different weights, so waking just one could pick a piece that still does not fit
  // while another would.
  room_.notify_all();
}

std::uint64_t conversion_memory_capacity() {
  std::uint64_t capacity = available_memory() / 4 * 3;
  rlimit data{};
  if (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY) {
    capacity = std::min<std::uint64_t>(capacity, data.rlim_cur / 4 * 3);
  }
  return capacity;
}

}  // namespace tovik::preingest
