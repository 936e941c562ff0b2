#include "tovik/mcp/call_lane.h"

#include <algorithm>
#include <utility>

namespace tovik::mcp {

CallEffect stronger(CallEffect a, CallEffect b) { return std::max(a, b); }

namespace {

bool holds(const RequestIds& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A call with no request (a batch of notifications) is never cancelled.
bool every_one_in(const RequestIds& requests, const RequestIds& cancelled) {
  return !requests.empty() &&
         std::all_of(requests.begin(), requests.end(), [&](const std::string& id) { return holds(cancelled, id); });
}

}  // namespace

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

bool CallLane::fill(std::uint64_t place, CallEffect effect, RequestIds requests, Start start, Drop drop,
                    Ready& ready) {
  Call cancelled;  // dropped after the lock
  {
    std::lock_guard lock(mutex_);
    const auto call = find(place);
    if (call == calls_.end() || call->state != State::Reserved) return false;
    call->state = State::Waiting;
    call->effect = effect;
    call->requests = std::move(requests);
    call->start = std::move(start);
    call->drop = std::move(drop);
    if (every_one_in(call->requests, call->cancelled)) cancelled = take_out(call);
    collect_ready(ready);
  }
  if (cancelled.drop) cancelled.drop(DropReason::Cancelled);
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

void CallLane::cancel(const std::string& request, Ready& ready) {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto call = calls_.begin(); call != calls_.end();) {
      // An unfilled place may hold the request (its body is still on its way): ids are never
      // reused within a session, so it cannot be a later one.
      const bool may_hold = call->state == State::Reserved || holds(call->requests, request);
      if (call->state == State::Running || !may_hold || holds(call->cancelled, request)) {
        ++call;
        continue;
      }
      call->cancelled.push_back(request);
      if (call->state == State::Waiting && every_one_in(call->requests, call->cancelled)) {
        dropped.push_back(std::move(*call));
        call = calls_.erase(call);
        continue;
      }
      ++call;
    }
    if (!dropped.empty()) collect_ready(ready);
  }
  // Outside the lock, as in end().
  for (Call& call : dropped) {
    if (call.drop) call.drop(DropReason::Cancelled);
  }
}

std::optional<RequestIds> CallLane::begin(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  const auto call = find(place);
  if (call == calls_.end() || call->state != State::HandedOut) return RequestIds{};
  call->state = State::Running;
  if (every_one_in(call->requests, call->cancelled)) return std::nullopt;
  return call->cancelled;
}

bool CallLane::busy() {
  std::lock_guard lock(mutex_);
  return !calls_.empty();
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
        call.state = State::HandedOut;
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
      if (call->state == State::HandedOut || call->state == State::Running) {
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
    if (call.drop) call.drop(DropReason::SessionEnded);
  }
  if (after && idle) after();
}

}  // namespace tovik::mcp
