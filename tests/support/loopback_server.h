#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/ports.h"

namespace tovik::testing {

// An in-process HTTP server on a free port of 127.0.0.1, for tests. Add routes through server()
// before start(); it stops when destroyed. A server that cannot start fails the test at once,
// with the reason, however busy the machine: it never waits without a bound.
class LoopbackServer {
 public:
  // Binds `server` (plain HTTP unless another is given, such as a TLS one) to a free port of
  // `host`. Throws std::runtime_error naming the host and the system's reason when it cannot.
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                          const std::string& host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Begins serving; returns once requests are being accepted. Throws std::runtime_error when
  // serving ended at once, or had not begun after a minute.
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> ended_{false};  // serving has returned
  std::thread thread_;
};

}  // namespace tovik::testing
