#pragma once
// Admits work by the memory it may take: each piece names its weight (what it
// can use at most) and waits until the weights in flight leave room for it. A
// piece heavier than the whole capacity runs alone rather than never.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovik::preingest {

class MemoryGate {
 public:
  explicit MemoryGate(std::uint64_t capacity) : capacity_(capacity) {}

  void acquire(std::uint64_t weight);
  void release(std::uint64_t weight);

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
};

// Holds a weight of a gate for its lifetime.
class MemoryTicket {
 public:
  MemoryTicket(MemoryGate& gate, std::uint64_t weight) : gate_(gate), weight_(weight) { gate_.acquire(weight_); }
  ~MemoryTicket() { gate_.release(weight_); }
  MemoryTicket(const MemoryTicket&) = delete;
  MemoryTicket& operator=(const MemoryTicket&) = delete;

 private:
  MemoryGate& gate_;
  std::uint64_t weight_;
};

// Three quarters of the memory this machine has available now (MemAvailable),
// and no more than three quarters of this process's own data limit, when it has one.
std::uint64_t conversion_memory_capacity();

}  // namespace tovik::preingest
