/*
 * Grants byte reservations against a total limit and a per-holder share, keeping each under a
 * number by which it is later released. Reserving checks the share first, then the total; when the
 * total is short, reservations of larger holders are marked to make way and their callbacks run
 * once the mutex is free. A marked reservation stops counting in its holder's bytes at once, but
 * stays in used_ until released, so used_ may pass the limit for a while. What stays within the
 * limit is used_ - making_way_, which equals the sum of the holders' bytes.
 */
#include "tovik/http_server/body_budget.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tovik::http_server {

BodyBudget::BodyBudget(std::size_t limit, std::size_t share) : limit_(limit), share_(std::min(share, limit)) {}

std::shared_ptr<BodyBudget::Lease> BodyBudget::reserve(const std::string& holder, std::size_t bytes, Outcome& outcome) {
  std::vector<std::function<void()>> refusals;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    const auto held = holders_.find(holder);
    const std::size_t holder_bytes = held == holders_.end() ? 0 : held->second.bytes;
    // Subtracting from share_ instead of adding to holder_bytes cannot overflow: with a share of
    // 16 and 10 held, 7 more is refused since 10 > 9. As share_ is at most limit_, passing this
    // test also keeps limit_ - bytes below from wrapping.
    if (bytes > share_ || holder_bytes > share_ - bytes) {
      outcome = Outcome::OverShare;
      return nullptr;
    }
    if (used_ - making_way_ > limit_ - bytes && !make_way_for(holder, bytes, refusals)) {
      outcome = Outcome::OverTotal;
      return nullptr;
    }
    number = next_number_++;
    // The entry is created only after every check has passed, so a refused caller leaves no empty
    // holder behind.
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
  return std::shared_ptr<Lease>(new Lease(*this, holder, number));
}

bool BodyBudget::make_way_for(const std::string& holder, std::size_t bytes,
                              std::vector<std::function<void()>>& refusals) {
  const auto held = holders_.find(holder);
  const std::size_t after = (held == holders_.end() ? 0 : held->second.bytes) + bytes;
  // Above zero, since reserve calls this only when the bytes do not fit. With a limit of 100, 90
  // used, 10 of them making way and 30 wanted, 80 + 30 - 100 leaves 10 to free.
  const std::size_t excess = used_ - making_way_ + bytes - limit_;
  // Chosen first, told only once enough can make way. Each comes from the holder that, without what
  // is chosen of it, holds the most, and more than `holder` would: no one makes way for a holder
  // that would end up holding as much as it, so bodies never go back and forth between holders.
  std::vector<std::pair<Holder*, std::uint64_t>> chosen;
  // Bytes chosen so far from each holder; the holders' own counts stay untouched until the whole
  // choice succeeds.
  std::unordered_map<const Holder*, std::size_t> giving;
  const auto newest_left = [&chosen](Holder& of) -> std::optional<std::uint64_t> {
    for (auto r = of.reservations.rbegin(); r != of.reservations.rend(); ++r) {
      // Numbers only grow, so walking the map backwards meets the newest first. A reservation
      // without a callback cannot be told to go, and one already making way has been discounted
      // before.
      if (!r->second.make_way || r->second.making_way) continue;
      if (std::find(chosen.begin(), chosen.end(), std::pair{&of, r->first}) == chosen.end()) return r->first;
    }
    return std::nullopt;
  };
  for (std::size_t freed = 0; freed < excess;) {
    Holder* most = nullptr;
    std::uint64_t victim = 0;
    std::size_t most_keeps = after;
    for (auto& [name, of] : holders_) {
      const std::size_t keeps = of.bytes - giving[&of];
      // With `after` at 30 and others holding 50 and 40, the 50 gives first; if that frees 20 it
      // keeps 30, no longer more than `after`, and the 40 is next.
      if (name == holder || keeps <= most_keeps) continue;
      if (const auto newest = newest_left(of)) {
        most = &of;
        victim = *newest;
        most_keeps = keeps;
      }
    }
    if (most == nullptr) return false;
    const std::size_t freeing = most->reservations.at(victim).bytes;
    giving[most] += freeing;
    freed += freeing;
    chosen.emplace_back(most, victim);
  }
  for (const auto& [of, number] : chosen) {
    Reservation& reservation = of->reservations.at(number);
    reservation.making_way = true;
    // The bytes move from the holder to making_way_ while used_ stays as it is; release must later
    // undo exactly this split.
    of->bytes -= reservation.bytes;
    making_way_ += reservation.bytes;
    refusals.push_back(reservation.make_way);
  }
  return true;
}

void BodyBudget::set_make_way(const std::string& holder, std::uint64_t number, std::function<void()> refuse) {
  std::lock_guard lock(mutex_);
  const auto held = holders_.find(holder);
  if (held == holders_.end()) return;
  const auto reservation = held->second.reservations.find(number);
  if (reservation != held->second.reservations.end()) reservation->second.make_way = std::move(refuse);
}

void BodyBudget::release(const std::string& holder, std::uint64_t number) {
  // Declared before the lock guard, so destroyed after it: destroying the callback may run
  // destructors that need this mutex, which cannot be locked twice by one thread.
  std::function<void()> refuse;  // let go after the lock
  std::lock_guard lock(mutex_);
  const auto held = holders_.find(holder);
  if (held == holders_.end()) return;
  const auto reservation = held->second.reservations.find(number);
  if (reservation == held->second.reservations.end()) return;
  used_ -= reservation->second.bytes;
  // A reservation told to make way already left its holder's bytes, so subtracting it there again
  // would wrap the count.
  if (reservation->second.making_way) {
    making_way_ -= reservation->second.bytes;
  } else {
    held->second.bytes -= reservation->second.bytes;
  }
  refuse = std::move(reservation->second.make_way);
  held->second.reservations.erase(reservation);
  if (held->second.reservations.empty()) holders_.erase(held);
}

}  // namespace tovik::http_server
