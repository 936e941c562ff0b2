/*
 * Turns SIGINT and SIGTERM into something one thread can read from a descriptor. Watcher opens a
 * signalfd for the blocked signals and an eventfd to wake its thread, which runs the callback on
 * the first signal. Router puts a replaceable action on top: under its mutex the signal goes to
 * the routed action, or ends the process when none is set.
 */
#include "tovik/util/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tovik::util::stop_signals {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Blocks until the stop signals or the wake-up descriptor can be read; the
// number of the signal taken, or 0 once woken.
int next_signal(int signals_fd, int wake_fd) {
  pollfd ready[2] = {{signals_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // The wake-up is looked at before the signal, so a watcher being destroyed starts no callback.
    // Nothing reads the eventfd, so once written it also makes a later call return 0 at once.
    if (ready[1].revents != 0) return 0;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals_fd, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

sigset_t stop_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

sigset_t block() {
  const sigset_t signals = stop_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void unblock() {
  const sigset_t signals = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void end_process_by(int signal_number) {
  // Both steps come before raise: a signal still blocked in this thread would only stay pending.
  std::signal(signal_number, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::raise(signal_number);
}

Watcher::Watcher(std::function<void(int signal_number)> on_signal, SecondSignal second) {
  // Blocked before the thread starts, so that the thread inherits the mask and a signal arriving
  // meanwhile waits for the descriptor.
  const sigset_t signals = block();
  signals_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals_fd_ < 0) fail("signalfd");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(signals_fd_);
    fail("eventfd");
  }
  // If the thread cannot start, the destructor will not run, so the descriptors are closed here.
  try {
    thread_ = std::thread([this, on_signal = std::move(on_signal), second] {
      const int first = next_signal(signals_fd_, wake_fd_);
      if (first == 0) return;
      on_signal(first);
      if (second == SecondSignal::Ignored) return;
      if (const int again = next_signal(signals_fd_, wake_fd_); again != 0) end_process_by(again);
    });
  } catch (...) {
    ::close(signals_fd_);
    ::close(wake_fd_);
    throw;
  }
}

Watcher::~Watcher() {
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined before closing, as the thread may still be polling both descriptors.
  thread_.join();
  ::close(signals_fd_);
  ::close(wake_fd_);
}

Router::Router() : watcher_([this](int signal_number) { take(signal_number); }) {}

Router::Route Router::route_to(std::function<void(int)> action) {
  const std::lock_guard lock(mutex_);
  if (action_) throw std::logic_error("stop signals are routed already");
  action_ = std::move(action);
  return Route(*this);
}

Router::Route::~Route() {
  if (!routes_) return;
  const std::lock_guard lock(router_.mutex_);
  router_.action_ = nullptr;
}

// Runs on the watcher's thread. The action must not destroy its own route or call route_to: both
// would wait for the mutex held here.
void Router::take(int signal_number) {
  const std::lock_guard lock(mutex_);
  if (action_) {
    action_(signal_number);
  } else {
    end_process_by(signal_number);
  }
}

}  // namespace tovik::util::stop_signals
