#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "support/ports.h"

namespace tovik::testing {

// An in-process HTTP server on 127.0.0.1 with a free port, for tests. Add
// routes through server() before start(); it stops when destroyed.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Begins serving; returns once requests are being accepted.
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tovik::testing
