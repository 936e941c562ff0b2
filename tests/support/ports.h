#pragma once
// Loopback ports for tests.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string>

namespace tovik::testing {

// A port on 127.0.0.1 where nothing listens, nor will while the process runs (it holds the port
// bound). Throws std::runtime_error with the system's reason when no port can be bound.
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

// A port on 127.0.0.1 that hands each connection to `answer` on a thread of its own, with a flag
// that turns true as the port stops (its connections are shut down then too). It serves from
// construction to destruction; throws std::runtime_error when it cannot listen.
class AnsweringPort {
 public:
  using Answer = std::function<void(int client, const std::atomic<bool>& stopping)>;
  explicit AnsweringPort(Answer answer);
  ~AnsweringPort();
  AnsweringPort(const AnsweringPort&) = delete;
  AnsweringPort& operator=(const AnsweringPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  void serve();

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 whose every request is answered 200 with a head announcing a terabyte (or,
// without `announces_length`, announcing no length), then bytes as fast as the client takes them
// (at most 4 GiB a connection): a service that floods.
class FloodingPort {
 public:
  explicit FloodingPort(bool announces_length = true);

  int port() const { return port_.port(); }
  std::string url(const std::string& path = "/") const { return port_.url(path); }
  // The most bytes any one connection took so far: what a client read of one answer, give or take
  // the sockets' buffers.
  std::uint64_t most_taken_by_one() const { return most_taken_by_one_; }

 private:
  std::atomic<std::uint64_t> most_taken_by_one_{0};
  AnsweringPort port_;  // last: its connections use the member above
};

// A port on 127.0.0.1 that reads each request's head and sends its answer's head one byte a
// second, on every connection: a service that all but stalls before its answers begin. With
// `writes_answered`, a PUT is answered 201 at once (a container or table created).
class SlowHeadsPort {
 public:
  explicit SlowHeadsPort(bool writes_answered = false);

  int port() const { return port_.port(); }
  std::string url(const std::string& path = "/") const { return port_.url(path); }
  // Requests whose head came whole so far.
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  AnsweringPort port_;  // last: its connections use the member above
};

}  // namespace tovik::testing
