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

OrderedCalls::OrderedCalls(std::size_t workers, std::size_t max_waiting)
    : max_waiting_(std::max<std::size_t>(1, max_waiting)), pool_(workers, max_waiting_) {}

OrderedCalls::~OrderedCalls() { wait_idle(); }

std::unique_ptr<OrderedCalls::Place> OrderedCalls::take_place(std::shared_ptr<CallLane> lane) {
  const auto number = lane->take_place();
  if (!number) return nullptr;
  return std::unique_ptr<Place>(new Place(*this, std::move(lane), *number));
}

bool OrderedCalls::reserve_room(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) {
    room_.wait(lock, [this] { return waiting_ < max_waiting_; });
  } else if (waiting_ >= max_waiting_) {
    return false;
  }
  ++waiting_;
  ++unfinished_;
  return true;
}

void OrderedCalls::release_room() {
  {
    std::lock_guard lock(mutex_);
    --waiting_;
    --unfinished_;
    if (unfinished_ == 0) idle_.notify_all();
  }
  room_.notify_one();
}

void OrderedCalls::left_waiting() {
  {
    std::lock_guard lock(mutex_);
    --waiting_;
  }
  room_.notify_one();
}

void OrderedCalls::finished() {
  std::lock_guard lock(mutex_);
  if (--unfinished_ == 0) idle_.notify_all();
}

OrderedCalls::Outcome OrderedCalls::try_submit(std::unique_ptr<Place> place, CallEffect effect, RequestIds requests,
                                               Run run, Dropped dropped) {
  if (!reserve_room(false)) return Outcome::Full;
  return enter(*place, effect, std::move(requests), std::move(run), std::move(dropped));
}

OrderedCalls::Outcome OrderedCalls::submit(const std::shared_ptr<CallLane>& lane, CallEffect effect,
                                           RequestIds requests, Run run, Dropped dropped) {
  reserve_room(true);
  const auto place = take_place(lane);
  if (!place) {
    release_room();
    return Outcome::Ended;
  }
  return enter(*place, effect, std::move(requests), std::move(run), std::move(dropped));
}

void OrderedCalls::cancel(CallLane& lane, const std::string& request) {
  CallLane::Ready ready;
  lane.cancel(request, ready);
  launch(ready);
}

OrderedCalls::Outcome OrderedCalls::enter(Place& place, CallEffect effect, RequestIds requests, Run run,
                                          Dropped dropped) {
  // Whatever a call does, it reports itself finished, or the calls behind it would wait forever.
  // A call may wait for a worker after its turn came: a cancellation then still keeps it from running.
  auto start = [this, lane = place.lane_, run = std::move(run), dropped](std::uint64_t number) mutable {
    left_waiting();
    try {
      if (const auto cancelled = lane->begin(number)) {
        run(*cancelled);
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
  auto drop = [this, dropped = std::move(dropped)](DropReason reason) mutable {
    left_waiting();
    try {
      if (dropped) dropped(reason);
    } catch (...) {
    }
    dropped = nullptr;
    finished();
  };
  CallLane::Ready ready;
  if (!place.lane_->fill(place.number_, effect, std::move(requests), std::move(start), std::move(drop), ready)) {
    release_room();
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
