#include "support/loopback_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/time_bounds.h"

namespace tovik::testing {

namespace {

// How long a server may take to begin serving on a loaded machine before the test gives up.
constexpr std::chrono::minutes kStartBound{1};

}  // namespace

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, const std::string& host)
    : server_(std::move(server)) {
  errno = 0;
  port_ = server_->bind_to_any_port(host);
  if (port_ <= 0) {
    // The library gives no reason of its own; the failing call's is still in errno.
    const std::string reason = errno != 0 ? std::strerror(errno) : "no reason given";
    throw std::runtime_error("cannot bind a port on " + host + ": " + reason);
  }
}

void LoopbackServer::start() {
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  // The library tells neither when it serves nor why it stopped, so its state is polled, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + scaled(kStartBound);
  while (!server_->is_running()) {
    if (ended_) {
      thread_.join();
      throw std::runtime_error("the loopback server on port " + std::to_string(port_) + " stopped before it served");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the loopback server on port " + std::to_string(port_) +
                               " had not begun serving after " + std::to_string(scaled(kStartBound).count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  if (!thread_.joinable()) return;
  // stop() does nothing until the server runs, so a start that was given up on is stopped once it does.
  while (!ended_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tovik::testing
