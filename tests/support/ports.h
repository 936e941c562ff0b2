#pragma once
// Loopback ports for tests.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovik::testing {

// A port on 127.0.0.1 where nothing listens (bound once, then released). Throws
// std::runtime_error with the system's reason when no port can be bound.
int closed_loopback_port();

// The port on 127.0.0.1 that process `pid` listens on, once it does. A child
// told to listen on port 0 picks its own, so no other process can take the
// port between choosing and binding it.
std::optional<int> listening_loopback_port(pid_t pid);

// A port on 127.0.0.1 that takes connections and never answers them, nor reads what they send: a
// service that hangs. It listens from construction to destruction; throws std::runtime_error with
// the system's reason when it cannot.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tovik::testing
