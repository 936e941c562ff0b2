/*
 * Grants numbered byte reservations within a total limit and a per-holder share, and takes them
 * back when their leases end. When the total is short, make_way_for shows the holders to
 * choose_who_makes_way through Pieces, then turns the ranks it returns into reservations and marks
 * them. Their callbacks are collected under the mutex and run by reserve after unlocking. Marked
 * bytes leave their holder's count at once but stay in used_ until release, so the newcomer is
 * admitted before they are really gone.
 */
#include "tovik/http_server/byte_budget.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "tovik/http_server/make_way.h"

namespace tovik::http_server {

ByteBudget::ByteBudget(std::size_t limit, std::size_t share) : limit_(limit), share_(std::min(share, limit)) {}

std::shared_ptr<ByteBudget::Lease> ByteBudget::reserve(const std::string& holder, std::size_t bytes, Outcome& outcome) {
  std::vector<std::function<void()>> refusals;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    const auto held = holders_.find(holder);
    const std::size_t holder_bytes = held == holders_.end() ? 0 : held->second.bytes;
    // Written as subtraction so that a huge `bytes` cannot overflow the sum. It also ensures bytes
    // <= share_ <= limit_, which the unsigned limit_ - bytes below relies on.
    if (bytes > share_ || holder_bytes > share_ - bytes) {
      outcome = Outcome::OverShare;
      return nullptr;
    }
    if (used_ - making_way_ > limit_ - bytes && !make_way_for(holder, bytes, refusals)) {
      outcome = Outcome::OverTotal;
      return nullptr;
    }
    number = next_number_++;
    Holder& mine = holders_[holder];
    mine.bytes += bytes;
    mine.reservations.emplace(number, Reservation{.bytes = bytes});
    used_ += bytes;
  }
  // Outside the lock: a refusal may end its request, and with it the lease, at once.
  for (const auto& refuse : refusals) {
    if (refuse) refuse();
  }
  outcome = Outcome::Reserved;
  // The lease's constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Lease>(new Lease(*this, holder, number));
}

// The bodies that may make way: those whose requests can still be refused, newest first.
class ByteBudget::Pieces final : public Holdings {
 public:
  using Holders = std::unordered_map<std::string, ByteBudget::Holder>;
  explicit Pieces(const Holders& holders) : holders_(holders) {}
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    // The size visited includes reservations that have no callback, so a holder can weigh much and
    // still have no piece to give.
    for (const auto& [name, holder] : holders_) visit(name, holder.bytes);
  }
  std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const override {
    // at() throws for an unknown holder, so names must come from each() while the map is
    // unchanged.
    const auto reservation = nth_piece(holders_.at(holder), nth);
    if (!reservation) return std::nullopt;
    return (*reservation)->second.bytes;
  }
  static std::optional<std::map<std::uint64_t, ByteBudget::Reservation>::const_iterator> nth_piece(
      const ByteBudget::Holder& holder, std::size_t nth) {
    for (auto r = holder.reservations.rbegin(); r != holder.reservations.rend(); ++r) {
      if (!r->second.make_way || r->second.making_way) continue;
      // Rank 0 is the newest that may go: with reservations 3, 5, 8 and 9, where 8 is already
      // making way, rank 1 is 5. A reverse iterator's base() points one past its element, so
      // std::prev gives the forward iterator to the same one.
      if (nth-- == 0) return std::prev(r.base());
    }
    return std::nullopt;
  }

 private:
  // Refers to the live map, so a Pieces is valid only while the budget's mutex is held.
  const Holders& holders_;
};

bool ByteBudget::make_way_for(const std::string& holder, std::size_t bytes,
                              std::vector<std::function<void()>>& refusals) {
  const auto held = holders_.find(holder);
  const std::size_t after = (held == holders_.end() ? 0 : held->second.bytes) + bytes;
  // Cannot wrap, as reserve comes here only when the bytes do not fit: 80 counted, 30 wanted and a
  // limit of 100 give 10.
  const std::size_t excess = used_ - making_way_ + bytes - limit_;
  const auto chosen = choose_who_makes_way(Pieces(holders_), holder, after, excess);
  if (!chosen) return false;
  // The pieces were chosen by their rank among those that may go: resolved before any is marked.
  std::vector<std::pair<Holder*, std::uint64_t>> marked;
  // If ranks 0 and 1 of one holder were chosen and rank 0 were marked first, nth_piece would skip
  // it and rank 1 would land on the third newest.
  for (const MakingWay& one : *chosen) {
    Holder& of = holders_.at(one.holder);
    marked.emplace_back(&of, (*Pieces::nth_piece(of, one.nth))->first);
  }
  for (const auto& [of, number] : marked) {
    Reservation& reservation = of->reservations.at(number);
    reservation.making_way = true;
    of->bytes -= reservation.bytes;
    making_way_ += reservation.bytes;
    refusals.push_back(reservation.make_way);
  }
  return true;
}

void ByteBudget::set_make_way(const std::string& holder, std::uint64_t number, std::function<void()> refuse) {
  std::lock_guard lock(mutex_);
  const auto held = holders_.find(holder);
  if (held == holders_.end()) return;
  const auto reservation = held->second.reservations.find(number);
  if (reservation != held->second.reservations.end()) reservation->second.make_way = std::move(refuse);
}

void ByteBudget::release(const std::string& holder, std::uint64_t number) {
  // Destroyed after the lock guard, being declared before it, so that whatever the callback
  // captured is torn down with the mutex free.
  std::function<void()> refuse;  // let go after the lock
  std::lock_guard lock(mutex_);
  const auto held = holders_.find(holder);
  if (held == holders_.end()) return;
  const auto reservation = held->second.reservations.find(number);
  if (reservation == held->second.reservations.end()) return;
  used_ -= reservation->second.bytes;
  // The holder's count was already reduced when this reservation was marked; only making_way_
  // still carries its bytes.
  if (reservation->second.making_way) {
    making_way_ -= reservation->second.bytes;
  } else {
    held->second.bytes -= reservation->second.bytes;
  }
  refuse = std::move(reservation->second.make_way);
  held->second.reservations.erase(reservation);
  // Pointers to holders are kept only within one locked call, so erasing an emptied one here
  // leaves none dangling.
  if (held->second.reservations.empty()) holders_.erase(held);
}

}  // namespace tovik::http_server
