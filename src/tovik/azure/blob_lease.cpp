#include "tovik/azure/blob_lease.h"

#include <algorithm>

#include "tovik/azure/errors.h"

namespace tovik::azure {
namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);

}  // namespace

HeldLease::HeldLease(BlobContainer container, std::string name, const LeaseTiming& timing,
                     const std::function<void()>& waiting)
    : container_(std::move(container)),
      name_(std::move(name)),
      // Three renewals fit in one duration: one that fails leaves two more before the lease ends.
      renew_every_(std::max<std::chrono::seconds>(std::chrono::seconds(1), timing.duration / 3)) {
  const auto deadline = std::chrono::steady_clock::now() + timing.patience;
  for (bool told = false;;) {
    try {
      id_ = container_.acquire_lease(name_, timing.duration);
      break;
    } catch (const BlobLeaseRefused&) {
      if (std::chrono::steady_clock::now() + kRetryEvery > deadline) throw;
      if (!told && waiting) waiting();
      told = true;
      std::this_thread::sleep_for(kRetryEvery);
    }
  }
  renewer_ = std::thread([this] { renew_until_stopped(); });
}

HeldLease::~HeldLease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  renewer_.join();
  try {
    container_.release_lease(name_, id_);
  } catch (const std::exception&) {
    // It ends with its duration.
  }
}

void HeldLease::renew_until_stopped() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, renew_every_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      container_.renew_lease(name_, id_);
    } catch (const BlobLeaseRefused&) {
      lost_ = true;
    } catch (const std::exception&) {
      // Unreachable for now: the next tick tries again while the lease lasts.
    }
    lock.lock();
    if (lost_) return;
  }
}

}  // namespace tovik::azure
