#pragma once
// Work started on threads of its own for an owner that does not wait for it,
// until the owner goes: then it waits for every one still running, so no
// thread outlives what its work refers to.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tovik::util {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  // Waits for the work still running.
  ~BackgroundThreads();

  // Runs `work` on a new thread and returns at once. What it throws is
  // dropped: background work reports its own failures. The threads of work
  // that has ended are joined here, so they do not pile up.
  void start(std::function<void()> work);

  // How many started pieces of work have not ended yet.
  std::size_t running() const;

 private:
  struct Started {
    std::thread thread;
    std::shared_ptr<bool> ended;  // set under mutex_ as the work's last step
  };
  mutable std::mutex mutex_;
  std::list<Started> started_;
};

}  // namespace tovik::util
