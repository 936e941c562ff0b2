#include "tovik/mcp/ordered_calls.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovik::mcp {

OrderedCalls::Place::~Place() {
  if (filled_) return;
  CallLane::Ready ready;
  lane_->give_back(number_, ready);
  calls_.launch(ready);
}

OrderedCalls::OrderedCalls(std::size_t workers, std::size_t max_waiting, std::size_t max_waiting_per_holder)
    : max_waiting_(std::max<std::size_t>(1, max_waiting)),
      max_waiting_per_holder_(max_waiting_per_holder == 0 ? max_waiting_ : max_waiting_per_holder),
      pool_(workers, 2 * max_waiting_) {}

OrderedCalls::~OrderedCalls() { wait_idle(); }

std::unique_ptr<OrderedCalls::Place> OrderedCalls::take_place(std::shared_ptr<CallLane> lane, std::string holder) {
  const auto number = lane->take_place();
  if (!number) return nullptr;
  return std::unique_ptr<Place>(new Place(*this, std::move(lane), *number, std::move(holder)));
}

std::size_t OrderedCalls::waiting_of(const std::string& holder) const {
  const auto held = waiting_by_holder_.find(holder);
  return held == waiting_by_holder_.end() ? 0 : held->second.size();
}

OrderedCalls::Outcome OrderedCalls::room_for(const std::string& holder) const {
  // A full room makes way only for a holder with at least two fewer than another, so never for one
  // at its share.
  if (waiting_.size() >= max_waiting_) return Outcome::Full;
  if (waiting_of(holder) >= max_waiting_per_holder_) return Outcome::OverShare;
  return Outcome::Accepted;
}

std::optional<OrderedCalls::Turning> OrderedCalls::make_room_for(const std::string& holder) {
  // A call turned away while handed out keeps its job queued: their number is bounded, so that the
  // workers' queue never fills.
  if (turned_away_queued_ >= max_waiting_) return std::nullopt;
  const std::size_t own = waiting_of(holder);
  // Those who have at least two more waiting, most first: moving one call from them to the newcomer
  // leaves them no fewer than it, so calls never go back and forth between two callers.
  std::vector<std::pair<std::size_t, const std::set<std::uint64_t>*>> fuller;
  for (const auto& [other, numbers] : waiting_by_holder_) {
    if (other != holder && numbers.size() >= own + 2) fuller.emplace_back(numbers.size(), &numbers);
  }
  std::sort(fuller.begin(), fuller.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& candidate : fuller) {
    const std::set<std::uint64_t>* numbers = candidate.second;
    // Its newest call that has been put in its lane (one being put there cannot be turned away yet).
    for (auto number = numbers->rbegin(); number != numbers->rend(); ++number) {
      const auto call = waiting_.find(*number);
      auto lane = call->second.lane.lock();
      if (!lane) continue;
      Turning turning{std::move(lane), call->second.place};
      const auto held = waiting_by_holder_.find(call->second.holder);
      held->second.erase(*number);
      if (held->second.empty()) waiting_by_holder_.erase(held);
      waiting_.erase(call);
      ++turned_away_queued_;  // until its job has run, or turn_away() finds it begun
      return turning;
    }
  }
  return std::nullopt;
}

OrderedCalls::Outcome OrderedCalls::reserve_room(const std::string& holder, bool wait, std::uint64_t& accepted,
                                                 std::optional<Turning>& turning) {
  std::unique_lock lock(mutex_);
  if (wait) {
    room_.wait(lock, [&] { return room_for(holder) == Outcome::Accepted; });
  } else if (const Outcome outcome = room_for(holder); outcome == Outcome::Full) {
    turning = make_room_for(holder);
    // A holder at its share is told so, full room or not.
    const bool at_share = max_waiting_per_holder_ < max_waiting_ && waiting_of(holder) >= max_waiting_per_holder_;
    if (!turning) return at_share ? Outcome::OverShare : outcome;
  } else if (outcome != Outcome::Accepted) {
    return outcome;
  }
  accepted = next_accepted_++;
  waiting_.emplace(accepted, Waiting{.holder = holder});
  waiting_by_holder_[holder].insert(accepted);
  ++unfinished_;
  return Outcome::Accepted;
}

void OrderedCalls::turn_away(Turning turning) {
  CallLane::Ready ready;
  switch (turning.lane->turn_away(turning.place, ready)) {
    case CallLane::TurnedAway::Now:
      // Here, not on a worker: its caller learns at once, however long the calls running take.
      for (CallLane::Task& job : ready) job();
      return;
    case CallLane::TurnedAway::Later: return;
    case CallLane::TurnedAway::Begun: {
      std::lock_guard lock(mutex_);
      --turned_away_queued_;
      return;
    }
  }
}

void OrderedCalls::release_room(std::uint64_t accepted) {
  left_waiting(accepted);
  finished();
}

void OrderedCalls::left_waiting(std::uint64_t accepted) {
  {
    std::lock_guard lock(mutex_);
    const auto call = waiting_.find(accepted);
    if (call == waiting_.end()) return;  // turned away: its room went to another call then
    const auto held = waiting_by_holder_.find(call->second.holder);
    held->second.erase(accepted);
    if (held->second.empty()) waiting_by_holder_.erase(held);
    waiting_.erase(call);
  }
  // Waiters wait for room of their own holder: any of them may be the one it is for.
  room_.notify_all();
}

void OrderedCalls::finished() {
  std::lock_guard lock(mutex_);
  if (--unfinished_ == 0) idle_.notify_all();
}

OrderedCalls::Outcome OrderedCalls::try_submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests,
                                               Run run, Dropped dropped, TurnedAway turned_away) {
  std::uint64_t accepted = 0;
  std::optional<Turning> turning;
  const Outcome outcome = reserve_room(place->holder_, false, accepted, turning);
  if (turning) turn_away(std::move(*turning));
  if (outcome != Outcome::Accepted) {
    // Its place, not yet given back, still holds up the calls behind it.
    if (turned_away) turned_away(place->number(), outcome);
    return outcome;
  }
  return enter(*place, accepted, effect, std::move(requests), std::move(run), std::move(dropped),
               std::move(turned_away));
}

OrderedCalls::Outcome OrderedCalls::submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests, Run run,
                                           Dropped dropped) {
  std::uint64_t accepted = 0;
  std::optional<Turning> none;
  reserve_room(place->holder_, true, accepted, none);
  return enter(*place, accepted, effect, std::move(requests), std::move(run), std::move(dropped), {});
}

OrderedCalls::Outcome OrderedCalls::submit(const std::shared_ptr<CallLane>& lane, CallEffect effect,
                                           RequestIds requests, Run run, Dropped dropped) {
  const std::string holder;
  // The call is placed before it waits for room: a scope change before it that fails meanwhile
  // holds it back as it holds back the calls that found room.
  auto place = take_place(lane, holder);
  if (!place) return Outcome::Ended;
  return submit(std::move(place), effect, std::move(requests), std::move(run), std::move(dropped));
}

void OrderedCalls::cancel(CallLane& lane, const std::string& request, std::optional<std::uint64_t> at) {
  CallLane::Ready ready;
  lane.cancel(request, ready, at);
  launch(ready);
}

OrderedCalls::Outcome OrderedCalls::enter(Place& place, std::uint64_t accepted, CallEffect effect, RequestIds requests,
                                          Run run, Dropped dropped, TurnedAway turned_away) {
  // Whatever a call does, it reports itself finished, or the calls behind it would wait forever.
  // A call may wait for a worker after its turn came: a cancellation then still keeps it from running.
  auto start = [this, lane = place.lane_, accepted, run = std::move(run), dropped,
                turned_away = std::move(turned_away)](std::uint64_t number) mutable {
    left_waiting(accepted);
    try {
      Begin begun = lane->begin(number);
      if (begun.turned_away) {
        {
          std::lock_guard lock(mutex_);
          --turned_away_queued_;
        }
        // Before it reports finished, while the calls behind it still wait for it. Given up on, it
        // has held back what was sent for its scope already.
        if (turned_away && !begun.cancelled) {
          turned_away(number, Outcome::OverShare);
        }
        if (dropped) dropped(begun.cancelled ? DropReason::Cancelled : DropReason::TurnedAway);
      } else if (!begun.cancelled) {
        run(Turn{.cancelled = std::move(begun.cancelled_requests),
                 .held_back = std::move(begun.held_back),
                 .hold_back_later = [&lane, number](const std::string& why) { lane->hold_back_after(number, why); },
                 .cancelled_at = std::move(begun.cancelled_at),
                 .hold_back_until = [&lane, number](const std::string& why, std::uint64_t until) {
                   lane->hold_back(number + 1, until, why);
                 }});
      } else if (dropped) {
        dropped(DropReason::Cancelled);
      }
    } catch (...) {
    }
    run = nullptr;
    dropped = nullptr;
    turned_away = nullptr;
    CallLane::Ready next;
    lane->finish(number, next);
    launch(next);
    finished();
  };
  auto drop = [this, accepted, dropped = std::move(dropped)](DropReason reason) mutable {
    left_waiting(accepted);
    try {
      if (dropped) dropped(reason);
    } catch (...) {
    }
    dropped = nullptr;
    finished();
  };
  CallLane::Ready ready;
  if (!place.lane_->fill(place.number_, effect, std::move(requests), std::move(start), std::move(drop), ready)) {
    release_room(accepted);
    return Outcome::Ended;
  }
  place.filled_ = true;
  {
    // In its lane now, it may make room for another holder's call.
    std::lock_guard lock(mutex_);
    if (const auto call = waiting_.find(accepted); call != waiting_.end()) {
      call->second.lane = place.lane_;
      call->second.place = place.number_;
    }
  }
  launch(ready);
  return Outcome::Accepted;
}

void OrderedCalls::launch(CallLane::Ready& ready) {
  for (auto& call : ready) pool_.submit(std::move(call));
  ready.clear();
}

void OrderedCalls::wait_idle() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return unfinished_ == 0; });
  }
  pool_.wait_idle();
}

}  // namespace tovik::mcp
