#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovik/mcp/call_lane.h"

namespace tovik::mcp {

// Protocol state of one MCP session (one stdio connection, or one HTTP session id).
// Thread-safe: calls of one session may run at the same time.
class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Unique for the life of the process and never reused, unlike an address.
  std::uint64_t serial() const { return serial_; }

  // Records the revision agreed by `initialize`; false when the session was already initialised.
  bool begin(const std::string& protocol_version);
  // The agreed revision; none before `initialize`.
  std::optional<std::string> protocol_version() const;

  // The order its tool calls run in.
  const std::shared_ptr<CallLane>& calls() const { return calls_; }
  // The session is over: its calls not yet started are dropped, and no new one is taken. `after`
  // runs once none of its calls runs any more.
  void end(std::function<void()> after = {}) { calls_->end(std::move(after)); }

 private:
  const std::uint64_t serial_;
  const std::shared_ptr<CallLane> calls_ = std::make_shared<CallLane>();
  mutable std::mutex mutex_;
  std::optional<std::string> protocol_version_;
};

}  // namespace tovik::mcp
