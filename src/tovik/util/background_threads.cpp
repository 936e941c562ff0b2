#include "tovik/util/background_threads.h"

#include <algorithm>

namespace tovik::util {

BackgroundThreads::~BackgroundThreads() {
  std::list<Started> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(started_);
  }
  for (Started& each : all) each.thread.join();
}

void BackgroundThreads::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Work that has ended leaves only its thread's return: joined at once.
  std::erase_if(started_, [](Started& each) {
    if (!*each.ended) return false;
    each.thread.join();
    return true;
  });
  auto ended = std::make_shared<bool>(false);
  std::thread thread([this, ended, work = std::move(work)] {
    try {
      work();
    } catch (...) {  // the work reports its own failures
    }
    std::lock_guard done(mutex_);
    *ended = true;
  });
  started_.push_back({std::move(thread), std::move(ended)});
}

std::size_t BackgroundThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(started_.begin(), started_.end(), [](const Started& s) { return !*s.ended; }));
}

}  // namespace tovik::util
