#pragma once
// Work fanned out over threads that all end before the call returns. A
// failure on any thread comes back to the caller as the first exception,
// once every thread has ended.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tovik/util/process.h"

namespace tovik::util::parallel {

// A cap for work inside a request of the server, which leaves half the usable
// cores to the requests that run beside it.
inline unsigned half_the_cores() { return std::max(1u, process::usable_cores() / 2); }

// Calls `work(t)` for each t in [0, threads), t = 0 on the calling thread and
// each other on a thread of its own, and returns when all have ended.
template <class Work>
void on_threads(unsigned threads, Work work) {
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run = [&](unsigned t) {
    try {
      work(t);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    if (threads > 1) helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run, t);
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// Calls `work(i)` for each i in [0, n) on at most `max_threads` threads (the
// calling thread among them), which take the indices in turn. Once a call has
// thrown no further index starts.
template <class Work>
void for_each_index(std::size_t n, unsigned max_threads, Work work) {
  const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(n, 1, std::max(1u, max_threads)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  on_threads(threads, [&](unsigned) {
    for (std::size_t i = next++; i < n && !failed; i = next++) {
      try {
        work(i);
      } catch (...) {
        failed = true;
        throw;
      }
    }
  });
}

// Calls `work(begin, end)` on consecutive slices of [0, n), one slice per usable core (at most
// `max_threads`), and returns when all are done. Small ranges stay on the calling thread.
template <class Work>
void for_each_slice(std::size_t n, Work work, unsigned max_threads = 8, std::size_t min_slice = 4096) {
  const std::size_t by_size = std::max<std::size_t>(1, n / std::max<std::size_t>(min_slice, 1));
  const auto threads = static_cast<unsigned>(std::min<std::size_t>({process::usable_cores(), max_threads, by_size}));
  if (threads <= 1) {
    work(std::size_t{0}, n);
    return;
  }
  on_threads(threads, [&](unsigned t) { work(n * t / threads, n * (t + 1) / threads); });
}

}  // namespace tovik::util::parallel
