#include "tovik/mcp/ordered_calls.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "tovik/http_server/make_way.h"

namespace tovik::mcp {

OrderedCalls::Place::~Place() {
  if (filled_) return;
  CallLane::Ready ready;
  lane_->give_back(number_, ready);
  calls_.launch(ready);
}

OrderedCalls::OrderedCalls(std::size_t workers, std::size_t max_waiting, std::size_t max_waiting_per_holder)
    : max_waiting_(std::max<std::size_t>(1, max_waiting)),
      max_waiting_per_holder_(std::min(max_waiting_, max_waiting_per_holder == 0 ? max_waiting_ : max_waiting_per_holder)),
      running_per_holder_(std::max<std::size_t>(1, workers / 4)),
      pool_(workers, 2 * max_waiting_) {}

OrderedCalls::~OrderedCalls() { wait_idle(); }

std::unique_ptr<OrderedCalls::Place> OrderedCalls::take_place(std::shared_ptr<CallLane> lane, std::string holder) {
  const auto number = lane->take_place();
  if (!number) return nullptr;
  return std::unique_ptr<Place>(new Place(*this, std::move(lane), *number, std::move(holder)));
}

std::size_t OrderedCalls::waiting_of(const std::string& holder) const {
  const auto held = weight_by_holder_.find(holder);
  return held == weight_by_holder_.end() ? 0 : held->second;
}

std::size_t OrderedCalls::weight_of(const RequestIds& requests) const {
  return std::clamp<std::size_t>(requests.size(), 1, max_waiting_per_holder_);
}

OrderedCalls::Outcome OrderedCalls::room_for(const std::string& holder, std::size_t weight) const {
  // A full room makes way only for a holder that would hold less than another, so never for one
  // at its share.
  if (waiting_weight_ + weight > max_waiting_) return Outcome::Full;
  if (waiting_of(holder) + weight > max_waiting_per_holder_) return Outcome::OverShare;
  return Outcome::Accepted;
}

void OrderedCalls::forget_waiting(std::map<std::uint64_t, Waiting>::iterator call) {
  const std::string& holder = call->second.holder;
  const auto held = waiting_by_holder_.find(holder);
  held->second.erase(call->first);
  if (held->second.empty()) waiting_by_holder_.erase(held);
  const auto weight = weight_by_holder_.find(holder);
  weight->second -= call->second.weight;
  if (weight->second == 0) weight_by_holder_.erase(weight);
  waiting_weight_ -= call->second.weight;
  waiting_.erase(call);
}

// The calls that may make way: those put in their lanes (one being put there cannot be turned
// away yet), newest first.
class OrderedCalls::Pieces final : public http_server::Holdings {
 public:
  explicit Pieces(const OrderedCalls& calls) : calls_(calls) {}
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    for (const auto& [holder, weight] : calls_.weight_by_holder_) visit(holder, weight);
  }
  std::optional<std::size_t> piece(const std::string& holder, std::size_t nth) const override {
    const auto number = nth_piece(holder, nth);
    if (!number) return std::nullopt;
    return calls_.waiting_.at(*number).weight;
  }
  std::optional<std::uint64_t> nth_piece(const std::string& holder, std::size_t nth) const {
    const std::set<std::uint64_t>& numbers = calls_.waiting_by_holder_.at(holder);
    for (auto number = numbers.rbegin(); number != numbers.rend(); ++number) {
      if (calls_.waiting_.at(*number).lane.expired()) continue;
      if (nth-- == 0) return *number;
    }
    return std::nullopt;
  }

 private:
  const OrderedCalls& calls_;
};

std::vector<OrderedCalls::Turning> OrderedCalls::make_room_for(const std::string& holder, std::size_t weight) {
  const Pieces pieces(*this);
  const auto chosen = http_server::choose_who_makes_way(pieces, holder, waiting_of(holder) + weight,
                                                        waiting_weight_ + weight - max_waiting_);
  // A call turned away while handed out keeps its job queued: their number is bounded, so that the
  // workers' queue never fills.
  if (!chosen || turned_away_queued_ + chosen->size() > max_waiting_) return {};
  std::vector<std::map<std::uint64_t, Waiting>::iterator> calls;
  std::vector<Turning> turning;
  for (const http_server::MakingWay& one : *chosen) {
    const auto call = waiting_.find(*pieces.nth_piece(one.holder, one.nth));
    // Gone between the choice and now only if its lane ended: then nothing is turned away.
    auto lane = call->second.lane.lock();
    if (!lane) return {};
    calls.push_back(call);
    turning.push_back({std::move(lane), call->second.place});
    if (const auto deferred = deferred_.find(one.holder); deferred != deferred_.end()) {
      auto& jobs = deferred->second;
      const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Deferred& d) { return d.accepted == call->first; });
      if (job != jobs.end()) {
        turning.back().deferred = std::move(job->job);
        jobs.erase(job);
        if (jobs.empty()) deferred_.erase(deferred);
      }
    }
  }
  for (const auto& call : calls) forget_waiting(call);
  turned_away_queued_ += turning.size();  // until their jobs have run, or turn_away() finds them begun
  return turning;
}

OrderedCalls::Outcome OrderedCalls::reserve_room(const std::string& holder, std::size_t weight, bool wait,
                                                 std::uint64_t& accepted, std::vector<Turning>& turning) {
  std::unique_lock lock(mutex_);
  if (wait) {
    room_.wait(lock, [&] { return room_for(holder, weight) == Outcome::Accepted; });
  } else if (const Outcome outcome = room_for(holder, weight); outcome == Outcome::Full) {
    // A holder past its share is told so, full room or not.
    const bool over_share =
        max_waiting_per_holder_ < max_waiting_ && waiting_of(holder) + weight > max_waiting_per_holder_;
    if (!over_share) turning = make_room_for(holder, weight);
    if (turning.empty()) return over_share ? Outcome::OverShare : outcome;
  } else if (outcome != Outcome::Accepted) {
    return outcome;
  }
  accepted = next_accepted_++;
  waiting_.emplace(accepted, Waiting{.holder = holder, .weight = weight});
  waiting_by_holder_[holder].insert(accepted);
  weight_by_holder_[holder] += weight;
  waiting_weight_ += weight;
  ++unfinished_;
  return Outcome::Accepted;
}

void OrderedCalls::turn_away(Turning turning) {
  CallLane::Ready ready;
  switch (turning.lane->turn_away(turning.place, ready)) {
    case CallLane::TurnedAway::Now:
      // Here, not on a worker: its caller learns at once, however long the calls running take.
      for (CallLane::Task& job : ready) job();
      break;
    case CallLane::TurnedAway::Later: break;
    case CallLane::TurnedAway::Begun: {
      std::lock_guard lock(mutex_);
      --turned_away_queued_;
      break;
    }
  }
  // Marked turned away first: on a worker now, it only says so.
  if (turning.deferred) pool_.submit(std::move(turning.deferred));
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
    forget_waiting(call);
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
  std::vector<Turning> turning;
  const std::size_t weight = weight_of(requests);
  const Outcome outcome = reserve_room(place->holder_, weight, false, accepted, turning);
  for (Turning& one : turning) turn_away(std::move(one));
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
  std::vector<Turning> none;
  reserve_room(place->holder_, weight_of(requests), true, accepted, none);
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
  auto begin = [this, lane = place.lane_, accepted, run = std::move(run), dropped,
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
  // Its turn came: it runs on a worker as one of its holder's share.
  auto start = [this, holder = place.holder_, accepted,
                begin = std::make_shared<decltype(begin)>(std::move(begin))](std::uint64_t number) {
    dispatch(holder, accepted, [begin, number] { (*begin)(number); });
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

void OrderedCalls::dispatch(const std::string& holder, std::uint64_t accepted, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& running = running_by_holder_[holder];
    const bool others_wait = waiting_by_holder_.size() > (waiting_by_holder_.contains(holder) ? 1 : 0);
    // A call turned away has left the room: it only says so, at once.
    if (running >= running_per_holder_ && others_wait && waiting_.contains(accepted)) {
      // Still counted as waiting: the room it holds is its holder's.
      deferred_[holder].push_back({accepted, std::move(job)});
      return;
    }
    ++running;
  }
  job();
  std::optional<Deferred> next;
  {
    std::lock_guard lock(mutex_);
    const auto running = running_by_holder_.find(holder);
    if (--running->second == 0) running_by_holder_.erase(running);
    if (const auto deferred = deferred_.find(holder); deferred != deferred_.end()) {
      next = std::move(deferred->second.front());
      deferred->second.pop_front();
      if (deferred->second.empty()) deferred_.erase(deferred);
    }
  }
  if (next) {
    pool_.submit([this, holder, next = std::move(*next)]() mutable { dispatch(holder, next.accepted, std::move(next.job)); });
  }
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
