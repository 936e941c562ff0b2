#pragma once
// Work over a range split between the cores this process may use.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tovik/util/process.h"

namespace tovik::util::parallel {

// Calls `work(begin, end)` on consecutive slices of [0, n), one slice per usable core (at most
// `max_threads`), and returns when all are done. Small ranges stay on the calling thread. The
// first exception a slice throws is passed on once every slice has ended.
template <class Work>
void for_each_slice(std::size_t n, Work work, unsigned max_threads = 8, std::size_t min_slice = 4096) {
  const std::size_t by_size = std::max<std::size_t>(1, n / std::max<std::size_t>(min_slice, 1));
  const auto threads = static_cast<unsigned>(std::min<std::size_t>({process::usable_cores(), max_threads, by_size}));
  if (threads <= 1) {
    work(std::size_t{0}, n);
    return;
  }
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto slice = [&](unsigned t) {
    try {
      work(n * t / threads, n * (t + 1) / threads);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(slice, t);
    slice(0);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tovik::util::parallel
