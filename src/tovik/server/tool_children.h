#pragma once
// The child processes that tool calls run (a sync's exporter and ingest, ingest_path's ingest).
// When the server is told to stop, each running child is ended with its whole process group at
// its runner's next check, no new one runs long, and the server waits for them before it exits,
// so none outlives it holding the project's credentials or writing to its store.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tovik::server {

class ToolChildren {
 public:
  // Held by a tool call for as long as it may run a child.
  class Running {
   public:
    explicit Running(ToolChildren& owner);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ToolChildren& owner_;
  };

  // Counts the calling tool as running children until the result is destroyed.
  [[nodiscard]] Running running() { return Running(*this); }
  // The cancel check a child runner asks: true once stop() was called.
  std::function<bool()> cancel_check();
  bool stopping() const;

  // Makes every cancel check answer true from now on. Safe from any thread.
  void stop();
  // Waits until no tool call holds Running, for at most `bound`; true when none does.
  bool wait_until_none(std::chrono::milliseconds bound);

 private:
  mutable std::mutex mutex_;
  std::condition_variable none_running_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tovik::server
