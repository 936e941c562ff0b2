#include "tovik/mcp/ordered_calls.h"

#include <algorithm>
#include <utility>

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
      pool_(workers, max_waiting_) {}

OrderedCalls::~OrderedCalls() { wait_idle(); }

std::unique_ptr<OrderedCalls::Place> OrderedCalls::take_place(std::shared_ptr<CallLane> lane, std::string holder) {
  const auto number = lane->take_place();
  if (!number) return nullptr;
  return std::unique_ptr<Place>(new Place(*this, std::move(lane), *number, std::move(holder)));
}

OrderedCalls::Outcome OrderedCalls::room_for(const std::string& holder) const {
  if (waiting_ >= max_waiting_) return Outcome::Full;
  const auto held = waiting_by_holder_.find(holder);
  if (held != waiting_by_holder_.end() && held->second >= max_waiting_per_holder_) return Outcome::OverShare;
  return Outcome::Accepted;
}

OrderedCalls::Outcome OrderedCalls::reserve_room(const std::string& holder, bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) {
    room_.wait(lock, [&] { return room_for(holder) == Outcome::Accepted; });
  } else if (const Outcome outcome = room_for(holder); outcome != Outcome::Accepted) {
    return outcome;
  }
  ++waiting_;
  ++waiting_by_holder_[holder];
  ++unfinished_;
  return Outcome::Accepted;
}

void OrderedCalls::release_room(const std::string& holder) {
  left_waiting(holder);
  finished();
}

void OrderedCalls::left_waiting(const std::string& holder) {
  {
    std::lock_guard lock(mutex_);
    --waiting_;
    const auto held = waiting_by_holder_.find(holder);
    if (held != waiting_by_holder_.end() && --held->second == 0) waiting_by_holder_.erase(held);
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
  if (const Outcome outcome = reserve_room(place->holder_, false); outcome != Outcome::Accepted) {
    if (turned_away) turned_away(*place, outcome);
    return outcome;
  }
  return enter(*place, effect, std::move(requests), std::move(run), std::move(dropped));
}

OrderedCalls::Outcome OrderedCalls::submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests, Run run,
                                           Dropped dropped) {
  reserve_room(place->holder_, true);
  return enter(*place, effect, std::move(requests), std::move(run), std::move(dropped));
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

OrderedCalls::Outcome OrderedCalls::enter(Place& place, CallEffect effect, RequestIds requests, Run run,
                                          Dropped dropped) {
  // Whatever a call does, it reports itself finished, or the calls behind it would wait forever.
  // A call may wait for a worker after its turn came: a cancellation then still keeps it from running.
  auto start = [this, lane = place.lane_, holder = place.holder_, run = std::move(run),
                dropped](std::uint64_t number) mutable {
    left_waiting(holder);
    try {
      Begin begun = lane->begin(number);
      if (!begun.cancelled) {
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
    CallLane::Ready next;
    lane->finish(number, next);
    launch(next);
    finished();
  };
  auto drop = [this, holder = place.holder_, dropped = std::move(dropped)](DropReason reason) mutable {
    left_waiting(holder);
    try {
      if (dropped) dropped(reason);
    } catch (...) {
    }
    dropped = nullptr;
    finished();
  };
  CallLane::Ready ready;
  if (!place.lane_->fill(place.number_, effect, std::move(requests), std::move(start), std::move(drop), ready)) {
    release_room(place.holder_);
    return Outcome::Ended;
  }
  place.filled_ = true;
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
