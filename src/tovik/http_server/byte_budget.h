#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovik::http_server {

// Bytes held at once, in all and per caller (request bodies being read, replies waiting to be
// written), so that no caller can hold what every other caller needs; nor can a few callers
// together: when the bytes in all would go over, what holds them makes way by the one rule
// (make_way.h), the newest of a holder first (a body's request is refused while the body is still
// on its way, a reply's connection closes). A reservation is given back when the last copy of its
// lease goes. Thread-safe.
class ByteBudget {
 public:
  class Lease {
   public:
    ~Lease() { budget_.release(holder_, number_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // How what holds the lease gives it up, should it make way (set once, by whoever holds it). A
    // lease without it never makes way.
    void on_make_way(std::function<void()> refuse) { budget_.set_make_way(holder_, number_, std::move(refuse)); }

   private:
    friend class ByteBudget;
    Lease(ByteBudget& budget, std::string holder, std::uint64_t number)
        : budget_(budget), holder_(std::move(holder)), number_(number) {}
    ByteBudget& budget_;
    const std::string holder_;
    const std::uint64_t number_;
  };

  enum class Outcome { Reserved, OverTotal, OverShare };

  // `share`: what one holder may reserve at once (at most `limit`).
  ByteBudget(std::size_t limit, std::size_t share);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Sets `bytes` aside for `holder`; null when that would go over the holder's share (OverShare),
  // or over the limit in all and no holder holding more than `holder` then would can make way
  // (OverTotal). Leases must not outlive the budget.
  std::shared_ptr<Lease> reserve(const std::string& holder, std::size_t bytes, Outcome& outcome);

 private:
  class Pieces;  // what may make way, as the rule sees it
  struct Reservation {
    std::size_t bytes = 0;
    std::function<void()> make_way{};
    bool making_way = false;  // told to; its bytes still held until its lease goes
  };
  struct Holder {
    std::size_t bytes = 0;  // of its reservations not making way
    std::map<std::uint64_t, Reservation> reservations;
  };
  void release(const std::string& holder, std::uint64_t number);
  void set_make_way(const std::string& holder, std::uint64_t number, std::function<void()> refuse);
  // With the lock held: tells the newest bodies of the holders holding the most to make way until
  // `bytes` of `holder` fit, adding what refuses them to `refusals`; false, and nothing told, when
  // they cannot.
  bool make_way_for(const std::string& holder, std::size_t bytes, std::vector<std::function<void()>>& refusals);

  const std::size_t limit_;
  const std::size_t share_;
  std::mutex mutex_;
  std::size_t used_ = 0;        // of every reservation
  std::size_t making_way_ = 0;  // of those told to make way
  std::uint64_t next_number_ = 0;
  std::unordered_map<std::string, Holder> holders_;  // holders with a reservation only
};

}  // namespace tovik::http_server
