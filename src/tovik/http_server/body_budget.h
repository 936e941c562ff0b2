#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovik::http_server {

// Bytes of request bodies held at once, in all and per caller, so that no caller can hold what
// every other caller needs. A reservation is given back when the last copy of its lease goes.
// Thread-safe.
class BodyBudget {
 public:
  class Lease {
   public:
    Lease(BodyBudget& budget, std::string holder, std::size_t bytes)
        : budget_(budget), holder_(std::move(holder)), bytes_(bytes) {}
    ~Lease() { budget_.release(holder_, bytes_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    BodyBudget& budget_;
    const std::string holder_;
    const std::size_t bytes_;
  };

  enum class Outcome { Reserved, OverTotal, OverShare };

  // `share`: what one holder may reserve at once (at most `limit`).
  BodyBudget(std::size_t limit, std::size_t share);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Sets `bytes` aside for `holder`; null when that would go over the limit in all or over the
  // holder's share, with `outcome` telling which. Leases must not outlive the budget.
  std::shared_ptr<Lease> reserve(const std::string& holder, std::size_t bytes, Outcome& outcome);

 private:
  void release(const std::string& holder, std::size_t bytes);

  const std::size_t limit_;
  const std::size_t share_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> used_by_;  // holders with a reservation only
};

}  // namespace tovik::http_server
