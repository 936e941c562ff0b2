/*
 * Gives each session a process-wide serial number and lets its protocol revision be set just once,
 * under a mutex, so concurrent readers see none or the agreed one.
 */
#include "tovik/mcp/session.h"

#include <atomic>

namespace tovik::mcp {
namespace {

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

Session::Session() : serial_(next_serial()) {}

bool Session::begin(const std::string& protocol_version) {
  std::lock_guard lock(mutex_);
  if (protocol_version_) return false;
  protocol_version_ = protocol_version;
  return true;
}

std::optional<std::string> Session::protocol_version() const {
  std::lock_guard lock(mutex_);
  return protocol_version_;
}

}  // namespace tovik::mcp
