#pragma once
// SIGINT and SIGTERM handled by one waiting thread instead of a handler: each
// other thread blocks them, so the signal reaches only the watcher.

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tovik::util::stop_signals {

// Blocks SIGINT and SIGTERM in the calling thread (threads it starts later
// inherit the mask) and returns the set.
sigset_t block();

// Unblocks them again in the calling thread, for a program it is about to become (exec), which
// would otherwise inherit them blocked. One pending takes its action at once.
void unblock();

// Ends the process by `signal_number` as its default action would, from any
// thread, also one that blocks it.
void end_process_by(int signal_number);

// What a stop signal after the first does: stays pending, or ends the process
// at once (see end_process_by) while the watcher lives.
enum class SecondSignal { Ignored, EndsProcess };

// A thread that waits for SIGINT or SIGTERM and calls `on_signal` with its
// number, once. The constructor blocks both signals in the calling thread
// (see block()); one that arrived since is taken too. Destroying the watcher
// ends its thread and waits for it, also while `on_signal` runs, so the
// callback may refer to objects that outlive the watcher.
class Watcher {
 public:
  explicit Watcher(std::function<void(int signal_number)> on_signal, SecondSignal second = SecondSignal::Ignored);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  int signals_fd_ = -1;  // reads the blocked stop signals
  int wake_fd_ = -1;     // written by the destructor to end the thread
  std::thread thread_;
};

// The stop signals of a command that learns only later what a stop is to stop. Made first,
// before the command starts any thread, so that every thread it starts inherits the blocked
// signals and none ends the process by the default action behind the command's back. While no
// route is set, the first stop signal ends the process as that default would (end_process_by).
class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // While it lives, the first stop signal calls the action it was made with instead; destroying
  // it waits for a call in progress. One route at a time; a moved-from route routes nothing.
  class Route {
   public:
    ~Route();
    Route(Route&& other) noexcept : router_(other.router_), routes_(std::exchange(other.routes_, false)) {}
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
    Route& operator=(Route&&) = delete;

   private:
    friend class Router;
    explicit Route(Router& router) : router_(router) {}
    Router& router_;
    bool routes_ = true;
  };

  // Throws std::logic_error while another route is set.
  [[nodiscard]] Route route_to(std::function<void(int signal_number)> action);

 private:
  void take(int signal_number);

  std::mutex mutex_;  // held while the action runs
  std::function<void(int)> action_;
  Watcher watcher_;  // last: its thread uses the members above
};

}  // namespace tovik::util::stop_signals
