#include "tovik/mcp/call_lane.h"

#include <algorithm>
#include <utility>

namespace tovik::mcp {

CallEffect stronger(CallEffect a, CallEffect b) { return std::max(a, b); }

std::optional<std::uint64_t> CallLane::take_place() {
  std::lock_guard lock(mutex_);
  if (ended_) return std::nullopt;
  const std::uint64_t place = next_place_++;
  calls_.push_back(Call{.place = place});
  return place;
}

std::deque<CallLane::Call>::iterator CallLane::find(std::uint64_t place) {
  return std::find_if(calls_.begin(), calls_.end(), [place](const Call& call) { return call.place == place; });
}

CallLane::Call CallLane::take_out(std::deque<Call>::iterator call) {
  Call out = std::move(*call);
  calls_.erase(call);
  return out;
}

bool CallLane::fill(std::uint64_t place, CallEffect effect, Start start, Task drop, Ready& ready) {
  std::lock_guard lock(mutex_);
  const auto call = find(place);
  if (call == calls_.end() || call->state != State::Reserved) return false;
  call->state = State::Waiting;
  call->effect = effect;
  call->start = std::move(start);
  call->drop = std::move(drop);
  collect_ready(ready);
  return true;
}

void CallLane::give_back(std::uint64_t place, Ready& ready) {
  Call given;  // released after the lock
  std::lock_guard lock(mutex_);
  const auto call = find(place);
  if (call == calls_.end() || call->state != State::Reserved) return;
  given = take_out(call);
  collect_ready(ready);
}

void CallLane::finish(std::uint64_t place, Ready& ready) {
  Call finished;  // released after the lock
  std::vector<Task> after_end;
  {
    std::lock_guard lock(mutex_);
    const auto call = find(place);
    if (call == calls_.end()) return;
    finished = take_out(call);
    collect_ready(ready);
    // Once ended, only running calls are left: the last of them lets the session go.
    if (ended_ && calls_.empty()) after_end.swap(after_end_);
  }
  // A worker runs this between a call and its report that it finished, which must come.
  for (Task& task : after_end) {
    try {
      task();
    } catch (...) {
    }
  }
}

void CallLane::collect_ready(Ready& ready) {
  bool any_before = false;
  bool scope_change_before = false;
  for (Call& call : calls_) {
    if (call.state == State::Waiting) {
      const bool may_start = call.effect == CallEffect::Read ? !scope_change_before : !any_before;
      if (may_start) {
        call.state = State::Running;
        ready.push_back([start = std::move(call.start), place = call.place] { start(place); });
      }
    }
    any_before = true;
    scope_change_before = scope_change_before || call.effect == CallEffect::ScopeChange;
  }
}

void CallLane::end(Task after) {
  std::vector<Call> dropped;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto call = calls_.begin(); call != calls_.end();) {
      if (call->state == State::Running) {
        ++call;
        continue;
      }
      dropped.push_back(std::move(*call));
      call = calls_.erase(call);
    }
    idle = calls_.empty();
    if (after && !idle) after_end_.push_back(std::move(after));
  }
  // Outside the lock: a drop answers its caller, and what the calls held may be the last hold on
  // their session.
  for (Call& call : dropped) {
    if (call.drop) call.drop();
  }
  if (after && idle) after();
}

}  // namespace tovik::mcp
