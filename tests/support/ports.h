#pragma once
// Loopback ports for tests.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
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

// A port on 127.0.0.1 whose every request is answered 200 with a head announcing a terabyte, then
// bytes as fast as the client takes them (at most 4 GiB a connection): a service that floods. It
// serves from construction to destruction; throws std::runtime_error when it cannot listen.
class FloodingPort {
 public:
  FloodingPort();
  ~FloodingPort();
  FloodingPort(const FloodingPort&) = delete;
  FloodingPort& operator=(const FloodingPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The most bytes any one connection took so far: what a client read of one answer, give or take
  // the sockets' buffers.
  std::uint64_t most_taken_by_one() const { return most_taken_by_one_; }

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> most_taken_by_one_{0};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tovik::testing
