#pragma once
// A blob leased to one writer for as long as an object lives: taken when it is
// made (waiting a bounded time while another writer holds the lease), renewed
// on a timer by a thread of its own through long work, and released when the
// object goes, whatever ended that work. A holder that dies without releasing
// it keeps the blob for one lease duration at most.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tovik/azure/blob_container.h"

namespace tovik::azure {

struct LeaseTiming {
  // How long a lease outlives its last renewal (15 to 60 seconds).
  std::chrono::seconds duration{30};
  // How long a writer waits for another writer's lease to end before it gives up.
  std::chrono::seconds patience{120};
};

class HeldLease {
 public:
  // Leases `name`, a blob that exists. While another writer holds its lease,
  // calls `waiting` once and tries again every second. Throws BlobLeaseRefused
  // when the other writer still holds it after `timing.patience`, AzureError
  // for any other failure.
  HeldLease(BlobContainer container, std::string name, const LeaseTiming& timing,
            const std::function<void()>& waiting = {});
  // Stops renewing and releases the lease; a release that fails is let be
  // (the lease then ends with its duration).
  ~HeldLease();
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

  const std::string& id() const { return id_; }
  // False once a renewal was refused: the lease ended, and another writer may hold it.
  bool held() const { return !lost_; }

 private:
  void renew_until_stopped();

  BlobContainer container_;
  std::string name_;
  std::string id_;
  std::chrono::seconds renew_every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> lost_{false};
  std::thread renewer_;
};

}  // namespace tovik::azure
