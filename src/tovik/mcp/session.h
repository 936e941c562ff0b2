#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

 private:
  const std::uint64_t serial_;
  mutable std::mutex mutex_;
  std::optional<std::string> protocol_version_;
};

}  // namespace tovik::mcp
