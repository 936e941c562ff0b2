#pragma once
// The server's background scheduler thread: started when TOVIK_SCHED_ENABLED is
// on ("local" under stdio, only with the one-local-scheduler lock; "cloud"
// under HTTP), stopped and joined when the server stops, so a running sync's
// children never outlive the server.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovik/scheduler/scheduler.h"

namespace tovik::server {

class ServerState;

class BackgroundScheduler {
 public:
  BackgroundScheduler() = default;
  BackgroundScheduler(const BackgroundScheduler&) = delete;
  BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;
  ~BackgroundScheduler() { stop(); }

  // Starts the thread for `location` on the started state's settings when the
  // scheduler is enabled; logs why it did not when another local instance
  // holds the lock, or when the store is another home's (every sync writes it).
  void start(const ServerState& state, const std::string& location);
  bool running() const { return scheduler_ != nullptr; }
  // Asks the scheduler to stop and waits for its thread. Idempotent.
  void stop();

 private:
  std::mutex stop_mutex_;  // the stdio signal thread and the main thread may both stop it
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::thread thread_;
};

}  // namespace tovik::server
